// The farewell of both daemons against a BMC that still has AgentX packets
// on their way when it answers the farewell: the daemon waits for the
// answer to the farewell itself, sets the other packets aside, judges that
// answer, and only then closes. Inside the sandbox: the BMC emulator on
// channels 0-14 for the library's transactions, a scripted BMC on channel
// 15, where both daemons claim their channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/channel_packets.h"
#include "tests/support/wait.h"
#include "tests/system/nuvrev_fixture.h"

namespace
{

const std::string ENTERPRISE = "1.3.6.1.4.1.232";
constexpr const char *FORWARD_SOCKET = "/opt/qeld/sockets/agentx/bmc";

bool is_control(const Bytes &request, uint16_t cmdno, uint16_t operation)
{
    return request.size() >= 12 && pkt_u16(request, 4) == cmdno && pkt_u16(request, 8) == operation;
}

void debug_on()
{
    for (const char *f : {"/tmp/nuvd.text", "/tmp/tlnk.text", "/tmp/agentx.text"})
        nuvrev_touch(f);
}

// The reverse daemon: a reset trap makes it say farewell; the BMC sends two
// notifications ahead of the answer, which carries errcode 7.
TEST_F(NuvrevTest, ReverseFarewellWaitsForItsOwnAnswerPastQueuedPackets)
{
    debug_on();
    ASSERT_NO_FATAL_FAILURE(start_all());
    bmc.set_policy([](const Bytes &request) -> std::vector<Bytes> {
        if (is_control(request, NUV_HELLO, NUV_HELLO_BYE))
            return {bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.50")),
                    bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.51")),
                    bmc_rev_answer(0, 7, 0, 4084)};
        return RevBmc::default_answers(request);
    });
    syslog_mark();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.6061"))));
    EXPECT_TRUE(syslog_wait_for("go_bye(): read() returned rsp_pkt->err=7  errno=0", 5000))
        << "the answer judged is the farewell's own";
    ASSERT_TRUE(bmc.wait_connected(2)) << "the session opens anew";
    EXPECT_EQ(bmc.closes(), 1);
    EXPECT_EQ(syslog_count("is not the answer to the farewell. Set aside."), 2);
    EXPECT_EQ(syslog_count("go_bye(): read() bytes="), 0);
    // The packets set aside were not re-sent: after the reset trap comes the
    // next trap of the new session.
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.99"))));
    ASSERT_TRUE(sink.wait_count(2));
    std::vector<LoggedTrap> traps = sink.traps();
    ASSERT_EQ(traps.size(), 2u);
    EXPECT_EQ(traps[0].specific, 6061);
    EXPECT_EQ(traps[1].specific, 99);
}

// The forward daemon: the sub-agent hangs up; the BMC sends three AgentX
// answers ahead of the farewell's answer, which carries errcode 7.
class ForwardFarewell : public NuvrevTest
{
  protected:
    void TearDown() override
    {
        if (agent >= 0)
            close(agent);
        if (nuvd > 0) {
            kill(nuvd, SIGKILL);
            waitpid(nuvd, nullptr, 0);
        }
        NuvrevTest::TearDown();
    }

    void start_nuvd()
    {
        nuvd = fork();
        if (nuvd == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            char *argv[] = {const_cast<char *>(NUVD_FAST_PATH), nullptr};
            char *envp[] = {nullptr};
            execve(NUVD_FAST_PATH, argv, envp);
            _exit(127);
        }
        ASSERT_GT(nuvd, 0);
        ASSERT_TRUE(wait_until(
            [&] {
                int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un sa{};
                sa.sun_family = AF_UNIX;
                strcpy(sa.sun_path, FORWARD_SOCKET);
                if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0) {
                    agent = s;
                    return true;
                }
                close(s);
                return false;
            },
            5000));
    }

    pid_t nuvd = -1;
    int agent = -1;
};

TEST_F(ForwardFarewell, ForwardFarewellWaitsForItsOwnAnswerPastQueuedPackets)
{
    debug_on();
    ASSERT_NO_FATAL_FAILURE(start_sim());
    bmc.set_policy([](const Bytes &request) -> std::vector<Bytes> {
        if (is_control(request, SNMP_HELLO, SNMP_HELLO_HELLO))
            return {hello_answer(pkt_u16(request, 2))};
        if (is_control(request, SNMP_HELLO, SNMP_HELLO_BYE)) {
            std::vector<Bytes> out;
            for (uint32_t id = 1; id <= 3; id++)
                out.push_back(bmc_agentx_packet(agentx_pdu(18, id, response_payload(1, 0, 0)),
                                                SNMP_AGENTX_REPLY));
            out.push_back(hello_answer(0, 7));
            return out;
        }
        return {};
    });
    ASSERT_TRUE(bmc.start());
    ASSERT_NO_FATAL_FAILURE(start_nuvd());
    Bytes open = agentx_pdu(1, 1, open_payload("farewell"));
    ASSERT_EQ(send(agent, open.data(), open.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(open.size()));
    ASSERT_TRUE(bmc.wait(
        [](const std::vector<RevBmc::Packet> &ps) {
            return !ps.empty() && pkt_u16(ps.back().bytes, 4) == SNMP_AGENTX;
        },
        5000));
    syslog_mark();
    close(agent);
    agent = -1;
    EXPECT_TRUE(syslog_wait_for("go_bye(): read() returned rsp_pkt->err=7  errno=0", 5000))
        << "the answer judged is the farewell's own";
    EXPECT_TRUE(wait_until([&] { return bmc.closes() == 1; }, 5000)) << "the channel is closed";
    EXPECT_EQ(syslog_count("is not the answer to the farewell. Set aside."), 3);
}

} // namespace
