// The SNMPv1 fields a trap gets from its notification identifier and from
// the host's address.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

#include "nuvrev/trap_send.h"
#include "proxy/snmp_config.h"
#include "tests/support/agentx_pdu.h"
#include "utils/oid_text.h"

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
        std::vector<uint32_t> oid = oid_parse(c.notification);
        TrapIdentity id;
        ASSERT_TRUE(trap_identity(oid.data(), oid.size(), &id)) << c.notification;
        EXPECT_EQ(dotted(id.enterprise), c.enterprise) << c.notification;
        EXPECT_EQ(id.generic, c.generic) << c.notification;
        EXPECT_EQ(id.specific, c.specific) << c.notification;
    }
}

TEST(NuvrevTrapIdentity, TooShortIdentifiersCannotBeSent)
{
    TrapIdentity id;
    const uint32_t one[] = {1};
    EXPECT_FALSE(trap_identity(one, 0, &id));
    EXPECT_FALSE(trap_identity(one, 1, &id));
}

// The dotted texts that nuvctl reads into sub-identifiers.
TEST(OidText, Scanning)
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
        uint32_t sub[16];
        long n = oid_scan(c.text, sub, 16);
        EXPECT_EQ(n >= 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(static_cast<size_t>(n), c.count) << c.text;
        }
    }
}

// The text written from sub-identifiers, and the texts found in it, as a
// search of the written text finds them.
TEST(OidText, WrittenAndSearchedOnTheNumbers)
{
    struct Case {
        const char *oid;
        const char *pattern;
    } cases[] = {
        {"1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.3"},
        {"1.3.6.1.2.1.1.30", "1.3.6.1.2.1.1.3"},
        {"11.3.6.1.2.1.1.3", "1.3.6.1.2.1.1.3"},
        {"1.3.6.1.2.1.1.4", "1.3.6.1.2.1.1.3"},
        {"1.3.6.1.2.1.1", "1.3.6.1.2.1.1.3"},
        {"5.1.3.6.1.2.1.1.3", "1.3.6.1.2.1.1.3"},
        {"1.3.6.1.2.1.10.3", "1.3.6.1.2.1.1.3"},
        {"1.3.6.1.2.1.1.3", "3.6"},
        {"4294966061", "6061"},
        {"1.3.60610.1", "6061"},
        {"1.3.606.1", "6061"},
        {"60.61", "6061"},
        {"0", "0"},
        {"5", "0"},
        {"10.5", "0"},
        {"", "1"},
        {"21.3", "1.3"},
        {"1.30", "1.3"},
        {"1.3", "1.30"},
        {"4294967295.0", "95.0"},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> sub = oid_parse(c.oid);
        std::vector<uint32_t> pattern = oid_parse(c.pattern);
        EXPECT_EQ(oid_text(sub.data(), sub.size()), c.oid);
        EXPECT_EQ(oid_text_length(sub.data(), sub.size()), strlen(c.oid)) << c.oid;
        bool found = std::string(c.oid).find(c.pattern) != std::string::npos;
        EXPECT_EQ(oid_text_contains(sub.data(), sub.size(), pattern.data(), pattern.size()), found)
            << c.oid << " " << c.pattern;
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
