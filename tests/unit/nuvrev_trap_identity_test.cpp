// The SNMPv1 fields a trap gets from its notification identifier and from
// the host's address.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

#include "nuvrev/trap_send.h"
#include "proxy/snmp_config.h"

namespace
{

// An empty identifier gives an empty string; the dot goes before each sub-identifier except the
// first.
std::string dotted(const std::vector<uint32_t> &oid)
{
    std::string s;
    for (uint32_t sub : oid)
        s += (s.empty() ? "" : ".") + std::to_string(sub);
    return s;
}

TEST(NuvrevTrapIdentity, FromTheNotificationIdentifier)
{
    // Under the standard prefix a last sub-identifier n from 1 to 6 gives generic n - 1 and
    // specific 0. Otherwise generic is 6, specific is the last sub-identifier, and the enterprise
    // is what precedes it, less one zero at its end: 232.0.6061 gives 232 and 6061, while 0.0.7
    // keeps the first of its two zeros.
    struct Case {
        const char *notification;
        const char *enterprise;
        long generic;
        long specific;
    } cases[] = {
        {"1.3.6.1.6.3.1.1.5.1", "1.3.6.1.6.3.1.1.5", 0, 0},
        {"1.3.6.1.6.3.1.1.5.2", "1.3.6.1.6.3.1.1.5", 1, 0},
        {"1.3.6.1.6.3.1.1.5.3", "1.3.6.1.6.3.1.1.5", 2, 0},
        {"1.3.6.1.6.3.1.1.5.4", "1.3.6.1.6.3.1.1.5", 3, 0},
        {"1.3.6.1.6.3.1.1.5.5", "1.3.6.1.6.3.1.1.5", 4, 0},
        {"1.3.6.1.6.3.1.1.5.6", "1.3.6.1.6.3.1.1.5", 5, 0},
        // Beyond the six standard traps, and a prefix of them, are
        // enterprise-specific like any other.
        {"1.3.6.1.6.3.1.1.5.7", "1.3.6.1.6.3.1.1.5", 6, 7},
        {"1.3.6.1.6.3.1.1.5.3.1", "1.3.6.1.6.3.1.1.5.3", 6, 1},
        {"1.3.6.1.4.1.232.0.6061", "1.3.6.1.4.1.232", 6, 6061},
        {"1.3.6.1.4.1.232.5", "1.3.6.1.4.1.232", 6, 5},
        {"1.3.6.1.4.1.232.0.4294967295", "1.3.6.1.4.1.232", 6, 4294967295L},
        {"1.3.6.1.4.1.0.0.7", "1.3.6.1.4.1.0", 6, 7},
        {"1.3", "1", 6, 3},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> oid;
        ASSERT_TRUE(oid_parse(c.notification, &oid)) << c.notification;
        TrapIdentity id;
        ASSERT_TRUE(trap_identity(oid, &id)) << c.notification;
        EXPECT_EQ(dotted(id.enterprise), c.enterprise) << c.notification;
        EXPECT_EQ(id.generic, c.generic) << c.notification;
        EXPECT_EQ(id.specific, c.specific) << c.notification;
    }
}

TEST(NuvrevTrapIdentity, TooShortIdentifiersCannotBeSent)
{
    TrapIdentity id;
    EXPECT_FALSE(trap_identity({}, &id));
    EXPECT_FALSE(trap_identity({1}, &id));
}

TEST(NuvrevTrapIdentity, OidParsing)
{
    struct Case {
        const char *text;
        bool ok;
        size_t count;
    } cases[] = {
        {"1.3.6.1.4.1.232", true, 7}, {"4294967295", true, 1}, {"", true, 0},
        {"4294967296", false, 0},     {"1..3", false, 0},      {"1.3.", false, 0},
        {".1.3", false, 0},           {"1.3a", false, 0},      {" 1.3", false, 0},
    };
    for (const Case &c : cases) {
        // Starts with one element, so the empty text passes only if parsing replaces the old
        // content instead of appending to it.
        std::vector<uint32_t> oid{99};
        EXPECT_EQ(oid_parse(c.text, &oid), c.ok) << c.text;
        // After a failure the content of the vector is left unspecified, so only the result is
        // checked.
        if (c.ok) {
            EXPECT_EQ(oid.size(), c.count) << c.text;
        }
    }
}

TEST(NuvrevTrapIdentity, AgentAddressFromTheHostAddress)
{
    // Text that is not an IPv4 address gives 0.0.0.0. All ones must come through as an address,
    // although inet_addr() returns the same value for an error.
    struct Case {
        const char *host;
        const char *agent;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"", "0.0.0.0"},
        {"not an address", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
    };
    for (const Case &c : cases) {
        // strncpy() fills the rest with zeros, so nothing of a longer earlier address remains.
        strncpy(host_ipaddress, c.host, sizeof(host_ipaddress) - 1);
        in_addr agent = trap_agent_address();
        EXPECT_STREQ(inet_ntoa(agent), c.agent) << c.host;
    }
    // The global outlives this test, and other tests in the same program read it.
    host_ipaddress[0] = '\0';
}

} // namespace
