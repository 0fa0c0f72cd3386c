// The agent trap listener: one agent at a time, the running marker kept for
// outside readers, the agent-side stop request obeyed while serving.
#include "tests/system/faults_support.h"
#include "tests/system/nuvrev_fixture.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace
{

constexpr const char *QEL_STOP = "/opt/qeld/tmp/nuvrevqelstop.text";
constexpr const char *RUNNING = "/opt/qeld/tmp/nuvrevrunning.text";
const std::string ENTERPRISE = "1.3.6.1.4.1.232";

using NuvrevAgent = NuvrevTest;

// The changes of the running marker seen by inotify: 'd' removed, 'c' made.
std::string marker_changes(int fd, int timeout_ms, size_t want)
{
    std::string seen;
    long long deadline = nuvrev_now_ms() + timeout_ms;
    char buf[4096];
    while (seen.size() < want && nuvrev_now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = read(fd, buf, sizeof(buf));
        for (ssize_t off = 0; off < n;) {
            auto *e = reinterpret_cast<inotify_event *>(buf + off);
            if (e->len > 0 && std::string(e->name) == "nuvrevrunning.text")
                seen += (e->mask & IN_DELETE) ? 'd' : 'c';
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return seen;
}

// The marker goes when the agent hangs up and comes back when the listener
// waits for the next one.
TEST_F(NuvrevAgent, RunningMarkerFollowsTheAgent)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    ASSERT_TRUE(wait_until([] { return nuvrev_file_exists(RUNNING); }, 10000));
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, "/opt/qeld/tmp", IN_CREATE | IN_DELETE), 0);
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.1")));
    ASSERT_TRUE(sink.wait_count(1));
    close(agent);
    EXPECT_EQ(marker_changes(watch, 3000, 2), "dc");
    EXPECT_TRUE(nuvrev_file_exists(RUNNING));
    close(watch);
    // The next agent is served as the first was.
    agent = agent_connect();
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.2")));
    ASSERT_TRUE(sink.wait_count(2));
    close(agent);
}

// While no agent is connected the listener waits for one and the request
// waits; it takes effect one poll cycle after an agent has come.
TEST_F(NuvrevAgent, StopRequestWaitsForAnAgent)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    ASSERT_TRUE(wait_until([] { return nuvrev_file_exists(RUNNING); }, 10000));
    nuvrev_touch(QEL_STOP);
    pid_t listener = faults_listener("nuvrev_fast", daemon.pid);
    ASSERT_GT(listener, 0);
    // Waiting for an agent with the request there: it does not look at it.
    EXPECT_TRUE(wait_until([&] { return faults_waits_for_agent(listener); }, 10000))
        << "system call " << faults_blocked_in(listener);
    EXPECT_TRUE(nuvrev_file_exists(QEL_STOP));
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    EXPECT_TRUE(wait_until([] { return !nuvrev_file_exists(QEL_STOP); }, 10000));
    EXPECT_TRUE(syslog_wait_for("[nuvd]: NUV Reverse Proxy Service shutting down...", 10000));
    close(agent);
}

// One agent at a time: a second one waits in the backlog until the first
// has hung up and the pause after it is over.
TEST_F(NuvrevAgent, SecondAgentWaitsForTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    int first = agent_connect();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(agent_write(first, notify_pdu(ENTERPRISE + ".0.1")));
    ASSERT_TRUE(sink.wait_count(1));
    int second = agent_connect();
    ASSERT_GE(second, 0);
    ASSERT_TRUE(agent_write(second, notify_pdu(ENTERPRISE + ".0.2")));
    // The first is still served, the second still waits.
    ASSERT_TRUE(agent_write(first, notify_pdu(ENTERPRISE + ".0.3")));
    ASSERT_TRUE(sink.wait_count(2));
    EXPECT_EQ(sink.traps()[1].specific, 3);
    close(first);
    ASSERT_TRUE(sink.wait_count(3));
    EXPECT_EQ(sink.traps().size(), 3u);
    EXPECT_EQ(sink.traps()[2].specific, 2);
    close(second);
}

// The listener does not look at the PDU type: bindings after any header
// are walked the same way. (The connection's first flag-set PDU, a Notify,
// fixes its byte order; a Response-PDU shaped as a Notify would not read as
// one in either order as the first.)
TEST_F(NuvrevAgent, AnyPduTypeIsWalked)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    AgentxPdu b;
    b.uptime(5).trap_oid(ENTERPRISE + ".0.8").number(2, ENTERPRISE + ".9.1", 1);
    ASSERT_TRUE(agent_write(agent, cat({notify_pdu(ENTERPRISE + ".0.7"), b.pdu(18)})));
    ASSERT_TRUE(sink.wait_count(2));
    EXPECT_EQ(sink.traps()[0].specific, 7);
    EXPECT_EQ(sink.traps()[1].specific, 8);
    close(agent);
}

} // namespace
