// The forward daemon over a thousand sub-agent connections, inside the
// sandbox: under valgrind's memcheck (the listener and every connection
// child: no error, nothing definitely lost), and natively, with the
// listener's descriptors and resident memory sampled along the run.
#include <gtest/gtest.h>

#include "tests/system/faults_support.h"
#include "tests/system/leaks_support.h"
#include "tests/system/nuvd_system.h"

namespace
{

constexpr int SESSIONS = 1000;
constexpr int IN_FLIGHT = 4; // connections open at once

// One batch of sessions: each connects, opens, closes, and is answered.
void run_batch(int n, int timeout_ms)
{
    std::vector<int> fds;
    Bytes open_close = cat({agentx_pdu(AGENTX_OPEN_PDU, 1), agentx_pdu(AGENTX_CLOSE_PDU, 2)});
    for (int i = 0; i < n; i++) {
        int s = agent_connect(timeout_ms);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(agent_send(s, open_close));
        fds.push_back(s);
    }
    for (int s : fds) {
        EXPECT_EQ(agent_recv(s, timeout_ms), agentx_pdu(AGENTX_RESPONSE_PDU, 3));
        EXPECT_TRUE(agent_closed(s, timeout_ms));
        close(s);
    }
}

struct Sample {
    int sessions;
    int fds;
    long rss_kb;
};

// Runs SESSIONS sessions against the listener `pid`, sampling it every
// 100 sessions once the children of the sessions before have ended.
std::vector<Sample> run_sessions(pid_t pid, const char *comm, int timeout_ms)
{
    std::vector<Sample> samples;
    for (int done = 0; done < SESSIONS; done += IN_FLIGHT) {
        run_batch(IN_FLIGHT, timeout_ms);
        if (::testing::Test::HasFatalFailure())
            return samples;
        if ((done + IN_FLIGHT) % 100 == 0) {
            wait_until([&] { return faults_processes(comm).size() == 1; }, timeout_ms);
            samples.push_back({done + IN_FLIGHT, faults_idle_fd_count(pid), faults_rss_kb(pid)});
        }
    }
    return samples;
}

void print(const std::vector<Sample> &samples)
{
    for (const Sample &s : samples)
        printf("after %4d sessions: %d descriptors, %ld KiB resident\n", s.sessions, s.fds,
               s.rss_kb);
}

// After the first hundred sessions (warm-up) the figures do not move;
// `check_rss` false looks at the descriptors alone.
void expect_flat(const std::vector<Sample> &samples, bool check_rss)
{
    ASSERT_EQ(samples.size(), static_cast<size_t>(SESSIONS / 100));
    for (const Sample &s : samples) {
        EXPECT_EQ(s.fds, samples[0].fds) << "after " << s.sessions;
        if (check_rss) {
            EXPECT_EQ(s.rss_kb, samples[0].rss_kb) << "after " << s.sessions;
        }
    }
}

// Nothing is left: no child, no zombie, no channel held.
void expect_nothing_left(const BmcsimRun &bmc, const char *comm)
{
    EXPECT_TRUE(wait_until([&] { return faults_processes(comm).size() == 1; }, 60000));
    EXPECT_TRUE(faults_no_zombies());
    EXPECT_TRUE(wait_until([&] { return faults_held_channels(bmc).empty(); }, 10000));
    EXPECT_EQ(count_host_packets(bmc, SNMP_HELLO), 2 * SESSIONS);
}

TEST(LeaksNuvd, DescriptorsAndMemoryStayFlatOverAThousandConnections)
{
    ASSERT_TRUE(inside_sandbox());
    BmcsimRun bmc;
    ASSERT_TRUE(bmcsim_start(bmc));
    DaemonRun daemon = daemon_start(NUVD_FAST_PATH);
    ASSERT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
    std::vector<Sample> samples = run_sessions(daemon.pid, "nuvd_fast", 5000);
    print(samples);
    expect_flat(samples, !FAULTS_SANITIZED);
    expect_nothing_left(bmc, "nuvd_fast");
    daemon_stop(daemon);
    bmcsim_stop(bmc);
}

TEST(LeaksNuvd, AThousandConnectionsUnderMemcheck)
{
    ASSERT_TRUE(inside_sandbox());
    BmcsimRun bmc;
    ASSERT_TRUE(bmcsim_start(bmc));
    const std::string dir = "/tmp/vg";
    pid_t vg = valgrind_start(NUVD_FAST_PATH, dir);
    ASSERT_TRUE(wait_until([] { return read_file(HELLO_COUNT_FILE) == "0\n"; }, 60000))
        << read_file(dir + "/output");
    auto start = std::chrono::steady_clock::now();
    std::vector<Sample> samples = run_sessions(vg, VALGRIND_COMM, 60000);
    print(samples);
    // Under memcheck the resident figure is mostly the tool's own, which
    // grows with every fork it follows; the daemon's heap is judged by the
    // report instead.
    expect_flat(samples, false);
    expect_nothing_left(bmc, VALGRIND_COMM);
    auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    // The give-up ends the listener (status 0), which writes its report.
    write_file(HELLO_COUNT_FILE, "8\n");
    int s = agent_connect();
    ASSERT_GE(s, 0);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(vg, &status, WNOHANG) == vg; }, 60000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(s);

    // What the listener still holds at its end does not depend on how many
    // connections it served: only the C++ runtime's exception pool.
    std::string own = faults_read(dir + "/vg." + std::to_string(vg));
    long in_use = valgrind_number_after(own, "in use at exit: ");
    printf("listener: %ld bytes in use at exit\n", in_use);
    EXPECT_LE(in_use, 72704);
    ValgrindReport r = valgrind_report(dir);
    printf("memcheck: %d sessions in %lld s, %d reports (%d log files), %ld errors, %ld bytes "
           "definitely lost\n",
           SESSIONS, static_cast<long long>(took.count()), r.processes, r.files, r.errors,
           r.definitely_lost);
    EXPECT_GE(r.processes, SESSIONS + 1) << "the listener and every connection child";
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.definitely_lost, 0);
    for (const std::string &f : r.bad)
        ADD_FAILURE() << f << ":\n" << faults_read(f);
    bmcsim_stop(bmc);
}

} // namespace
