// Sub-agents of other AgentX codecs through the shipped nuvd, inside the
// sandbox, between the real peers of tests/system/snmp_peers.h (snmpd as
// the BMC's master behind bmcsim's bridge): Debian's python3-pyagentx and
// node's net-snmp package (tests/system/subagents/, installed by the
// set-up from its lock file). Each opens its session, registers the two
// objects and answers the manager's get through the BMC, as snmpd -X does
// in nuvd_snmp_test.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/named_cases.h"
#include "tests/system/snmp_peers.h"

namespace
{

struct CodecCase {
    const char *label;
    std::vector<std::string> command; // the sub-agent, the socket's path appended
    const char *ready;                // what its log says once it has registered its objects
};

class SubAgentCodecs : public SubAgentPeers, public ::testing::WithParamInterface<CodecCase>
{
};

TEST_P(SubAgentCodecs, ServesTheManagerThroughNuvd)
{
    std::vector<std::string> command = GetParam().command;
    command.push_back(AGENT_SOCKET);
    sub = spawn(command, "/tmp/sub/log");
    // Both codecs take one PDU per read of their socket: a manager's Get
    // that reaches one in the same read as the answer to a Register (the
    // stream may join two sends) costs it that answer (node's sub-agent then
    // never sets its second value), so the manager asks only once the
    // sub-agent has registered.
    ASSERT_TRUE(wait_until(
        [&] { return read_file("/tmp/sub/log").find(GetParam().ready) != std::string::npos; },
        30000))
        << read_file("/tmp/sub/log");
    EXPECT_TRUE(served(30000)) << read_file("/tmp/sub/log");
    EXPECT_TRUE(syslog_wait_for("[nuvd]: Connected to AgentX master ", 5000));
    EXPECT_EQ(syslog_count("Ending the connection"), 0) << "no framing fault";
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SubAgentCodecs,
    ::testing::Values(CodecCase{"python3 pyagentx",
                                {"/usr/bin/python3", NUV_SUBAGENTS_DIR "/pyagentx_subagent.py"},
                                "==== Waiting for PDU ===="},
                      CodecCase{"node net snmp",
                                {"/usr/bin/node", NUV_SUBAGENTS_DIR "/net_snmp_subagent.js"},
                                "serving"}),
    LabelName());

} // namespace
