// The reverse daemon's system tests, inside the sandbox: the daemon under
// test (nuvrev_fast), the BMC emulator for the library's transactions, a
// scripted BMC on channel 15 where the daemon claims its trap session, a
// real snmptrapd as the trap destination, and a test agent on the agent
// trap socket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "tests/support/bmcsim_harness.h"
#include "tests/support/channel_packets.h"
#include "tests/support/sandbox_log.h"
#include "tests/support/wait.h"

long long nuvrev_now_ms();
bool nuvrev_file_exists(const char *path);
void nuvrev_touch(const char *path);

// Fields of a packet.
uint16_t pkt_u16(const Bytes &p, size_t off);
uint32_t pkt_u32(const Bytes &p, size_t off);

// The BMC side of channel 15: grants every claim (a new claim replaces the
// current connection), records every packet, and answers by a policy that
// the test may change. The default policy answers the reverse greeting and
// connect at once (seqno echoed, errcode 0, more 0) and the farewell with a
// full-size answer.
struct RevBmc {
    struct Packet {
        int connection; // 1 for the first claim
        Bytes bytes;
    };
    using Policy = std::function<std::vector<Bytes>(const Bytes &request)>;

    static std::vector<Bytes> default_answers(const Bytes &request);

    bool start();
    void stop();
    void set_policy(Policy p);
    // Sends one packet to the current connection.
    bool send(const Bytes &packet);
    // Closes the current connection (the daemon sees a hang-up).
    void hangup();
    int connections();
    int closes();
    std::vector<Packet> packets();
    // The reverse control requests (NUV_HELLO) received, in order.
    std::vector<Packet> controls();
    // Waits until `pred` holds over the packets received.
    bool wait(const std::function<bool(const std::vector<Packet> &)> &pred, int timeout_ms);
    // Waits until the daemon has sent the connect request on connection `n`
    // (the session is then connected, its answer being on its way).
    bool wait_connected(int n = 1, int timeout_ms = 10000);

    ~RevBmc() { stop(); }

  private:
    void run();
    void take(int fd, std::vector<uint8_t> &buf);
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    int conn = -1;
    int conn_no = 0;
    int closed = 0;
    std::vector<Packet> got;
    Policy policy = default_answers;
    std::mutex m;
    std::thread th;
};

// One trap as snmptrapd logged it.
struct LoggedTrap {
    std::string version;    // "0" for SNMPv1
    std::string to;         // destination address the datagram went to
    std::string enterprise; // ".1.3.6.1.4.1.232"
    std::string agent;      // agent-addr
    long generic = -1;
    long specific = -1;
    long timestamp = -1;
    std::string community;
    std::vector<std::string> bindings; // ".1.3.6.1.4.1.9.1 = INTEGER: 5"
    std::string raw;
};

// snmptrapd on UDP port 162 of 127.0.0.1, 127.0.0.2 and 127.0.0.3, with
// `ipv6` of ::1 too, and on the transports listed in `more`
// ("udp6:[fd00::162]:162").
struct TrapSink {
    pid_t pid = -1;
    bool start(bool ipv6 = false, const std::string &more = "");
    void stop();
    std::vector<LoggedTrap> traps();
    bool wait_count(size_t n, int timeout_ms = 10000);
    ~TrapSink() { stop(); }
};

// The daemon under test, its standard output and error kept in a file.
struct NuvrevRun {
    pid_t pid = -1;
    int status = -1; // exit status once ended
    std::string out_path = "/tmp/nuvrev.out";
    // Starts it with `args` (none, as the host's start-up runs it).
    bool start(const std::vector<std::string> &args = {});
    // Waits for the daemon's exit: true with `status` set.
    bool wait_exit(int timeout_ms);
    bool running();
    std::string output();
    void stop();
    ~NuvrevRun() { stop(); }
};

// A test agent on the agent trap socket.
int agent_connect(int timeout_ms = 5000);
bool agent_write(int fd, const Bytes &data);

// The usual setting: emulator with the reverse mode enabled, host SNMP
// enabled with the trap destinations `targets`, vmk0 at 192.0.2.7, and the
// trap sink running.
class NuvrevTest : public ::testing::Test
{
  protected:
    BmcsimRun sim;
    RevBmc bmc;
    TrapSink sink;
    NuvrevRun daemon;

    static std::string snmp_xml(const std::string &targets, bool enabled = true);
    static void write_snmp_xml(const std::string &text);
    static void write_localcli(const std::string &vmk0);
    // Starts the emulator with `args` (channels 0-14 and the setting unless
    // given).
    void start_sim(const std::vector<std::string> &args = {"--var", "RZHVM6=01"});
    // Everything of the usual setting, then the daemon (with `args`), and
    // waits until its trap session is connected.
    void start_all(const std::string &targets = "127.0.0.1@162 public",
                   const std::vector<std::string> &args = {});
    void TearDown() override;
};
