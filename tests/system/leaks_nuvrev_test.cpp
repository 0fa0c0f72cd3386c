// The reverse daemon over 10,000 BMC notifications (and 1,000 more whose
// enterprise comes out empty) and 1,000 agent notifications, inside the
// sandbox: under valgrind's memcheck (the main process and the listener:
// no error, nothing definitely lost), and natively, with the main
// process's descriptors and resident memory sampled along the run. Every
// trap is counted at a UDP sink.
#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "tests/system/faults_udp_sink.h"
#include "tests/system/leaks_support.h"
#include "tests/system/nuvrev_fixture.h"

namespace
{

constexpr int BMC_TRAPS = 10000;
constexpr int AGENT_CONNECTIONS = 10;
constexpr int AGENT_TRAPS = 100; // per connection
// Traps whose enterprise comes out empty (trap OID 0.5: the library then
// supplies its own), a path of their own through the trap builder.
constexpr int NO_ENTERPRISE_TRAPS = 1000;
constexpr const char *CONNECTED = "[nuvd]: BMC Reverse Proxy Connected.";
constexpr const char *AGENT_SOCKET = "/opt/qeld/sockets/agentx/nuvd";

struct Sample {
    long traps;
    int fds;
    long rss_kb;
};

class LeaksNuvrev : public NuvrevTest
{
  protected:
    // The emulator with the reverse mode on, the sink, and `main` running
    // the daemon (natively or under memcheck); waits for the session and
    // the listener (`comm` is the processes' command name).
    void start(const std::function<pid_t()> &run, const char *comm, int timeout_ms)
    {
        write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
        write_localcli("192.0.2.7");
        ASSERT_TRUE(bmcsim_start(sim, {"--var", "RZHVM6=01"}));
        ASSERT_TRUE(udp.start());
        main = run();
        ASSERT_TRUE(syslog_wait_for(CONNECTED, timeout_ms));
        ASSERT_TRUE(wait_until([&] { return faults_processes(comm).size() == 2; }, timeout_ms));
        ASSERT_TRUE(wait_until([] { return nuvrev_file_exists(AGENT_SOCKET); }, timeout_ms));
        listener = faults_listener(comm, main, timeout_ms);
        ASSERT_GT(listener, 0);
    }

    // BMC_TRAPS notifications of marker 1 through the session, sampled
    // every 1,000 traps at the sink; then the agent's, marker 2.
    std::vector<Sample> run_traps(int rate, int timeout_ms)
    {
        std::vector<Sample> samples;
        EXPECT_TRUE(bmcsim_ctl_ok(sim, "notify all " + to_hex(marked_notify(1)) + " count " +
                                           std::to_string(BMC_TRAPS) + " rate " +
                                           std::to_string(rate) + " quiet"));
        for (long next = 1000; next <= BMC_TRAPS; next += 1000) {
            if (!wait_until([&] { return udp.seen(marker(1)) >= next; }, timeout_ms))
                break;
            // The descriptors between traps, leaving out those of a trap in
            // flight (its UDP transport, its log line's socket).
            samples.push_back({next, faults_idle_fd_count(main), faults_rss_kb(main)});
        }
        EXPECT_TRUE(bmcsim_ctl_ok(sim, "notify all " + to_hex(marked_notify(3, true, "0.5")) +
                                           " count " + std::to_string(NO_ENTERPRISE_TRAPS) +
                                           " rate " + std::to_string(rate) + " quiet"));
        EXPECT_TRUE(
            wait_until([&] { return udp.seen(marker(3)) >= NO_ENTERPRISE_TRAPS; }, timeout_ms));
        for (int c = 0; c < AGENT_CONNECTIONS; c++) {
            int fd = agent_connect(timeout_ms);
            EXPECT_GE(fd, 0);
            for (int i = 0; i < AGENT_TRAPS; i++)
                EXPECT_TRUE(agent_write(fd, marked_notify(2)));
            int expected = (c + 1) * AGENT_TRAPS;
            EXPECT_TRUE(wait_until([&] { return udp.seen(marker(2)) >= expected; }, timeout_ms));
            close(fd);
        }
        return samples;
    }

    void print(const std::vector<Sample> &samples)
    {
        for (const Sample &s : samples)
            printf("after %5ld traps: %d descriptors, %ld KiB resident\n", s.traps, s.fds,
                   s.rss_kb);
    }

