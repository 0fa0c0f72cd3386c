// The BMC's log lines and shutdown orders: the texts logged, the replies
// on the channel, and the shutdown timers. Timers run the sandbox's
// stand-in commands; outside the sandbox these cases do not run.
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "proxy/bmc_receive.h"
#include "proxy/bmc_requests.h"
#include "proxy/shutdown_pending.h"
#include "tests/support/shutdown_timers.h"
#include "tests/support/wait.h"
#include "tests/unit/nuvd_test_util.h"

namespace
{

constexpr int CH = 15;

bool inside_sandbox()
{
    struct stat st;
    return stat("/sandbox/syslog", &st) == 0;
}

Bytes log_request(uint16_t seqno, uint16_t len, const std::string &text, size_t size = 0)
{
    Bytes p = channel_packet(TLNK_OVL_LOG, seqno, 0, 0, Bytes(text.begin(), text.end()), size);
    put_le16(p.data() + 8, len);
    return p;
}

Bytes shutdown_request(uint16_t seqno, uint32_t action, int32_t delay, const std::string &reason,
                       bool terminated = true)
{
    Bytes r(reason.begin(), reason.end());
    if (terminated)
        r.push_back(0);
    Bytes p = channel_packet(TLNK_SHUTDOWN, seqno, action, static_cast<uint32_t>(delay), r);
    return p;
}

class RequestsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        nuvd_state_reset();
        script_offer(CH);
        bmc_init();
    }
    void TearDown() override
    {
        shutdown_abort();
        script_reset();
    }

    // Carries out `request` as both daemons' receive does (in a 4096-byte
    // buffer): by the handler of its row in the command table.
    void handle(const Bytes &request)
    {
        Bytes buf(4096, 0);
        std::copy(request.begin(), request.end(), buf.begin());
        EXPECT_TRUE(bmc_request_carry_out(buf.data(), static_cast<int>(request.size()), bmc_fd));
        EXPECT_EQ(errno, 0);
    }

    Bytes last_reply()
    {
        std::vector<Bytes> w = writes_on(CH);
        return w.empty() ? Bytes{} : w.back();
    }
};

