// Trap destinations as the configuration writes them: IPv6 addresses, bare
// or in brackets, reach a real snmptrapd over UDP/IPv6 as IPv4 ones do over
// UDP/IPv4; a destination that cannot be used is named in one error line
// per trap, and the others still get their datagrams.
#include "tests/system/nuvrev_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <linux/ipv6.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

#include "tests/system/faults_support.h"

namespace
{

const std::string ENTERPRISE = "1.3.6.1.4.1.232";
const std::string LOOPBACK_IN_FULL = "[0000:0000:0000:0000:0000:0000:0000:0001]";

// Where a trap arrived: snmptrapd names the receiving address of a UDP/IPv4
// datagram, but only the sender of a UDP/IPv6 one.
std::string arrival(const LoggedTrap &t)
{
    const std::string six = "|UDP/IPv6: ";
    size_t at = t.raw.find(six);
    if (at == std::string::npos)
        return t.to;
    size_t end = t.raw.find(']', at);
    return "UDP/IPv6 from " + t.raw.substr(at + six.size(), end + 1 - at - six.size());
}

class NuvrevTrapDests : public NuvrevTest
{
  protected:
    // The usual setting with snmptrapd on ::1 as well, and on the
    // transports `more_sinks`.
    void start(const std::string &targets, const std::string &more_sinks = "")
    {
        write_snmp_xml(snmp_xml(targets));
        write_localcli("192.0.2.7");
        ASSERT_NO_FATAL_FAILURE(start_sim());
        ASSERT_TRUE(bmc.start());
        ASSERT_TRUE(sink.start(true, more_sinks));
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(bmc.wait_connected()) << daemon.output();
    }

    // The lines since the mark whose text is exactly `text`.
    static int lines(const std::string &text)
    {
        int n = 0;
        for (const SyslogLine &l : syslog_since_mark())
            n += l.text == text;
        return n;
    }
};

TEST_F(NuvrevTrapDests, Ipv6AndIpv4DestinationsEachGetTheirTrap)
{
    // The bracketed one in full length, longer than an IPv4 address can be.
    ASSERT_NO_FATAL_FAILURE(
        start("::1@162 bare;" + LOOPBACK_IN_FULL + "@1162 bracketed;127.0.0.1@162 four"));
    syslog_mark();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.21", 2100, [](AgentxPdu &b) {
        b.octets(4, ENTERPRISE + ".2.1.0", "over six");
    }))));
    ASSERT_TRUE(sink.wait_count(3));
    std::vector<std::pair<std::string, std::string>> got;
    for (const LoggedTrap &t : sink.traps()) {
        got.emplace_back(arrival(t), t.community);
        EXPECT_EQ(t.version, "0") << t.raw;
        EXPECT_EQ(t.enterprise, "." + ENTERPRISE) << t.raw;
        EXPECT_EQ(t.agent, "192.0.2.7") << t.raw;
        EXPECT_EQ(t.specific, 21) << t.raw;
        EXPECT_EQ(t.timestamp, 2100) << t.raw;
        EXPECT_EQ(t.bindings,
                  (std::vector<std::string>{"." + ENTERPRISE + ".2.1.0 = STRING: \"over six\""}))
            << t.raw;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"127.0.0.1", "four"},
                       {"UDP/IPv6 from [::1]", "bare"},
                       {"UDP/IPv6 from [::1]", "bracketed"}}));
    ASSERT_TRUE(syslog_sync());
    // The log names each destination as the configuration writes it.
    const std::string trap = "nuvrev: Sending trap [" + ENTERPRISE + ".0.21] to dest ";
    EXPECT_EQ(lines(trap + "[::1] ..."), 1);
    EXPECT_EQ(lines(trap + "[" + LOOPBACK_IN_FULL + "] ..."), 1);
    EXPECT_EQ(lines(trap + "[127.0.0.1] ..."), 1);
    for (const SyslogLine &l : syslog_since_mark())
        EXPECT_NE(l.level, "err") << l.raw;
}

