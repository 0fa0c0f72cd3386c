// End to end with the BMC emulator's reverse side: net-snmp's agentxtrap
// raises a notification in the BMC, bmcsim relays it on the trap channel,
// nuvrev re-sends it, snmptrapd logs the SNMPv1 trap.
#include "tests/system/nuvrev_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr const char *SUBAGENT_SOCKET = "/tmp/bmcsim/agentx.sock";
const std::string ENTERPRISE = ".1.3.6.1.4.1.232";

class NuvrevBmc : public NuvrevTest
{
  protected:
    void start(const std::string &targets)
    {
        write_snmp_xml(snmp_xml(targets));
        write_localcli("192.0.2.7");
        ASSERT_TRUE(bmcsim_start(sim, {"--var", "RZHVM6=01", "--agentx-listen", SUBAGENT_SOCKET}));
        ASSERT_TRUE(sink.start());
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(syslog_wait_for("[nuvd]: BMC Reverse Proxy Connected.", 5000));
    }
    // Runs agentxtrap against the BMC's master socket; its exit status.
    static int agentxtrap(const std::vector<std::string> &args)
    {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<std::string> all = {"agentxtrap", "-m",           "", "-M", "/nonexistent",
                                            "-x",         SUBAGENT_SOCKET};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (std::string &a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("agentxtrap", argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static int connected_lines()
    {
        syslog_sync();
        int n = 0;
        for (const SyslogLine &l : syslog_read())
            n += l.text == "[nuvd]: BMC Reverse Proxy Connected.";
        return n;
    }
};

// E.0.6061 gives enterprise E and specific-trap 6061; being the reset mark,
// it is sent and then the session greets the BMC anew.
TEST_F(NuvrevBmc, EnterpriseTrapFromAgentxtrap)
{
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1@162 public"));
    ASSERT_EQ(agentxtrap({"-U", "12345", ENTERPRISE + ".0.6061", ENTERPRISE + ".2.1.0", "s",
                          "fan 2 failed", ENTERPRISE + ".2.2.0", "i", "-3", ENTERPRISE + ".2.3.0",
                          "c", "4294967295", ENTERPRISE + ".2.4.0", "a", "198.51.100.9",
                          ENTERPRISE + ".2.5.0", "o", ENTERPRISE + ".9"}),
              0);
    ASSERT_TRUE(sink.wait_count(1));
    LoggedTrap t = sink.traps()[0];
    EXPECT_EQ(t.version, "0");
    EXPECT_EQ(t.enterprise, ENTERPRISE);
    EXPECT_EQ(t.generic, 6);
    EXPECT_EQ(t.specific, 6061);
    EXPECT_EQ(t.agent, "192.0.2.7");
    EXPECT_EQ(t.timestamp, 12345);
    EXPECT_EQ(t.community, "public");
    EXPECT_EQ(t.bindings, (std::vector<std::string>{
                              ENTERPRISE + ".2.1.0 = STRING: \"fan 2 failed\"",
                              ENTERPRISE + ".2.2.0 = INTEGER: -3",
                              ENTERPRISE + ".2.3.0 = Counter32: 4294967295",
                              ENTERPRISE + ".2.4.0 = IpAddress: 198.51.100.9",
                              ENTERPRISE + ".2.5.0 = OID: " + ENTERPRISE + ".9",
                          }))
        << t.raw;
    EXPECT_TRUE(wait_until([] { return connected_lines() == 2; }, 5000));
}

TEST_F(NuvrevBmc, StandardTrapFromAgentxtrap)
{
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1@162 public"));
    ASSERT_EQ(agentxtrap({"-U", "700", ".1.3.6.1.6.3.1.1.5.3", ".1.3.6.1.2.1.2.2.1.1.4", "i", "4"}),
              0);
    ASSERT_TRUE(sink.wait_count(1));
    LoggedTrap t = sink.traps()[0];
    EXPECT_EQ(t.generic, 2);
    EXPECT_EQ(t.specific, 0);
    EXPECT_EQ(t.timestamp, 700);
    EXPECT_EQ(t.bindings, (std::vector<std::string>{".1.3.6.1.2.1.2.2.1.1.4 = INTEGER: 4"}));
    EXPECT_EQ(connected_lines(), 1);
}

// Thirty bindings, all carried in order, to three destinations in
// configuration order with their own communities.
TEST_F(NuvrevBmc, ThirtyBindingsToThreeDestinations)
{
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1@162 one;127.0.0.1@162 two;127.0.0.1@162 three"));
    std::vector<std::string> args = {ENTERPRISE + ".0.30"};
    std::vector<std::string> expected;
    for (int i = 1; i <= 30; i++) {
        std::string name = ENTERPRISE + ".3." + std::to_string(i);
        args.insert(args.end(), {name, "u", std::to_string(i * 7)});
        expected.push_back(name + " = Gauge32: " + std::to_string(i * 7));
    }
    ASSERT_EQ(agentxtrap(args), 0);
    ASSERT_TRUE(sink.wait_count(3));
    std::vector<std::string> communities;
    for (const LoggedTrap &t : sink.traps()) {
        communities.push_back(t.community);
        EXPECT_EQ(t.bindings, expected);
    }
    EXPECT_EQ(communities, (std::vector<std::string>{"one", "two", "three"}));
}

// The BMC's reset notification: sent to every destination, then farewell,
// a pause and a new session.
TEST_F(NuvrevBmc, ResetNotificationReconnects)
{
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1@162 a;127.0.0.2@162 b"));
    ASSERT_TRUE(bmcsim_ctl_ok(sim, "reset"));
    ASSERT_TRUE(sink.wait_count(2));
    for (const LoggedTrap &t : sink.traps())
        EXPECT_EQ(t.specific, 6061);
    ASSERT_TRUE(wait_until([] { return connected_lines() == 2; }, 5000));
    ASSERT_EQ(agentxtrap({".1.3.6.1.4.1.232.0.1"}), 0);
    EXPECT_TRUE(sink.wait_count(4));
}

} // namespace
