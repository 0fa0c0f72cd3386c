// 100,000 BMC notifications through the shipped reverse daemon at a steady
// rate, inside the sandbox (loopback only): bmcsim sends them on the trap
// channel, paced (and holds them while the daemon's queue is full), and
// every one must arrive as a trap at the UDP sink.
// The run stops by itself: the burst has a fixed count, and the BMC-side
// stop request ends the daemon.
#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "tests/system/faults_support.h"
#include "tests/system/faults_udp_sink.h"
#include "tests/system/nuvrev_fixture.h"

namespace
{

constexpr int TRAPS = 100000;
constexpr int RATE = 2000; // per second, well within what the host takes
constexpr const char *CONNECTED = "[nuvd]: BMC Reverse Proxy Connected.";

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class LoadNuvrev : public NuvrevTest
{
  protected:
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (pid_t p : faults_processes("nuvrev"))
            kill(p, SIGKILL);
        NuvrevTest::TearDown();
    }
    pid_t pid = -1;
};

TEST_F(LoadNuvrev, HundredThousandNotificationsAllDelivered)
{
    write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
    write_localcli("192.0.2.7");
    ASSERT_TRUE(bmcsim_start(sim, {"--var", "RZHVM6=01"}));
    UdpSink udp;
    ASSERT_TRUE(udp.start());
    pid = fork();
    if (pid == 0) {
        char *argv[] = {const_cast<char *>(NUVREV_PATH), nullptr};
        char *envp[] = {nullptr};
        execve(NUVREV_PATH, argv, envp);
        _exit(127);
    }
    ASSERT_TRUE(syslog_wait_for(CONNECTED, 10000));

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(bmcsim_ctl_ok(sim, "notify all " + to_hex(marked_notify(1)) + " count " +
                                       std::to_string(TRAPS) + " rate " + std::to_string(RATE) +
                                       " quiet"));
    // The rate at the sink, per tenth of the run: a figure, not a target
    // (the benchmark measures the rate; this counts the traps).
    std::vector<double> window_rates;
    auto window = start;
    for (int next = TRAPS / 10; next <= TRAPS; next += TRAPS / 10) {
        ASSERT_TRUE(wait_until([&] { return udp.seen(marker(1)) >= next; }, 60000))
            << udp.seen(marker(1)) << " of " << next;
        window_rates.push_back((TRAPS / 10) / seconds_since(window));
        window = std::chrono::steady_clock::now();
    }
    double took = seconds_since(start);
    // One more notification behind them: once its trap is there, a trap
    // sent twice would be there too.
    ASSERT_TRUE(bmcsim_ctl_ok(sim, "notify all " + to_hex(marked_notify(2))));
    ASSERT_TRUE(udp.wait_seen(marker(2), 60000));
    EXPECT_EQ(udp.seen(marker(1)), TRAPS);
    EXPECT_EQ(udp.datagrams.load(), TRAPS + 1);
    printf("%d notifications sent at %d/s, %d traps delivered in %.1f s (%.0f/s); per tenth:",
           TRAPS, RATE, udp.seen(marker(1)), took, TRAPS / took);
    for (double r : window_rates)
        printf(" %.0f", r);
    printf("\n");
    nuvrev_touch("/opt/qeld/tmp/nuvrevbmcstop.text");
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_TRUE(faults_held_channels(sim).empty());
}

} // namespace