TEST_F(RequestsTest, LogLineIsLoggedLiterallyAndAnsweredWithTheNextNumber)
{
    proxy_seqno = 41;
    handle(log_request(5, 11, "disk %d %s!"));
    EXPECT_TRUE(logged_line("alert disk %d %s!"));
    EXPECT_EQ(last_reply(), (Bytes{16, 0, 41, 0, 0x95, 0x80, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(proxy_seqno, 42);
}

TEST_F(RequestsTest, LogLengthIsCutAtThePacketsEnd)
{
    // Length 3000 announced, 5 bytes of text received.
    handle(log_request(0, 3000, "fan 2"));
    EXPECT_TRUE(logged_line("alert fan 2"));
    EXPECT_EQ(logged_count("log length [3000] runs past the packet of [21] bytes. Cutting it to "
                           "[5]."),
              1);
    // A shorter length wins over the text behind it.
    syslog_mark();
    handle(log_request(0, 3, "fan 2"));
    EXPECT_TRUE(logged_line("alert fan"));
}

TEST_F(RequestsTest, BusyChannelIsRetriedUntilTheReplyGoesOut)
{
    script_write_fails(CH, EBUSY, 3);
    handle(log_request(0, 2, "ok"));
    EXPECT_EQ(writes_on(CH).size(), 4u);
    script_write_fails(CH, EIO, 1);
    handle(log_request(0, 2, "ok"));
    EXPECT_EQ(writes_on(CH).size(), 5u) << "another error is dropped without retry";
}

TEST_F(RequestsTest, AbortWithNoTimerOnlyLogsAndRepliesWithSeqnoPlusOne)
{
    const struct {
        uint16_t request;
        uint16_t reply;
        int32_t counter;
    } cases[] = {{41, 42, 43}, {65535, 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        syslog_mark();
        handle(shutdown_request(c.request, SHUTDOWN_ACTION_ABORT, 0, "test"));
        EXPECT_EQ(last_reply(),
                  (Bytes{12, 0, static_cast<uint8_t>(c.reply), static_cast<uint8_t>(c.reply >> 8),
                         0x95, 0x81, 13, 0, 0, 0, 0, 0}));
        EXPECT_EQ(proxy_seqno, c.counter);
        EXPECT_TRUE(logged_line("info Shutdown due to test has been Aborted."));
        EXPECT_TRUE(logged_line("info Shutdown timer PID is 0.  Nothing to terminate."));
    }
}

TEST_F(RequestsTest, ReasonWithoutItsEndIsCutAtThePacketsEnd)
{
    handle(shutdown_request(0, SHUTDOWN_ACTION_ABORT, 0, "overheat", false));
    EXPECT_TRUE(logged_line("info Shutdown due to overheat has been Aborted."));
    EXPECT_EQ(logged_count("reason has no end inside the packet of [24] bytes"), 1);
}

// Waits (10 s at most) until the stand-ins have been called `n` times.
std::vector<std::string> wait_calls(size_t n)
{
    wait_until([n] { return sandbox_calls().size() >= n; }, 10000);
    return sandbox_calls();
}

// Waits (10 s at most) until the child timer `pid` has exited; true if it
// has, with its exit status in *status.
bool timer_exited(pid_t pid, int *status)
{
    return wait_until([&] { return waitpid(pid, status, WNOHANG) == pid; }, 10000);
}

struct OrderCase {
    const char *label;
    uint32_t action;
    const char *announced;
    const char *command;
};

TEST_F(RequestsTest, OrderIsAnnouncedAndCarriedOutByTheTimer)
{
    if (!inside_sandbox())
        GTEST_SKIP() << "shutdown timers run only inside the sandbox";
    const OrderCase cases[] = {
        {"reboot", 0x1, "alert System will reboot in 12 seconds due to heat.", "reboot"},
        {"reboot and abort bits", 0x3, "alert System will reboot in 12 seconds due to heat.",
         "reboot"},
        {"power off", 0x0, "alert System will shutdown in 12 seconds due to heat.", "poweroff"},
        {"unknown bit", 0x4, "alert System will shutdown in 12 seconds due to heat.", "poweroff"},
    };
    size_t calls = sandbox_calls().size();
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.label);
        syslog_mark();
        handle(shutdown_request(7, c.action, 12, "heat"));
        EXPECT_EQ(last_reply()[2], 8) << "the reply goes out after the timer has started";
        std::vector<std::string> after = wait_calls(++calls);
        ASSERT_EQ(after.size(), calls);
        EXPECT_EQ(after.back(), c.command);
        EXPECT_TRUE(logged_line(c.announced));
        EXPECT_TRUE(syslog_wait_for("Shutdown timer started.", 10000));
        std::string done = (c.command == std::string("reboot")) ? "rebooted" : "shutdown";
        EXPECT_TRUE(syslog_wait_for("The host is being " + done + " due to heat.", 10000));
        // Until it has ended, the timer is the one that comes due first.
        EXPECT_TRUE(wait_until([] { return shutdown_query().state == SHUTDOWN_NONE; }, 10000));
    }
}

struct PendingCase {
    const char *label;
    int32_t first_delay;
    int32_t second_delay;
    bool sooner; // the second order comes due first
};

// The pending timer takes every order and keeps the one that comes due
// first; no second timer is started. Delays of hundreds of seconds are
// tenths of a second in this build.
TEST_F(RequestsTest, PendingTimerIsTheOneThatComesDueFirst)
{
    if (!inside_sandbox())
        GTEST_SKIP() << "shutdown timers run only inside the sandbox";
    const PendingCase cases[] = {
        {"a later order starts nothing", 3000, 6000, false},
        {"the same delay given later starts nothing", 3000, 3000, false},
        {"an earlier order is taken by the pending timer", 6000, 3000, true},
    };
    for (const PendingCase &c : cases) {
        SCOPED_TRACE(c.label);
        syslog_mark();
        handle(shutdown_request(1, SHUTDOWN_ACTION_REBOOT, c.first_delay, "first"));
        pid_t first = shutdown_query().pid;
        ASSERT_NE(first, 0);
        // The timer writes its line itself, perhaps after the answer.
        EXPECT_TRUE(syslog_wait_for("Shutdown timer started.", 10000));
        syslog_mark();
        handle(shutdown_request(3, 0, c.second_delay, "second"));
        EXPECT_EQ(last_reply()[2], 4) << "every order is answered";
        EXPECT_TRUE(logged_line("alert System will shutdown in " + std::to_string(c.second_delay) +
                                " seconds due to second."));
        int status = -1;
        ShutdownPending now = shutdown_query();
        EXPECT_EQ(now.pid, first);
        EXPECT_EQ(logged_count("Terminating Shutdown timer"), 0);
        EXPECT_EQ(logged_count("Shutdown timer started."), 0);
        if (c.sooner) {
            EXPECT_EQ(now.action, 0u) << "the power-off order is the one that comes due";
            EXPECT_EQ(logged_count("comes due first"), 0);
        } else {
            EXPECT_EQ(now.action, SHUTDOWN_ACTION_REBOOT);
            EXPECT_TRUE(logged_line("info Shutdown timer ( PID [" + std::to_string(first) +
                                    "]) comes due first. No new timer started."));
        }
        // The abort ends every order, and the timer with them: the lines in
        // this order.
        syslog_mark();
        handle(shutdown_request(5, SHUTDOWN_ACTION_ABORT, 0, "calm"));
        EXPECT_EQ(shutdown_query().state, SHUTDOWN_NONE);
        syslog_sync();
        std::vector<std::string> lines;
        for (const SyslogLine &l : syslog_since_mark()) {
            if (l.text.find("Abort") != std::string::npos ||
                l.text.find("Terminating") != std::string::npos)
                lines.push_back(l.level + " " + l.text);
        }
        EXPECT_EQ(lines,
                  (std::vector<std::string>{
                      "info Shutdown due to calm has been Aborted.",
                      "info Terminating Shutdown timer ( PID [" + std::to_string(first) + "])...",
                  }));
        EXPECT_TRUE(timer_exited(now.pid, &status));
    }
    EXPECT_TRUE(sandbox_calls().empty()) << "an ended timer never runs its command";
}

// Once the command has run and its timer has ended, an abort never says
// that it aborted it: the record tells that the command is under way,
// until a later order is taken. With no order since the host started, an
// abort has nothing to end.
TEST_F(RequestsTest, AbortAfterTheCommandRanSaysItCannotBeAborted)
{
    if (!inside_sandbox())
        GTEST_SKIP() << "shutdown timers run only inside the sandbox";
    syslog_mark();
    handle(shutdown_request(1, SHUTDOWN_ACTION_ABORT, 0, "nothing yet"));
    EXPECT_TRUE(logged_line("info Shutdown due to nothing yet has been Aborted."));
    EXPECT_TRUE(logged_line("info Shutdown timer PID is 0.  Nothing to terminate."));
    handle(shutdown_request(1, 0, 0, "now"));
    ASSERT_EQ(wait_calls(1).size(), 1u);
    pid_t timer = 0;
    for (const SyslogLine &l : syslog_since_mark()) {
        if (l.text == "Shutdown timer started.")
            timer = l.pid;
    }
    ASSERT_TRUE(wait_until([] { return shutdown_query().state == SHUTDOWN_NONE; }, 10000));
    syslog_mark();
    handle(shutdown_request(3, SHUTDOWN_ACTION_ABORT, 0, "late"));
    EXPECT_EQ(logged_count("Terminating Shutdown timer"), 0);
    EXPECT_EQ(logged_count("has been Aborted."), 0);
    EXPECT_TRUE(logged_line("info Shutdown due to late cannot be Aborted: Shutdown timer ( PID [" +
                            std::to_string(timer) + "]) has already started \"poweroff\"."));
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"poweroff"});
}

