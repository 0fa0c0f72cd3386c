// libFuzzer target: the trap sender (send_trap_to_dests) with arbitrary
// destination lists, communities, notification identifiers, host addresses
// and bindings, sending real datagrams to sinks on the loopback inside the
// sandbox's network: UDP port 162 of every address of 127.0.0.0/8 and of ::1.
// Every address is a literal; no name is looked up.
//
// Input, read in order (a byte beyond the end reads as 0):
//   flags: bit 0 debug lines on; bits 1-2 the host address ("192.0.2.7",
//     empty, text that is no address, "255.255.255.255");
//   trap OID form, mod 7: 0 empty; 1 the standard trap 1.3.6.1.6.3.1.1.5.N
//     (N: one byte); 2 1.3.6.1.4.1.232.0.N (N: four bytes); 3 K sub-identifiers
//     (K: one byte mod 12, then sub-identifiers as a name's); 4 "4294967295";
//     5 "1"; 6 an enterprise with no BER encoding (1.(40 + one byte).N.0.S,
//     N and S four bytes each);
//   the timestamp, four bytes;
//   the destinations: 1 + (one byte mod 3), each an address form, mod 5
//     (0, 1: 127.A.B.C, three bytes; 2 "::1"; 3 "[::1]"; 4 "[::1", no
//     address), and a community form, mod 4 (0 empty; 1 127 characters of one
//     byte; 2 one byte mod 17 of length, then the text; 3 "public");
//   the bindings: one byte mod 31, each a type byte (8: Counter64, which is
//     never forwarded; else the forwarded type of the byte mod 8), a name
//     (one byte of count mod 17, then the sub-identifiers: the first four
//     bytes mod 3, the second four bytes, mod 40 under a first of 0 or 1,
//     the others four bytes each; a count of 255 gives an identifier with
//     no BER encoding, 1.(40 + one byte) or (3 + one byte).1) and its value
//     (numbers and IpAddress: four bytes; strings: one byte of length, then
//     the bytes; OID: as a name).
// Bytes of texts are never 0, ';' or '@', as in the configuration.
//
// Checked: every datagram is an SNMPv1 Trap message (one BER SEQUENCE that
// fills it, version 0, the community of a destination at that address, a
// Trap-PDU that fills the rest with the host's agent-addr, the timestamp and
// exactly the bindings given); a trap that can be sent reaches every
// destination exactly once, with its own community, unless an error line
// names that destination (a send that failed); a trap that cannot be sent
// (no OID of two sub-identifiers; or an identifier with no BER encoding or a
// binding that cannot be encoded, named in one error line) reaches nobody; an address that is none
// gets its error line; one "Sending trap" line per destination; no descriptor is left open.
#include "nuvrev/trap_decode.h"
#include "nuvrev/trap_send.h"
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <list>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <utility>
#include <vector>