// "address@162 " (nothing after the space) is a destination with an empty
// community. Both processes send every trap to it and to the second entry,
// the same address with another community and port (the port is not used),
// and live on.
TEST_F(NuvrevTrapDests, EmptyCommunityGetsEveryTrap)
{
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1@162 ;127.0.0.1@1162 second"));
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    for (int i = 1; i <= 4; i++) {
        Bytes pdu = notify_pdu(ENTERPRISE + ".0." + std::to_string(i));
        // From the BMC, then from the agent, in turn.
        if (i % 2 == 1)
            ASSERT_TRUE(bmc.send(bmc_agentx_packet(pdu)));
        else
            ASSERT_TRUE(agent_write(agent, pdu));
        ASSERT_TRUE(sink.wait_count(2 * i)) << "trap " << i << "\n" << daemon.output();
    }
    close(agent);
    std::vector<std::pair<long, std::string>> got;
    for (const LoggedTrap &t : sink.traps()) {
        got.emplace_back(t.specific, t.community);
        EXPECT_EQ(t.to, "127.0.0.1") << t.raw;
        EXPECT_EQ(t.version, "0") << t.raw;
    }
    std::sort(got.begin(), got.end());
    std::vector<std::pair<long, std::string>> want;
    for (long i = 1; i <= 4; i++) {
        want.emplace_back(i, "");
        want.emplace_back(i, "second");
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(daemon.running()) << daemon.output();
    EXPECT_GT(faults_listener("nuvrev_fast", daemon.pid), 0) << "the listener is gone";
}

// Gives the sandbox's loopback interface the IPv6 address `text` as well.
bool loopback_add(const char *text)
{
    in6_ifreq req{};
    req.ifr6_prefixlen = 128;
    req.ifr6_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (req.ifr6_ifindex == 0 || inet_pton(AF_INET6, text, &req.ifr6_addr) != 1)
        return false;
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ioctl(fd, SIOCSIFADDR, &req) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// True once a UDP socket can be bound to the IPv6 address `text` on
// interface `scope`: the kernel has passed the address's duplicate address
// detection. Until then (even on the loopback interface the detection ends
// in a work queue after the address was added) the address is tentative,
// and a datagram sent to it is dropped without a word to its sender: of
// 500 sends made in the sandbox right after the address came, 271 were.
bool address_usable(const char *text, uint32_t scope)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_scope_id = scope;
    if (inet_pton(AF_INET6, text, &sin6.sin6_addr) != 1)
        return false;
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// A link-local destination with its scope gets every trap of both
// processes, in each of 20 runs of the daemon (each started afresh, as the
// host's start-up does); beside it, one whose scope names no interface and
// one without a scope each get one error line per trap, naming them and
// why, and nothing else.
TEST_F(NuvrevTrapDests, ScopedLinkLocalDestinationGetsItsTrapsInEveryRun)
{
    ASSERT_TRUE(loopback_add("fe80::1")) << strerror(errno);
    uint32_t lo = if_nametoindex("lo");
    ASSERT_TRUE(wait_until([&] { return address_usable("fe80::1", lo); }, 10000));
    write_snmp_xml(snmp_xml("fe80::1%lo@162 scoped;fe80::1%nosuch@162 lost;fe80::1@162 bare"));
    write_localcli("192.0.2.7");
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_TRUE(bmc.start());
    ASSERT_TRUE(sink.start(true, "udp6:[fe80::1%lo]:162"));
    constexpr int RUNS = 20;
    for (int run = 1; run <= RUNS; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        syslog_mark();
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(bmc.wait_connected(run)) << daemon.output();
        long from_bmc = 2 * run - 1;
        long from_agent = 2 * run;
        ASSERT_TRUE(
            bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0." + std::to_string(from_bmc)))));
        int agent = agent_connect();
        ASSERT_GE(agent, 0);
        ASSERT_TRUE(
            agent_write(agent, notify_pdu(ENTERPRISE + ".0." + std::to_string(from_agent))));
        close(agent);
        ASSERT_TRUE(sink.wait_count(static_cast<size_t>(from_agent))) << daemon.output();
        for (long n : {from_bmc, from_agent}) {
            std::string trap = "send_trap_to_dest(): trap [" + ENTERPRISE + ".0." +
                               std::to_string(n) + "] to dest ";
            // The scoped destination comes first: its datagram may arrive
            // before the daemon has tried the other two.
            ASSERT_TRUE(syslog_wait_for(trap + "[fe80::1] not sent", 10000));
            ASSERT_TRUE(syslog_sync());
            EXPECT_EQ(lines(trap + "[fe80::1%nosuch] not sent: its scope names no interface"), 1);
            EXPECT_EQ(lines(trap + "[fe80::1] not sent: a link-local address needs its "
                                   "interface (address%interface)"),
                      1);
        }
        int errors = 0;
        for (const SyslogLine &l : syslog_since_mark())
            errors += l.level == "err";
        EXPECT_EQ(errors, 4) << "the two refused destinations of two traps, nothing else";
        pid_t listener = faults_listener("nuvrev_fast", daemon.pid);
        daemon.stop();
        if (listener > 0)
            kill(listener, SIGKILL);
        ASSERT_TRUE(wait_until([] { return faults_processes("nuvrev_fast").empty(); }, 10000));
    }
    std::vector<long> got;
    for (const LoggedTrap &t : sink.traps()) {
        got.push_back(t.specific);
        EXPECT_EQ(arrival(t), "UDP/IPv6 from [fe80::1%lo]") << t.raw;
        EXPECT_EQ(t.community, "scoped") << t.raw;
    }
    std::sort(got.begin(), got.end());
    std::vector<long> want;
    for (long n = 1; n <= 2 * RUNS; n++)
        want.push_back(n);
    EXPECT_EQ(got, want) << "each trap once, at the scoped destination alone";
}

// A destination given as a name is looked up for every trap, for both
// families: its first IPv4 address when it has one, else its first IPv6
// address. (The C library answers an IPv4 look-up of a name of ::1 alone
// with 127.0.0.1; a name of another IPv6 address has no IPv4 answer.)
TEST_F(NuvrevTrapDests, NamesResolveToIpv4FirstThenIpv6)
{
    ASSERT_TRUE(loopback_add("fd00::162")) << strerror(errno);
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n"
                                   "fd00::162 six-only.test\n"
                                   "::1 loopback-six.test\n"
                                   "::1 dual.test\n"
                                   "127.0.0.2 dual.test\n";
    ASSERT_NO_FATAL_FAILURE(
        start("six-only.test@162 six;loopback-six.test@162 loop;dual.test@162 dual",
              "udp6:[fd00::162]:162"));
    syslog_mark();
    for (int i = 1; i <= 2; i++)
        ASSERT_TRUE(
            bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0." + std::to_string(i)))));
    ASSERT_TRUE(sink.wait_count(6)) << daemon.output();
    std::vector<std::tuple<long, std::string, std::string>> got;
    for (const LoggedTrap &t : sink.traps())
        got.emplace_back(t.specific, arrival(t), t.community);
    std::sort(got.begin(), got.end());
    std::vector<std::tuple<long, std::string, std::string>> want;
    for (long i = 1; i <= 2; i++) {
        want.emplace_back(i, "127.0.0.2", "dual");
        want.emplace_back(i, "UDP/IPv6 from [::1]", "loop");
        want.emplace_back(i, "UDP/IPv6 from [fd00::162]", "six");
    }
    EXPECT_EQ(got, want);
    ASSERT_TRUE(syslog_sync());
    for (const SyslogLine &l : syslog_since_mark())
        EXPECT_NE(l.level, "err") << l.raw;
}

// A destination that cannot even be kept (an address longer than any IPv6
// literal) is named once, when the configuration is read; the others work.
TEST_F(NuvrevTrapDests, DestinationTooLongToKeepIsNamedAtStart)
{
    const std::string address = "[" + std::string(46, 'a') + "]";
    syslog_mark();
    ASSERT_NO_FATAL_FAILURE(start(address + "@162 lost;127.0.0.1@162 public"));
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.3"))));
    ASSERT_TRUE(sink.wait_count(1));
    ASSERT_TRUE(syslog_sync());
    int named = 0;
    for (const SyslogLine &l : syslog_since_mark())
        named += l.level == "err" &&
                 l.text == "snmpEnabled(): trap destination [" + address +
                               "] skipped: its address is longer than 47 characters.";
    EXPECT_EQ(named, 1);
    EXPECT_EQ(lines("nuvrev: Sending trap [" + ENTERPRISE + ".0.3] to dest [127.0.0.1] ..."), 1);
    EXPECT_EQ(sink.traps().size(), 1u);
}

// An address with no route from this host, a name that does not resolve
// and text that is no address: one error line per trap, naming it; the
// usable destination gets every trap.
struct Unusable {
    const char *name;
    const char *address;
};

void PrintTo(const Unusable &u, std::ostream *os)
{
    *os << u.name;
}

class NuvrevUnusableDest : public NuvrevTrapDests, public ::testing::WithParamInterface<Unusable>
{
};

TEST_P(NuvrevUnusableDest, IsNamedOncePerTrapAndTheOthersStillGetIt)
{
    const std::string address = GetParam().address;
    ASSERT_NO_FATAL_FAILURE(start(address + "@162 lost;127.0.0.1@162 public"));
    syslog_mark();
    for (int i = 1; i <= 2; i++)
        ASSERT_TRUE(
            bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0." + std::to_string(i)))));
    ASSERT_TRUE(sink.wait_count(2));
    ASSERT_TRUE(syslog_sync());
    for (int i = 1; i <= 2; i++) {
        std::string oid = ENTERPRISE + ".0." + std::to_string(i);
        std::string error =
            "send_trap_to_dest(): trap [" + oid + "] to dest [" + address + "] not sent: ";
        int errors = 0;
        for (const SyslogLine &l : syslog_since_mark())
            errors += l.level == "err" && l.text.rfind(error, 0) == 0;
        EXPECT_EQ(errors, 1) << oid;
        EXPECT_EQ(lines("nuvrev: Sending trap [" + oid + "] to dest [" + address + "] ..."), 1);
    }
    for (const LoggedTrap &t : sink.traps())
        EXPECT_EQ(arrival(t), "127.0.0.1") << t.raw;
}

INSTANTIATE_TEST_SUITE_P(Dests, NuvrevUnusableDest,
                         ::testing::Values(Unusable{"NoRoute", "[2001:db8::5]"},
                                           Unusable{"NoSuchHost", "no-such-host.invalid"},
                                           Unusable{"BadText", "[::1"}),
                         [](const ::testing::TestParamInfo<Unusable> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
