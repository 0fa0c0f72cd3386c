// Entity-MIB registration file against the BMC emulator: the queries as the
// BMC sees them, the IPv4/IPv6 choice, the exact file, the 1800-second hold,
// and the failures.
#include "tests/support/bmcsim_harness.h"
#include "tests/system/host_units_support.h"
#include "utils/ent_mib.h"
#include "utils/kzo_request.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>

using namespace hostunits;

namespace
{

// The whole file is compared as one string, so a change of even one space or line end in what is
// written must be made here too. The address goes in as given; with "" the expected file still has
// the entry, as "<TAddress></TAddress>".
std::string expected_file(const std::string &address)
{
    return "<vmw_ent_mib version=\"1.0\">\n"
           "<logical>\n"
           "<Descr>BMC SNMP Management Agent</Descr>\n"
           "<Type>1.3.6.1.2.1</Type>\n"
           "<Community>korvel</Community>\n"
           "<TAddress>" +
           address +
           "</TAddress>\n"
           "<TDomain>1.3.6.1.2.1.100.1.1</TDomain>\n"
           "<ContextEngineID>None</ContextEngineID>\n"
           "<ContextName>None</ContextName>\n"
           "</logical>\n"
           "</vmw_ent_mib>\n";
}

// The address text as inet_pton() reads it back; false if it does not.
bool parses_to(const std::string &text, const std::string &address)
{
    // Both texts are turned into the 16 bytes of the address before they are compared, because the
    // spellings differ on purpose: "fe80::0202:b3ff:fe1e:8329" and "fe80::202:b3ff:fe1e:8329" are
    // the same address. A text that inet_pton() refuses ends the test before the bytes are looked
    // at.
    in6_addr written{}, read{};
    return inet_pton(AF_INET6, text.c_str(), &written) == 1 &&
           inet_pton(AF_INET6, address.c_str(), &read) == 1 &&
           memcmp(&written, &read, sizeof(written)) == 0;
}

// The emulator is started by each test, not in a SetUp(), since the tests need different options
// and one of them needs no emulator at all. set() and fault() talk to the running emulator, so
// start() has to come first.
class EntMibTest : public ::testing::Test
{
  protected:
    BmcsimRun bmc;

    void start(const std::vector<std::string> &args = {})
    {
        ASSERT_TRUE(bmcsim_start(bmc, args)) << "bmcsim did not come up";
    }
    void set(const std::string &setting)
    {
        ASSERT_TRUE(bmcsim_ctl_ok(bmc, "set " + setting)) << setting;
    }
    void fault(const std::string &what, uint16_t cmdno)
    {
        ASSERT_TRUE(bmcsim_fault(bmc, what, cmdno)) << what << " " << cmdno;
    }
    void TearDown() override
    {
        // A test that never called start() has nothing to stop here. Otherwise the emulator's exit
        // status is part of the test.
        if (bmc.pid > 0) {
            EXPECT_EQ(bmcsim_stop(bmc), 0);
        }
    }