// The order is handled by a child that ends at once, as a connection child
// does when its agent goes: its timer lives on, and this process, which
// never started it, aborts it; the next order in an ended child runs.
TEST_F(RequestsTest, TimerOfAStarterThatHasEndedIsAbortedByAnotherOrRuns)
{
    if (!inside_sandbox())
        GTEST_SKIP() << "shutdown timers run only inside the sandbox";
    auto order_in_child = [this](int32_t delay, const char *reason) {
        pid_t starter = fork();
        if (starter == 0) {
            handle(shutdown_request(1, SHUTDOWN_ACTION_REBOOT, delay, reason));
            _exit(0);
        }
        int status = 0;
        waitpid(starter, &status, 0);
    };
    order_in_child(36000, "orphan");
    ShutdownPending p = shutdown_query();
    ASSERT_EQ(p.state, SHUTDOWN_WAITING);
    syslog_mark();
    handle(shutdown_request(3, SHUTDOWN_ACTION_ABORT, 0, "calm"));
    EXPECT_TRUE(
        logged_line("info Terminating Shutdown timer ( PID [" + std::to_string(p.pid) + "])..."));
    EXPECT_TRUE(logged_line("info Shutdown due to calm has been Aborted."));
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000));
    EXPECT_TRUE(sandbox_calls().empty());

    order_in_child(1, "orphan");
    EXPECT_EQ(wait_calls(1), std::vector<std::string>{"reboot"});
}

