// The host's one pending shutdown with the real daemons (the *_fast
// builds) against bmcsim, inside the sandbox: the fixture of the shutdown
// system cases. It starts the emulator, nuvrev and nuvd with sub-agent
// connections, sends the BMC's orders and aborts on any of their channels,
// holds the timers' lock in a stopped process, and samples the timers'
// sockets all along. The oracle of every case is the stand-ins' call log
// and the lines the daemons wrote.
#pragma once

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "proxy/bmc_requests.h"
#include "proxy/shutdown_record.h"
#include "tests/support/shutdown_timers.h"
#include "tests/system/faults_support.h"
#include "tests/system/nuvd_system.h"
#include "tests/system/tool_run.h"
#include "utils/run_files.h"

constexpr const char *REV_CONNECTED = "[nuvd]: BMC Reverse Proxy Connected.";
// Ten hours in the daemons' time: 36 s in the *_fast builds, longer than
// any case here takes.
constexpr int LONG_DELAY = 36000;

inline Bytes shutdown_order(uint16_t seqno, uint32_t action, int32_t delay,
                            const std::string &reason)
{
    Bytes r(reason.begin(), reason.end());
    r.push_back(0);
    return channel_packet(TLNK_SHUTDOWN, seqno, action, static_cast<uint32_t>(delay), r);
}

// Calls of the power stand-ins (nuvrev's start-up calls localcli too).
inline std::vector<std::string> power_calls()
{
    std::vector<std::string> out;
    for (const std::string &c : sandbox_calls()) {
        if (c.rfind("reboot", 0) == 0 || c.rfind("poweroff", 0) == 0)
            out.push_back(c);
    }
    return out;
}

// The record as it stands; empty when it cannot be read.
inline ShutdownRecord record_now()
{
    ShutdownRecord r;
    std::string why;
    EXPECT_EQ(shutdown_record_read(r, why), 0) << why;
    return r;
}

// `nuvctl status --check`, run to its end.
inline ToolRun status_check()
{
    return tool_run(NUVCTL_PATH, {"status", "--check"});
}

