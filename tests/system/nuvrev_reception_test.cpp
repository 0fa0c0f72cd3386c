// What the session does with each kind of packet the BMC sends on the trap
// channel. After every packet a marker trap shows that the session goes on.
#include "tests/system/faults_support.h"
#include "tests/system/nuvrev_fixture.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>

#include "utils/byte_order.h"

namespace
{

const std::string ENTERPRISE = "1.3.6.1.4.1.232";

using NuvrevReception = NuvrevTest;

Bytes header(uint16_t cmdno, uint16_t seqno, uint32_t word8, uint32_t word12,
             const std::string &payload)
{
    Bytes p(16 + payload.size(), 0);
    put_le16(p.data(), static_cast<uint16_t>(p.size()));
    put_le16(p.data() + 2, seqno);
    put_le16(p.data() + 4, cmdno);
    put_le16(p.data() + 6, 13);
    put_le32(p.data() + 8, word8);
    put_le32(p.data() + 12, word12);
    memcpy(p.data() + 16, payload.data(), payload.size());
    return p;
}

struct Case {
    const char *name;
    Bytes packet;
    bool trap;          // re-sent to the destination
    std::string logged; // a line the daemon writes, "" for none
    uint16_t reply;     // cmdno of the daemon's answer, 0 for none
    uint16_t reply_seqno;
};

TEST_F(NuvrevReception, DispatchByCommandNumber)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    Bytes notify = notify_pdu(ENTERPRISE + ".0.42");
    Bytes bad_pktsize = bmc_agentx_packet(notify);
    put_le16(bad_pktsize.data(), static_cast<uint16_t>(bad_pktsize.size() + 1));
    // The PDU must lie within the bytes received after the header: one that
    // runs past the packet by a byte is refused.
    Bytes fits = bmc_agentx_packet(notify);
    Bytes long_len = bmc_agentx_packet(notify);
    put_le32(long_len.data() + 12, static_cast<uint32_t>(long_len.size() - 16 + 1));
    Bytes bad_len = bmc_agentx_packet(notify);
    put_le32(bad_len.data() + 12, static_cast<uint32_t>(bad_len.size() + 1));
    Bytes response =
        bmc_agentx_packet(AgentxPdu().uptime(1).trap_oid(ENTERPRISE + ".0.43").pdu(18));
    Bytes bare = bmc_agentx_packet(notify);
    bare.resize(16);
    std::string reason("test\0", 5);
    const Case cases[] = {
        {"AgentX 0x0094", bmc_agentx_packet(notify, SNMP_AGENTX), true, "", 0, 0},
        {"AgentX 0x8094", bmc_agentx_packet(notify, SNMP_AGENTX_REPLY), true, "", 0, 0},
        {"AgentX 0x8194", bmc_agentx_packet(notify, SNMP_AGENTX_REV), true, "", 0, 0},
        {"unknown 0x0194", bmc_agentx_packet(notify, 0x0194), true, "", 0, 0},
        {"AgentX with errcode", bmc_agentx_packet(notify, SNMP_AGENTX, 5), false,
         "bmc_recv ERROR: errno is [0x5]", 0, 0},
        {"pktsize beyond the bytes", bad_pktsize, false, "bmc_recv ERROR: errno is [0xb]", 0, 0},
        {"agentx_resp_len that fills the packet", fits, true, "", 0, 0},
        {"agentx_resp_len one byte past the packet", long_len, false,
         "bmc_recv(): agentx_resp_len " + std::to_string(long_len.size() - 15) +
             " > expected: size=4080, rc=" + std::to_string(long_len.size()),
         0, 0},
        {"agentx_resp_len beyond the bytes", bad_len, false,
         "bmc_recv(): agentx_resp_len " + std::to_string(bad_len.size() + 1) +
             " > expected: size=4080, rc=" + std::to_string(bad_len.size()),
         0, 0},
        {"not a Notify-PDU", response, false, "", 0, 0},
        {"empty PDU", bmc_agentx_packet({}), false, "", 0, 0},
        {"bare header", bare, false, "", 0, 0},
        {"log line", header(TLNK_OVL_LOG, 9, 12, 0, "BMC says %d!"), false, "BMC says %d!",
         TLNK_OVL_LOG_REPLY, 0},
        {"shutdown abort", header(TLNK_SHUTDOWN, 41, 2, 30, reason), false,
         "Shutdown due to test has been Aborted.", TLNK_SHUTDOWN_REPLY, 42},
        {"late hello answer", header(HELLO_RESPONSE_REV, 0, 9, 0, "x"), false,
         "bmc_recv ERROR: errno is [0x9]", 0, 0},
    };
    size_t traps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        syslog_mark();
        size_t before = bmc.packets().size();
        ASSERT_TRUE(bmc.send(c.packet));
        traps += c.trap ? 1 : 0;
        ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.99"))));
        traps++;
        ASSERT_TRUE(sink.wait_count(traps));
        std::vector<LoggedTrap> all = sink.traps();
        EXPECT_EQ(all.size(), traps);
        EXPECT_EQ(all.back().specific, 99);
        if (c.trap) {
            EXPECT_EQ(all[all.size() - 2].specific, 42);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(syslog_wait_for(c.logged, 10000));
        }
        size_t replies = c.reply != 0 ? 1 : 0;
        bmc.wait([&](const auto &ps) { return ps.size() >= before + replies; }, 10000);
        std::vector<RevBmc::Packet> got = bmc.packets();
        ASSERT_EQ(got.size(), before + replies);
        if (c.reply != 0) {
            EXPECT_EQ(pkt_u16(got.back().bytes, 4), c.reply);
            if (c.reply == TLNK_SHUTDOWN_REPLY) {
                EXPECT_EQ(pkt_u16(got.back().bytes, 2), c.reply_seqno);
            }
        }
    }
    EXPECT_EQ(bmc.connections(), 1);
}