    // The requests the BMC received, as cmdno values in order.
    std::vector<long> requests()
    {
        // Only packets towards the BMC are kept, in the order they arrived, so a comparison with a
        // list checks the order of the queries as well as their number.
        std::vector<long> cmds;
        for (const BmcsimEvent &e : bmcsim_events(bmc)) {
            if (e.event == "packet" && e.dir == "in")
                cmds.push_back(e.cmdno);
        }
        return cmds;
    }
};

TEST_F(EntMibTest, QueriesAreHeaderOnlyOnLibraryChannels)
{
    start({"--ipv4", "192.168.0.1"});
    char text[128] = "untouched";
    debug_all_and_mark();
    EXPECT_EQ(get_Kzo_IPv4(text), 0);
    EXPECT_STREQ(text, "192.168.0.1");
    EXPECT_EQ(log_count(log_texts(), "utils: get_Kzo_IPv4(): Kzo IPv4 address is [192.168.0.1]"),
              1);
    // Neither flag can come back as -1, so a flag that the call left alone would show.
    int v6 = -1, v4 = -1;
    EXPECT_EQ(get_Kzo_IPv6(text, &v6, &v4), 0);
    EXPECT_EQ(v6, 0);
    EXPECT_EQ(v4, 1);
    // The buffer still held the IPv4 address from the call before. An answer without an address to
    // give empties it, unlike an answer with an error code, which leaves the buffer as it was.
    EXPECT_STREQ(text, "");
    std::vector<BmcsimEvent> in;
    for (const BmcsimEvent &e : bmcsim_events(bmc)) {
        if (e.event == "packet" && e.dir == "in")
            in.push_back(e);
    }
    ASSERT_EQ(in.size(), 2u);
    // Sixteen hex digits are eight bytes, the whole packet, so nothing follows the header. The two
    // requests differ only in their fifth and sixth bytes.
    EXPECT_EQ(in[0].hex, "0800adde32000000");
    EXPECT_EQ(in[1].hex, "0800adde20010000");
    // The library's own channels (4 and down) are claimed and released.
    for (const BmcsimEvent &e : in)
        EXPECT_LE(e.channel, 4);
    // The emulator is a process of its own and may note a release after the query has returned,
    // hence the wait of up to 2 s. There must be exactly one release per query.
    EXPECT_TRUE(bmcsim_wait_events(
        bmc,
        [](const std::vector<BmcsimEvent> &ev) {
            return std::count_if(ev.begin(), ev.end(),
                                 [](const BmcsimEvent &e) { return e.event == "release"; }) == 2;
        },
        2000))
        << "both channels released";
}

TEST_F(EntMibTest, FileAnnouncesTheIpv4Address)
{
    start({"--ipv4", "192.168.0.1"});
    debug_all_and_mark();
    // The time is taken on both sides of the call because a second may tick over during it. If the
    // call starts at 100 and sets the hold at 101, the hold is 1901, which lies between 1900 and
    // 1901.
    const time_t before = time(nullptr);
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_EQ(read_text(ENT_MIB_FILE), expected_file("192.168.0.1"));
    EXPECT_GE(g_ent_mib_next_update, before + 1800);
    EXPECT_LE(g_ent_mib_next_update, time(nullptr) + 1800);
    // IPv6 is asked about first, even though the IPv4 address is the one that ends up in the file.
    EXPECT_EQ(requests(), (std::vector<long>{KZO_CMD_IPV6, KZO_CMD_IPV4}));
    EXPECT_EQ(log_count(log_texts(), "entity:  update_ent_mib_xml..."), 1);
}

TEST_F(EntMibTest, AddressChoiceBetweenIpv4AndIpv6)
{
    // In the IPv6 settings the figure after '@' is the state of the address. State 0 is the one
    // that gets chosen: of "2001:db8::1@1 fe80::202:b3ff:fe1e:8329@0 fe80::9@0" the second is
    // taken, and "fe80::5@2" alone gives no address. An empty `address` still means a file, with
    // an empty TAddress.
    struct Case {
        const char *what;
        std::vector<std::string> settings;
        const char *address; // null: no file
    } cases[] = {
        {"IPv4 given, IPv6 ignored",
         {"ipv4 10.20.30.40", "ipv6 fe80::202:b3ff:fe1e:8329@0", "ipv6-enabled 1"},
         "10.20.30.40"},
        {"no IPv4, IPv6 off", {"ipv4 0.0.0.0", "ipv6-enabled 0"}, ""},
        {"no IPv4, IPv6 answer with an error code",
         {"ipv4 0.0.0.0", "ipv6 fe80::1@0", "ipv6-enabled 1", "ipv6-errcode 5"},
         ""},
        {"no IPv4, first active IPv6 address",
         {"ipv4 0.0.0.0", "ipv6 2001:db8::1@1 fe80::202:b3ff:fe1e:8329@0 fe80::9@0",
          "ipv6-enabled 1"},
         "fe80::0202:b3ff:fe1e:8329"},
        {"10.0.0.0 counts as no address",
         {"ipv4 10.0.0.0", "ipv6 fe80::202:b3ff:fe1e:8329@0", "ipv6-enabled 1"},
         "fe80::0202:b3ff:fe1e:8329"},
        {"IPv6 on without an active address",
         {"ipv4 0.0.0.0", "ipv6 fe80::5@2", "ipv6-enabled 1"},
         ""},
    };
    // One emulator serves all cases, so its settings last from one case to the next. The error
    // code and the IPv6 list are therefore reset before each case; without that, the error code 5
    // of the third case would spoil the later ones.
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set("ipv6-errcode 0");
        set("ipv6");
        for (const std::string &s : c.settings)
            set(s);
        // The old file must go, or a case that writes nothing could pass on the file of the case
        // before. Clearing the hold is needed too, since the previous update would otherwise make
        // this one return without doing anything.
        unlink(ENT_MIB_FILE);
        g_ent_mib_next_update = 0;
        EXPECT_EQ(update_ent_mib_xml(), 0);
        EXPECT_EQ(read_text(ENT_MIB_FILE), expected_file(c.address));
    }
}