    // Every trap arrived once; nothing more: one more notification goes
    // behind them, and once its trap is there a trap sent twice would be
    // there too.
    void expect_all_delivered(int timeout_ms)
    {
        EXPECT_TRUE(bmcsim_ctl_ok(sim, "notify all " + to_hex(marked_notify(4))));
        EXPECT_TRUE(udp.wait_seen(marker(4), timeout_ms));
        EXPECT_EQ(udp.seen(marker(1)), BMC_TRAPS);
        EXPECT_EQ(udp.seen(marker(2)), AGENT_CONNECTIONS * AGENT_TRAPS);
        EXPECT_EQ(udp.seen(marker(3)), NO_ENTERPRISE_TRAPS);
        EXPECT_EQ(udp.seen(marker(4)), 1);
        EXPECT_EQ(udp.datagrams.load(),
                  BMC_TRAPS + NO_ENTERPRISE_TRAPS + AGENT_CONNECTIONS * AGENT_TRAPS + 1);
    }

    // Both stop requests: the listener (while an agent is connected) and
    // the session end with status 1.
    void stop_both(const char *comm, int timeout_ms)
    {
        int fd = agent_connect(timeout_ms);
        EXPECT_GE(fd, 0);
        nuvrev_touch("/opt/qeld/tmp/nuvrevqelstop.text");
        EXPECT_TRUE(wait_until([&] { return faults_processes(comm).size() == 1; }, timeout_ms));
        close(fd);
        nuvrev_touch("/opt/qeld/tmp/nuvrevbmcstop.text");
        int status = -1;
        EXPECT_TRUE(
            wait_until([&] { return waitpid(main, &status, WNOHANG) == main; }, timeout_ms));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        main = -1;
    }

    void TearDown() override
    {
        if (main > 0) {
            kill(main, SIGKILL);
            waitpid(main, nullptr, 0);
        }
        NuvrevTest::TearDown();
    }

    UdpSink udp;
    pid_t main = -1;
    pid_t listener = -1;
};

TEST_F(LeaksNuvrev, DescriptorsAndMemoryStayFlatOverTenThousandTraps)
{
    ASSERT_NO_FATAL_FAILURE(start(
        [this] {
            EXPECT_TRUE(daemon.start());
            return daemon.pid;
        },
        "nuvrev_fast", 5000));
    daemon.pid = -1; // this test waits for it itself
    std::vector<Sample> samples = run_traps(5000, 20000);
    print(samples);
    ASSERT_EQ(samples.size(), static_cast<size_t>(BMC_TRAPS / 1000));
    for (const Sample &s : samples) {
        EXPECT_EQ(s.fds, samples[0].fds) << "after " << s.traps;
        if (!FAULTS_SANITIZED) {
            EXPECT_EQ(s.rss_kb, samples[0].rss_kb) << "after " << s.traps;
        }
    }
    expect_all_delivered(20000);
    EXPECT_EQ(faults_idle_fd_count(main), samples[0].fds) << "once the traps are over";
    stop_both("nuvrev_fast", 5000);
}

TEST_F(LeaksNuvrev, TenThousandTrapsUnderMemcheck)
{
    const std::string dir = "/tmp/vg";
    ASSERT_NO_FATAL_FAILURE(
        start([&] { return valgrind_start(NUVREV_FAST_PATH, dir); }, VALGRIND_COMM, 60000));
    auto begin = std::chrono::steady_clock::now();
    std::vector<Sample> samples = run_traps(1000, 120000);
    print(samples);
    ASSERT_EQ(samples.size(), static_cast<size_t>(BMC_TRAPS / 1000));
    for (const Sample &s : samples)
        EXPECT_EQ(s.fds, samples[0].fds) << "after " << s.traps;
    expect_all_delivered(120000);
    auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    stop_both(VALGRIND_COMM, 60000);

    ValgrindReport r = valgrind_report(dir);
    printf("memcheck: %d + %d + %d traps in %lld s, %d reports (%d log files), %ld errors, %ld "
           "bytes definitely lost\n",
           BMC_TRAPS, NO_ENTERPRISE_TRAPS, AGENT_CONNECTIONS * AGENT_TRAPS,
           static_cast<long long>(took.count()), r.processes, r.files, r.errors, r.definitely_lost);
    EXPECT_GE(r.processes, 2) << "the main process and the listener";
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.definitely_lost, 0);
    for (const std::string &f : r.bad)
        ADD_FAILURE() << f << ":\n" << faults_read(f);
}

} // namespace