// A shutdown order starts a timer; an abort ends it, and the daemon
// collects it. A timer that runs out runs the command and is collected too.
TEST_F(NuvrevReception, ShutdownTimersAreCarriedOutAndCollected)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    std::string reason("maintenance\0", 12);
    ASSERT_TRUE(bmc.send(header(TLNK_SHUTDOWN, 1, 1, 3600, reason)));
    ASSERT_TRUE(syslog_wait_for("System will reboot in 3600 seconds due to maintenance.", 10000));
    ASSERT_TRUE(bmc.send(header(TLNK_SHUTDOWN, 3, 2, 0, reason)));
    ASSERT_TRUE(syslog_wait_for("Shutdown due to maintenance has been Aborted.", 10000));
    ASSERT_TRUE(bmc.send(header(TLNK_SHUTDOWN, 5, 0, 0, reason)));
    ASSERT_TRUE(wait_until(
        [] {
            for (const std::string &call : sandbox_calls()) {
                if (call.rfind("poweroff", 0) == 0)
                    return true;
            }
            return false;
        },
        5000));
    for (const std::string &call : sandbox_calls())
        EXPECT_EQ(call.rfind("reboot", 0), std::string::npos) << call;
    EXPECT_TRUE(wait_until(
        [this] {
            std::string children = "/proc/" + std::to_string(daemon.pid) + "/task/" +
                                   std::to_string(daemon.pid) + "/children";
            std::ifstream in(children);
            std::string pid;
            // Only the agent trap listener is left.
            int n = 0;
            while (in >> pid)
                n++;
            return n == 1;
        },
        5000));
}

int open_descriptors(pid_t pid)
{
    int n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return n;
}

// A BMC that keeps ordering: 1,100 orders with long delays, every 100th
// one coming due earlier than the pending timer. One timer is left (beside
// the listener), the session keeps no descriptor for it, answers every
// order, and a trap after them all still goes out.
TEST_F(NuvrevReception, ThousandOrdersKeepOneTimerAndNoDescriptor)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    ASSERT_TRUE(wait_until([this] { return faults_children(daemon.pid).size() == 1; }, 5000));
    // Counted while the session waits in its poll (not in a step of the
    // start-up, not while it logs).
    int fds = faults_idle_fd_count(daemon.pid);
    ASSERT_GE(fds, 0);
    auto replies = [](const std::vector<RevBmc::Packet> &ps) {
        return std::count_if(ps.begin(), ps.end(), [](const RevBmc::Packet &p) {
            return pkt_u16(p.bytes, 4) == TLNK_SHUTDOWN_REPLY;
        });
    };
    const int orders = 1100, batch = 50;
    for (int i = 0; i < orders; i++) {
        bool earlier = i % 100 == 0;
        int delay = earlier ? 86400 - 50 * i : 86400 + i;
        std::string reason = "order " + std::to_string(i) + std::string(1, '\0');
        ASSERT_TRUE(bmc.send(header(TLNK_SHUTDOWN, static_cast<uint16_t>(2 * i), i % 2,
                                    static_cast<uint32_t>(delay), reason)));
        if ((i + 1) % batch == 0) {
            ASSERT_TRUE(bmc.wait([&](const auto &ps) { return replies(ps) == i + 1; }, 10000)) << i;
        }
    }
    EXPECT_TRUE(wait_until([this] { return faults_children(daemon.pid).size() == 2; }, 5000))
        << faults_children(daemon.pid).size() - 1 << " timers";
    EXPECT_TRUE(wait_until([&] { return open_descriptors(daemon.pid) == fds; }, 5000))
        << open_descriptors(daemon.pid) << " descriptors, " << fds << " before";

    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.42"))));
    ASSERT_TRUE(sink.wait_count(1));
    EXPECT_EQ(sink.traps().back().specific, 42);

    ASSERT_TRUE(bmc.send(header(TLNK_SHUTDOWN, 1, 2, 0, std::string("calm\0", 5))));
    ASSERT_TRUE(syslog_wait_for("Shutdown due to calm has been Aborted.", 10000));
    EXPECT_TRUE(wait_until([this] { return faults_children(daemon.pid).size() == 1; }, 5000));
    EXPECT_TRUE(wait_until([&] { return open_descriptors(daemon.pid) == fds; }, 5000));
    for (const std::string &call : sandbox_calls()) {
        EXPECT_NE(call.rfind("reboot", 0), 0u) << call;
        EXPECT_NE(call.rfind("poweroff", 0), 0u) << call;
    }
}

} // namespace