// The file of a BMC with IPv6 alone: its address reads back as the BMC's.
TEST_F(EntMibTest, FileAnnouncesAnIpv6AddressThatReadsBack)
{
    start({"--ipv4", "0.0.0.0", "--ipv6-enabled", "1", "--ipv6", "2001:db8:0:1::1@0"});
    EXPECT_EQ(update_ent_mib_xml(), 0);
    std::string file = read_text(ENT_MIB_FILE);
    EXPECT_EQ(file, expected_file("2001:0db8:0000:0001::0001"));
    // The address is cut out of the file itself, from just after the opening tag to the closing
    // one, so that what is read back is what a reader of the file gets.
    size_t from = file.find("<TAddress>") + strlen("<TAddress>");
    std::string written = file.substr(from, file.find("</TAddress>") - from);
    EXPECT_TRUE(parses_to(written, "2001:db8:0:1::1")) << written;
}

struct Ipv6TextCase {
    const char *label;
    const char *addr;
    // The exact text expected, which differs from `addr` in its padding and sometimes in where the
    // "::" stands.
    const char *text;
};

// Four digits per group; the longest run of two or more zero groups (the
// first of equal runs) is written once as "::"; every text reads back as
// the address the BMC gave.
TEST_F(EntMibTest, Ipv6AddressText)
{
    // For example, "2001:0:0:1::1" has a run of two zero groups and then one of three. The later
    // run wins because it is longer, and the first is written out as "0000:0000".
    const Ipv6TextCase cases[] = {
        {"example", "fe80::202:b3ff:fe1e:8329", "fe80::0202:b3ff:fe1e:8329"},
        {"no zero group", "2001:db8:1:2:3:4:5:6", "2001:0db8:0001:0002:0003:0004:0005:0006"},
        {"loopback", "::1", "::0001"},
        {"unspecified", "::", "::"},
        {"zeros at the end", "2001:db8::", "2001:0db8::"},
        {"one group then zeros", "1::", "0001::"},
        {"a single zero group is written", "1:0:2:3:4:5:6:7",
         "0001:0000:0002:0003:0004:0005:0006:0007"},
        {"the longer of two runs", "2001:db8:0:1::1", "2001:0db8:0000:0001::0001"},
        {"the longer run at the end", "fe80:0:0:1::", "fe80:0000:0000:0001::"},
        {"the longer run second", "2001:0:0:1::1", "2001:0000:0000:0001::0001"},
        {"a lone zero group first", "0:a::b", "0000:000a::000b"},
        {"the first of equal runs", "1:0:0:2:0:0:3:4", "0001::0002:0000:0000:0003:0004"},
        {"equal runs at both ends", "0:0:1:2:3:4:0:0", "::0001:0002:0003:0004:0000:0000"},
    };
    start({"--ipv6-enabled", "1"});
    for (const Ipv6TextCase &c : cases) {
        SCOPED_TRACE(c.label);
        set(std::string("ipv6 ") + c.addr + "@0");
        // The mark is set anew for each case, because the list of log lines below is compared
        // exactly and must not contain those of earlier cases.
        debug_all_and_mark();
        char text[128] = "untouched";
        int v6 = -1, v4 = -1;
        EXPECT_EQ(get_Kzo_IPv6(text, &v6, &v4), 0);
        EXPECT_STREQ(text, c.text);
        EXPECT_TRUE(parses_to(text, c.addr)) << text;
        EXPECT_EQ(v6, 1);
        EXPECT_EQ(v4, 1);
        std::vector<std::string> own;
        // Lines from other functions are left out, so that only the query's own lines and their
        // order are compared.
        for (const std::string &t : log_texts()) {
            if (t.rfind("utils: get_Kzo_IPv6", 0) == 0)
                own.push_back(t);
        }
        EXPECT_EQ(own,
                  (std::vector<std::string>{
                      "utils: get_Kzo_IPv6(): ipv6Options is [0x3], ipv6enabled is [1], "
                      "ipv4enabled is [1]",
                      "utils: get_Kzo_IPv6(): ipv6addr[0] state is [0]",
                      std::string("utils: get_Kzo_IPv6(): ipv6addr[0] address is [") + c.text + "]",
                  }));
    }
}