namespace
{

int sink4 = -1; // 0.0.0.0:162, told the destination address of each datagram
int sink6 = -1; // [::1]:162

// The input, read from the front.
struct Reader {
    const uint8_t *p;
    size_t left;
    uint8_t u8()
    {
        if (left == 0)
            return 0;
        left--;
        return *p++;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | u8();
        return v;
    }
    // A byte of a configuration text.
    char text_byte()
    {
        uint8_t b = u8();
        return b == 0 || b == ';' || b == '@' ? 'x' : static_cast<char>(b);
    }
    // `count` sub-identifiers that BER can encode.
    std::vector<uint32_t> encodable(size_t count)
    {
        std::vector<uint32_t> sub;
        for (size_t i = 0; i < count; i++) {
            uint32_t v = u32();
            if (i == 0)
                v %= 3;
            else if (i == 1 && sub[0] < 2)
                v %= 40;
            sub.push_back(v);
        }
        return sub;
    }
    // A name or an OID value: up to 16 sub-identifiers, or one that BER
    // cannot encode.
    std::vector<uint32_t> identifier(bool *bad)
    {
        uint8_t n = u8();
        if (n == 255) {
            *bad = true;
            uint8_t b = u8();
            if (b & 1)
                return {1, 40 + static_cast<uint32_t>(b >> 1)};
            return {3 + static_cast<uint32_t>(b >> 1), 1};
        }
        return encodable(n % 17);
    }
};

struct Dest {
    std::string address;
    std::string community;
    std::string key; // where it arrives ("127.1.2.3", "::1"); empty: no address
};

struct Input {
    std::string host;
    uint32_t agent = 0;       // the agent-addr expected, network order
    std::string trap_oid;     // its text in the lines
    bool oid_ok = false;      // an OID of at least two sub-identifiers
    bool binding_bad = false; // a binding that cannot be encoded
    bool enterprise_bad = false;
    DecodedTrap trap;
    std::list<std::vector<uint8_t>> values; // the string values the trap points at
    std::vector<Dest> dests;
};

// The dotted text of `sub`, as the lines name it.
std::string dotted(const std::vector<uint32_t> &sub)
{
    std::string s;
    for (size_t i = 0; i < sub.size(); i++)
        s += (i > 0 ? "." : "") + std::to_string(sub[i]);
    return s;
}

OidSpan add(DecodedTrap &trap, const std::vector<uint32_t> &sub)
{
    return trap_oid_add(&trap, sub.data(), sub.size());
}

constexpr uint16_t FORWARDED[] = {VB_INTEGER,      VB_COUNTER32, VB_GAUGE32,   VB_TIMETICKS,
                                  VB_OCTET_STRING, VB_OPAQUE,    VB_IPADDRESS, VB_OID};
constexpr uint16_t VB_COUNTER64 = 70;

Input read_input(Reader &r, bool *debug)
{
    Input in;
    uint8_t flags = r.u8();
    *debug = flags & 1;
    static const char *const hosts[] = {"192.0.2.7", "", "not an address", "255.255.255.255"};
    static const uint32_t agents[] = {htonl(0xc0000207), 0, 0, 0xffffffff};
    in.host = hosts[(flags >> 1) & 3];
    in.agent = agents[(flags >> 1) & 3];
    uint8_t form = r.u8() % 7;
    std::vector<uint32_t> notification;
    in.oid_ok = form == 1 || form == 2 || form == 6;
    if (form == 1) {
        notification = {1, 3, 6, 1, 6, 3, 1, 1, 5, r.u8()};
    } else if (form == 2) {
        notification = {1, 3, 6, 1, 4, 1, 232, 0, r.u32()};
    } else if (form == 3) {
        size_t k = r.u8() % 12;
        notification = r.encodable(k);
        in.oid_ok = k >= 2;
    } else if (form == 6) {
        notification = {1, 40 + static_cast<uint32_t>(r.u8()), r.u32(), 0, r.u32()};
        in.enterprise_bad = true;
    } else if (form == 5) {
        notification = {1};
    }
    if (form == 4)
        notification = {UINT32_MAX};
    in.trap_oid = dotted(notification);
    in.trap.trapOid = add(in.trap, notification);
    in.trap.timestamp = r.u32();
    size_t dests = 1 + r.u8() % 3;
    for (size_t i = 0; i < dests; i++) {
        Dest d;
        uint8_t a = r.u8() % 5;
        if (a <= 1) {
            d.address = "127";
            for (int j = 0; j < 3; j++)
                d.address += "." + std::to_string(r.u8());
            d.key = d.address;
        } else {
            static const char *const six[] = {"::1", "[::1]", "[::1"};
            d.address = six[a - 2];
            d.key = a == 4 ? "" : "::1";
        }
        uint8_t c = r.u8() % 4;
        if (c == 1) {
            d.community.assign(TRAP_COMMUNITY_MAX, r.text_byte());
        } else if (c == 2) {
            size_t len = r.u8() % 17;
            for (size_t j = 0; j < len; j++)
                d.community += r.text_byte();
        } else if (c == 3) {
            d.community = "public";
        }
        in.dests.push_back(d);
    }
    size_t count = r.u8() % 31;
    for (size_t i = 0; i < count; i++) {
        TrapBinding b{};
        uint8_t t = r.u8();
        b.vbtype = t == 8 ? VB_COUNTER64 : FORWARDED[t % 8];
        in.binding_bad = in.binding_bad || t == 8;
        b.name = add(in.trap, r.identifier(&in.binding_bad));
        std::vector<uint8_t> &value = in.values.emplace_back();
        switch (b.vbtype) {
        case VB_OCTET_STRING:
        case VB_OPAQUE: {
            size_t len = r.u8();
            for (size_t j = 0; j < len; j++)
                value.push_back(r.u8());
        } break;
        case VB_IPADDRESS:
            for (int j = 0; j < 4; j++)
                value.push_back(r.u8());
            break;
        case VB_OID:
            b.oid = add(in.trap, r.identifier(&in.binding_bad));
            break;
        default:
            b.number = r.u32();
        }
        b.bytes = value.data();
        b.bytes_len = static_cast<uint32_t>(value.size());
        in.trap.bindings.push_back(b);
    }
    return in;
}

// One BER element from `p` (moved past it): its tag and contents; false
// when it does not fit before `end`.
bool ber_take(const uint8_t *&p, const uint8_t *end, uint8_t *tag, const uint8_t **body,
              size_t *len)
{
    if (end - p < 2)
        return false;
    *tag = p[0];
    size_t n = p[1];
    p += 2;
    if (n & 0x80) {
        size_t octets = n & 0x7f;
        if (octets == 0 || octets > 3 || static_cast<size_t>(end - p) < octets)
            return false;
        n = 0;
        for (size_t i = 0; i < octets; i++)
            n = n << 8 | *p++;
    }
    if (static_cast<size_t>(end - p) < n)
        return false;
    *body = p;
    *len = n;
    p += n;
    return true;
}

// Checks one datagram as an SNMPv1 Trap message of `in`; its community.
std::string check_message(const Input &in, const uint8_t *data, size_t size)
{
    const uint8_t *p = data;
    const uint8_t *end = data + size;
    uint8_t tag;
    const uint8_t *body;
    size_t len;
    if (!ber_take(p, end, &tag, &body, &len) || tag != 0x30 || p != end)
        fuzz_fail("a datagram that is not one BER SEQUENCE");
    p = body;
    if (!ber_take(p, end, &tag, &body, &len) || tag != 0x02 || len != 1 || body[0] != 0)
        fuzz_fail("a message whose version is not SNMPv1");
    if (!ber_take(p, end, &tag, &body, &len) || tag != 0x04)
        fuzz_fail("a message without a community");
    std::string community(reinterpret_cast<const char *>(body), len);
    if (!ber_take(p, end, &tag, &body, &len) || tag != 0xa4 || p != end)
        fuzz_fail("a message whose rest is not one Trap-PDU");
    p = body;
    // enterprise, agent-addr, generic-trap, specific-trap, time-stamp,
    // variable-bindings
    static const uint8_t fields[] = {0x06, 0x40, 0x02, 0x02, 0x43, 0x30};
    for (uint8_t want : fields) {
        if (!ber_take(p, end, &tag, &body, &len) || tag != want)
            fuzz_fail("a Trap-PDU whose fields are not those of RFC 1157");
        if (tag == 0x40 && (len != 4 || memcmp(body, &in.agent, 4) != 0))
            fuzz_fail("an agent-addr that is not the host's");
        if (tag == 0x43) {
            uint64_t time = 0;
            for (size_t i = 0; i < len; i++)
                time = time << 8 | body[i];
            if (len > 5 || time != in.trap.timestamp)
                fuzz_fail("a time-stamp that is not the trap's");
        }
    }
    if (p != end)
        fuzz_fail("bytes after the variable bindings");
    size_t bindings = 0;
    for (p = body, end = body + len; p != end; bindings++) {
        if (!ber_take(p, end, &tag, &body, &len) || tag != 0x30)
            fuzz_fail("a variable binding that is no SEQUENCE");
    }
    if (bindings != in.trap.bindings.size())
        fuzz_fail("not the bindings given, all of them");
    return community;
}

// Every datagram waiting at the sinks: where it arrived and its community.
std::vector<std::pair<std::string, std::string>> sink_messages(const Input &in)
{
    static std::vector<uint8_t> buf(70000);
    std::vector<std::pair<std::string, std::string>> got;
    for (int fd : {sink4, sink6}) {
        for (;;) {
            iovec iov{buf.data(), buf.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof(control);
            ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
            if (n < 0)
                break;
            if (m.msg_flags & MSG_TRUNC)
                fuzz_fail("a datagram larger than any SNMP message sent");
            std::string key = "::1";
            if (fd == sink4) {
                cmsghdr *c = CMSG_FIRSTHDR(&m);
                if (c == nullptr || c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
                    fuzz_fail("no destination address with a datagram");
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof(info));
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &info.ipi_addr, text, sizeof(text));
                key = text;
            }
            got.emplace_back(key, check_message(in, buf.data(), static_cast<size_t>(n)));
        }
    }
    std::sort(got.begin(), got.end());
    return got;
}

int sink_open(int family, const sockaddr *address, socklen_t len)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 ||
        (family == AF_INET && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) ||
        bind(fd, address, len) != 0)
        fuzz_fail("trap sinks on port 162 of 127.0.0.0/8 and ::1");
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_require_sandbox("trap_send_fuzz");
    if (fuzz_merge_outer(*argc, *argv))
        return 0;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(TRAP_PORT);
    sink4 = sink_open(AF_INET, reinterpret_cast<sockaddr *>(&any), sizeof(any));
    sockaddr_in6 loop{};
    loop.sin6_family = AF_INET6;
    loop.sin6_port = htons(TRAP_PORT);
    loop.sin6_addr = in6addr_loopback;
    sink6 = sink_open(AF_INET6, reinterpret_cast<sockaddr *>(&loop), sizeof(loop));
    host_snmp_enabled = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    bool debug = false;
    Input in = read_input(r, &debug);
    snprintf(host_ipaddress, sizeof(host_ipaddress), "%s", in.host.c_str());
    trap_dest_addresses.clear();
    trap_dest_communities.clear();
    for (const Dest &d : in.dests) {
        trap_dest_addresses.push_back(d.address);
        trap_dest_communities.push_back(d.community);
    }
    int fds = fuzz_lowest_free_fd();
    FuzzGuard guard;
    proxy_debug_on = debug;
    int rc = send_trap_to_dests(in.trap);
    proxy_debug_on = false;
    if (rc != 1)
        fuzz_fail("send_trap_to_dests did not answer 1");
    if (fuzz_lowest_free_fd() != fds)
        fuzz_fail("a descriptor was left open");
    if (fuzz_log_count(LOG_INFO, "nuvrev: Sending trap [") != in.dests.size())
        fuzz_fail("not one \"Sending trap\" line per destination");
    size_t refused = fuzz_log_count(LOG_ERR, "send_trap_to_dests(): trap [");
    bool bad = in.binding_bad || in.enterprise_bad;
    if (refused != (in.oid_ok && bad ? 1 : 0))
        fuzz_fail("a trap that cannot be encoded not named once, or one named that can");
    bool sendable = in.oid_ok && !bad;
    std::vector<std::pair<std::string, std::string>> want;
    for (const Dest &d : in.dests) {
        std::string error = "send_trap_to_dest(): trap [" + in.trap_oid + "] to dest [" +
                            d.address + "] not sent: ";
        size_t errors = fuzz_log_count(LOG_ERR, error.c_str());
        bool unknown = fuzz_log_count(LOG_ERR, (error + "no such host or address").c_str()) != 0;
        if (d.key.empty() != unknown || (d.key.empty() && errors == 0))
            fuzz_fail("an address that is none without its error line, or one named none");
        if (sendable && errors == 0)
            want.emplace_back(d.key, d.community);
    }
    std::sort(want.begin(), want.end());
    if (sink_messages(in) != want)
        fuzz_fail("the datagrams are not one per destination with its community");
    return 0;
}