class HostShutdown : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox());
        ASSERT_TRUE(bmcsim_start(bmc, {"--var", "RZHVM6=01"}));
        write_file("/etc/vmware/snmp.xml",
                   "<enable>true</enable>\n<targets>127.0.0.1@162 public</targets>\n");
        debug_files_on();
        sampler = std::thread([this] {
            while (!stop_sampling) {
                size_t n = shutdown_timer_sockets().size();
                most_sockets = std::max(most_sockets.load(), n);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void TearDown() override
    {
        stop_sampling = true;
        sampler.join();
        for (int a : agents)
            close(a);
        daemon_stop(nuvd);
        daemon_stop(nuvrev);
        bmcsim_stop(bmc);
    }

    void start_nuvd()
    {
        nuvd = daemon_start(NUVD_FAST_PATH);
        ASSERT_TRUE(wait_until([] { return read_file(HELLO_COUNT_FILE) == "0\n"; }, 5000));
    }
    // Starts nuvrev and waits until its trap session holds a channel.
    void start_nuvrev()
    {
        nuvrev = daemon_start(NUVREV_FAST_PATH);
        ASSERT_TRUE(syslog_wait_for(REV_CONNECTED, 10000)) << read_file(nuvrev.err);
        ASSERT_TRUE(wait_until([this] { return faults_held_channels(bmc).size() == 1; }, 5000));
        rev_channel = faults_held_channels(bmc)[0];
    }
    // Starts both daemons and opens `n` nuvd connections: rev_channel and
    // fwd_channels.
    void start_all(int n)
    {
        ASSERT_NO_FATAL_FAILURE(start_nuvrev());
        ASSERT_NO_FATAL_FAILURE(start_nuvd());
        for (int i = 0; i < n; i++) {
            fwd_channels.push_back(open_agent());
            ASSERT_GE(fwd_channels.back(), 0);
        }
    }
    // Connects a sub-agent and opens its session: the channel its
    // connection child holds, once the greeting is over and the Open-PDU
    // has reached the BMC (a channel number may be one that an ended
    // session held before).
    int open_agent()
    {
        std::vector<int> before = faults_held_channels(bmc);
        int opens = count_host_packets(bmc, SNMP_AGENTX);
        int a = agent_connect();
        EXPECT_GE(a, 0);
        agents.push_back(a);
        EXPECT_TRUE(agent_send(a, agentx_pdu(AGENTX_OPEN_PDU, 1)));
        int ch = -1;
        EXPECT_TRUE(wait_until(
            [&] {
                for (int c : faults_held_channels(bmc)) {
                    if (std::find(before.begin(), before.end(), c) == before.end())
                        ch = c;
                }
                return ch >= 0 && count_host_packets(bmc, SNMP_AGENTX) > opens;
            },
            5000));
        return ch;
    }
    // Hangs up the sub-agent of `ch` and waits until its child has let go
    // of the channel.
    void hang_up(int agent, int ch)
    {
        close(agent);
        agents.erase(std::find(agents.begin(), agents.end(), agent));
        ASSERT_TRUE(wait_until(
            [&] {
                std::vector<int> held = faults_held_channels(bmc);
                return std::find(held.begin(), held.end(), ch) == held.end();
            },
            10000));
    }
    // The answers the host wrote on `ch` to the BMC's orders so far.
    int answers(int ch) { return count_host_packets(bmc, TLNK_SHUTDOWN_REPLY, ch); }
    // Waits until `ch` has `n` answers to orders.
    bool wait_answers(int ch, int n, int timeout_ms = 20000)
    {
        return wait_until([&] { return answers(ch) >= n; }, timeout_ms);
    }
    // Sends the BMC's order (or abort) on `ch` without waiting.
    void send_order(int ch, uint32_t action, int32_t delay, const std::string &reason)
    {
        ASSERT_TRUE(bmc_inject(bmc, ch, shutdown_order(7, action, delay, reason)));
    }
    // The BMC's order (or abort) on `ch`, and its answer.
    void order(int ch, uint32_t action, int32_t delay, const std::string &reason)
    {
        int answered = answers(ch);
        ASSERT_NO_FATAL_FAILURE(send_order(ch, action, delay, reason));
        ASSERT_TRUE(wait_answers(ch, answered + 1)) << "no answer to the order on channel " << ch;
    }
    // An abort on `ch` ends the pending `timer`, and says so.
    void abort_ends(int ch, pid_t timer)
    {
        syslog_mark();
        ASSERT_NO_FATAL_FAILURE(order(ch, SHUTDOWN_ACTION_ABORT, 0, "all clear"));
        EXPECT_TRUE(syslog_wait_for(
            "Terminating Shutdown timer ( PID [" + std::to_string(timer) + "])...", 10000));
        EXPECT_TRUE(syslog_wait_for("Shutdown due to all clear has been Aborted.", 10000));
        EXPECT_TRUE(timers_are(0));
    }
    // Waits until exactly `n` timer processes are left.
    bool timers_are(size_t n)
    {
        return wait_until([n] { return shutdown_timer_pids().size() == n; }, 10000);
    }
    // Waits until nothing is pending and no timer is left: then no command
    // can run any more.
    bool nothing_left()
    {
        return wait_until(
            [] {
                ShutdownRecord r;
                std::string why;
                return shutdown_timer_pids().empty() && shutdown_record_read(r, why) == 0 &&
                       r.orders.empty();
            },
            20000);
    }

    BmcsimRun bmc;
    DaemonRun nuvd;
    DaemonRun nuvrev;
    int rev_channel = -1;
    std::vector<int> fwd_channels;
    std::vector<int> agents;
    std::thread sampler;
    std::atomic<bool> stop_sampling{false};
    std::atomic<size_t> most_sockets{0};
};