// Every pattern of zero and non-zero groups: the text reads back as the
// address, holds "::" at most once, and writes each group it shows with
// four digits.
TEST_F(EntMibTest, Ipv6TextOfEveryZeroGroupPatternReadsBack)
{
    start({"--ipv6-enabled", "1"});
    // Each bit of `pattern` stands for one group: set gives the group 0xa0 plus its index, clear
    // gives 0. Pattern 5 is "a0:0:a2:0:0:0:0:0". As the non-zero groups all differ, groups that
    // changed places would be noticed.
    for (int pattern = 0; pattern < 256; pattern++) {
        std::string addr;
        for (int g = 0; g < 8; g++) {
            char group[8];
            snprintf(group, sizeof(group), "%s%x", g ? ":" : "", (pattern >> g) & 1 ? 0xa0 + g : 0);
            addr += group;
        }
        SCOPED_TRACE(addr);
        set("ipv6 " + addr + "@0");
        char text[128] = "untouched";
        // The query also works with null for both flags, when the caller wants only the text.
        ASSERT_EQ(get_Kzo_IPv6(text, nullptr, nullptr), 0);
        std::string t(text);
        EXPECT_TRUE(parses_to(t, addr)) << t;
        // The second search starts one character after the first match, so ":::" also counts as
        // two.
        size_t twice = t.find("::");
        EXPECT_TRUE(twice == std::string::npos || t.find("::", twice + 1) == std::string::npos)
            << t;
        // Counts the digits since the last colon. Zero is allowed because "::" leaves an empty
        // group between its colons: "0001::" gives 4, then 0, then 0 at the end. The last group
        // has no colon after it and is checked after the loop.
        size_t digits = 0;
        for (char ch : t) {
            if (ch == ':') {
                EXPECT_TRUE(digits == 0 || digits == 4) << t;
                digits = 0;
            } else {
                digits++;
            }
        }
        EXPECT_TRUE(digits == 0 || digits == 4) << t;
    }
}