// An abort that comes once the command has started cannot stop it, and
// says so instead of "has been Aborted."; the BMC gets its answer as ever.
TEST_F(RequestsTest, AbortThatFindsTheCommandStartedSaysSo)
{
    if (!inside_sandbox())
        GTEST_SKIP() << "shutdown timers run only inside the sandbox";
    ASSERT_TRUE(held_command_install("poweroff"));
    handle(shutdown_request(1, 0, 0, "now"));
    ASSERT_EQ(wait_calls(1).size(), 1u);
    pid_t timer = shutdown_query().pid;
    syslog_mark();
    handle(shutdown_request(9, SHUTDOWN_ACTION_ABORT, 0, "second thoughts"));
    EXPECT_EQ(last_reply(), (Bytes{12, 0, 10, 0, 0x95, 0x81, 13, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(logged_line("info Shutdown due to second thoughts cannot be Aborted: Shutdown "
                            "timer ( PID [" +
                            std::to_string(timer) + "]) has already started \"poweroff\"."));
    EXPECT_EQ(logged_count("has been Aborted."), 0);
    EXPECT_EQ(logged_count("Terminating Shutdown timer"), 0);
    held_command_let_go("poweroff");
    int status = -1;
    EXPECT_TRUE(timer_exited(timer, &status)) << "the timer ends with its command";
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"poweroff"});
}

// An abort that cannot be carried out (the timers' lock held by a stopped
// process) is held, and tried again from the loop; at its deadline it is
// answered and says at LOG_ERR that it may not have been carried out. Once
// the lock is free it is carried out, and says so.
TEST_F(RequestsTest, AbortThatCannotBeCarriedOutSaysItMayHaveFailed)
{
    if (!inside_sandbox())
        GTEST_SKIP() << "shutdown timers run only inside the sandbox";
    pid_t holder = stopped_lock_holder();
    ASSERT_GT(holder, 0);
    shutdown_carry_ms = 200;
    handle(shutdown_request(9, SHUTDOWN_ACTION_ABORT, 0, "calm"));
    EXPECT_TRUE(writes_on(CH).empty()) << "held: not answered yet";
    EXPECT_TRUE(shutdown_pending_held());
    // The loop's steps, until its deadline.
    EXPECT_TRUE(wait_until(
        [&] {
            shutdown_pending_step();
            return !writes_on(CH).empty();
        },
        10000));
    shutdown_carry_ms = 10000;
    EXPECT_EQ(last_reply()[4], 0x95);
    EXPECT_TRUE(logged_line("err tlnk_shutdown(): Shutdown due to calm may not have been "
                            "Aborted: the Shutdown timer gave no answer."));
    EXPECT_EQ(logged_count("has been Aborted."), 0);
    EXPECT_TRUE(shutdown_pending_held()) << "still held after its answer";
    continue_and_reap(holder);
    shutdown_pending_drain();
    EXPECT_TRUE(logged_line("info Shutdown due to calm has been Aborted."));
    EXPECT_EQ(writes_on(CH).size(), 1u) << "answered once";
}

// An order held while log lines are answered (the timers' lock held by a
// stopped process): its answer, once it is carried out, carries the
// request's seqno + 1, and the sequence counter moves forward only, so that
// the next packet takes a number that no packet has had.
TEST_F(RequestsTest, LateAnswerMovesTheCounterForwardOnly)
{
    if (!inside_sandbox())
        GTEST_SKIP() << "shutdown timers run only inside the sandbox";
    pid_t holder = stopped_lock_holder();
    ASSERT_GT(holder, 0);
    proxy_seqno = 500;
    handle(shutdown_request(100, SHUTDOWN_ACTION_REBOOT, 36000, "held"));
    EXPECT_TRUE(writes_on(CH).empty()) << "held: not answered yet";
    for (int i = 0; i < 3; i++)
        handle(log_request(7, 2, "ok"));
    continue_and_reap(holder);
    shutdown_pending_drain();
    handle(log_request(7, 2, "ok"));
    std::vector<Bytes> w = writes_on(CH);
    ASSERT_EQ(w.size(), 5u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(packet_seqno(w[static_cast<size_t>(i)].data()), 500 + i) << "log answer " << i;
    EXPECT_EQ(w[3], (Bytes{12, 0, 101, 0, 0x95, 0x81, 13, 0, 0, 0, 0, 0}));
    EXPECT_EQ(packet_seqno(w[4].data()), 503) << "not 102: that is behind what was taken";
    EXPECT_EQ(shutdown_query().state, SHUTDOWN_WAITING) << "carried out once the lock was free";
}

} // namespace