TEST_F(EntMibTest, Ipv6AnswerWithErrorCodeStoresNothing)
{
    start({"--ipv6", "fe80::1@0", "--ipv6-errcode", "7"});
    char text[128] = "untouched";
    int v6 = -1, v4 = -1;
    // The result is 0 although nothing was stored, so a caller can't tell from the result alone
    // and has to set the buffer and flags beforehand.
    EXPECT_EQ(get_Kzo_IPv6(text, &v6, &v4), 0);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(v6, -1);
    EXPECT_EQ(v4, -1);
}

TEST_F(EntMibTest, SecondCallWithinHoldDoesNothing)
{
    start({"--ipv4", "192.168.0.1"});
    ASSERT_EQ(update_ent_mib_xml(), 0);
    const time_t hold = g_ent_mib_next_update;
    // With the file removed and the address changed, a second call that did any work would show up
    // as a new file or as further requests.
    unlink(ENT_MIB_FILE);
    set("ipv4 192.168.7.7");
    const size_t asked = requests().size();
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_FALSE(file_exists(ENT_MIB_FILE));
    EXPECT_EQ(requests().size(), asked);
    EXPECT_EQ(g_ent_mib_next_update, hold);
    // Once the hold has passed the file is written anew.
    g_ent_mib_next_update = time(nullptr);
    // The hold now names the present second and must already count as over.
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_EQ(read_text(ENT_MIB_FILE), expected_file("192.168.7.7"));
}

TEST_F(EntMibTest, FailedIpv6QueryWithoutIpv4WritesNothing)
{
    start({"--ipv4", "0.0.0.0"});
    fault("all drop", KZO_CMD_IPV6);
    // A missing IPv6 answer is not reported as a failure, and IPv4 is still asked about. It
    // differs from an IPv6 answer with an error code, after which a file with an empty address is
    // written.
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_FALSE(file_exists(ENT_MIB_FILE));
    EXPECT_EQ(requests(), (std::vector<long>{KZO_CMD_IPV6, KZO_CMD_IPV4}));
}

TEST_F(EntMibTest, FailedIpv4QueryFailsAndHolds)
{
    start({"--ipv6", "fe80::1@0"});
    fault("all drop", KZO_CMD_IPV4);
    // The active IPv6 address doesn't make up for the lost IPv4 answer: the update fails.
    EXPECT_EQ(update_ent_mib_xml(), 1);
    EXPECT_FALSE(file_exists(ENT_MIB_FILE));
    // Failures wait out the hold too.
    const size_t asked = requests().size();
    // Within the hold the result is 0 even after a failure, so 0 does not mean that a file exists.
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_EQ(requests().size(), asked);
}

TEST_F(EntMibTest, NoChannelMeansNoAddress)
{
    // No emulator: no channel can be claimed.
    debug_all_and_mark();
    char text[128] = "untouched";
    EXPECT_EQ(get_Kzo_IPv4(text), 1);
    EXPECT_EQ(get_Kzo_IPv6(text, nullptr, nullptr), 1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(update_ent_mib_xml(), 1);
    EXPECT_FALSE(file_exists(ENT_MIB_FILE));
    const auto texts = log_texts();
    // Two of each: one from the direct call above and one from the update, which tries both
    // queries even when no channel can be had.
    EXPECT_EQ(log_count(texts, "utils: get_Kzo_IPv4: openMP() failed"), 2);
    EXPECT_EQ(log_count(texts, "utils: get_Kzo_IPv6: openMP() failed"), 2);
}

TEST_F(EntMibTest, FileThatCannotBeCreated)
{
    start();
    // A directory in the file's place makes creation fail even for root, whom file permissions
    // would not stop.
    ASSERT_EQ(mkdir(ENT_MIB_FILE, 0755), 0);
    // The log is only marked here, without turning on the debug lines, as the failure must be the
    // single line logged.
    log_mark();
    EXPECT_EQ(update_ent_mib_xml(), 1);
    EXPECT_EQ(log_texts(),
              std::vector<std::string>{"Failed to create file /etc/config/ent_mib/qel.xml"});
}

} // namespace
