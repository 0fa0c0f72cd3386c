// libFuzzer target: the trap decoder (trap_decode) and the re-sending of a
// decoded notification (send_trap_to_host) to a real trap sink on the
// loopback (127.0.0.1, port 162, inside the sandbox's network).
//
// Input: byte 0 turns the debug lines on (bit 0; their renderings of the
// values are decoding too); the rest is the AgentX PDU. The target runs
// inside the sandbox runner only (it sends datagrams).
//
// Checked: the walk keeps inside the PDU (the sanitizers); each binding took
// at least its fixed eight bytes; every identifier lies among the trap's
// sub-identifiers, its text within OID_TEXT_MAX characters; every string
// value is bytes of the PDU (none made up) and an IpAddress is four of them
// or 0.0.0.0; only the forwarded types come out; the re-sending sends at
// most one SNMP message; no descriptor is left open. Against the path of
// before (trap_text_path.h), which wrote every identifier as text and
// scanned it back: the same reset mark, the same trap OID, and the same
// datagram byte for byte, or none where that path's trap carried an
// identifier with no BER encoding (refused now).
#include "nuvrev/trap_decode.h"
#include "nuvrev/trap_host.h"
#include "nuvrev/trap_send.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/trap_text_path.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace
{

int sink = -1;

// The datagrams waiting at the sink.
std::vector<std::vector<uint8_t>> sink_messages()
{
    static std::vector<uint8_t> buf(70000);
    std::vector<std::vector<uint8_t>> got;
    for (;;) {
        ssize_t n = recv(sink, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            return got;
        if (n < 2 || buf[0] != 0x30)
            fuzz_fail("a datagram that is no SNMP message");
        got.emplace_back(buf.begin(), buf.begin() + n);
    }
}

// The datagram that the text path (trap_text_path.h) made of the PDU, empty
// when it sent none.
std::vector<uint8_t> text_path_message(const TextTrap &trap)
{
    TrapPdu pdu = text_path_pdu(trap);
    if (!pdu)
        return {};
    return trap_message_build(pdu.get(), "public").bytes;
}

void check_oid(const DecodedTrap &trap, OidSpan span)
{
    if (span.at > trap.subids.size() || span.len > trap.subids.size() - span.at)
        fuzz_fail("an identifier beyond the trap's sub-identifiers");
    if (trap_oid_text(trap, span).size() > OID_TEXT_MAX)
        fuzz_fail("an identifier whose text is beyond its limit");
}

// The value lies among the PDU's own bytes.
bool in_pdu(const uint8_t *pdu, size_t n, const TrapBinding &b)
{
    return b.bytes_len == 0 ||
           (b.bytes >= pdu && b.bytes_len <= n && b.bytes <= pdu + n - b.bytes_len);
}

void check_trap(const DecodedTrap &trap, const uint8_t *pdu, size_t n)
{
    check_oid(trap, trap.trapOid);
    size_t room = n > AGENTX_HDR_SIZE ? n - AGENTX_HDR_SIZE : 0;
    if (trap.bindings.size() > room / 8)
        fuzz_fail("more bindings than the PDU has room for");
    for (const TrapBinding &b : trap.bindings) {
        check_oid(trap, b.name);
        switch (b.vbtype) {
        case VB_INTEGER:
        case VB_COUNTER32:
        case VB_GAUGE32:
        case VB_TIMETICKS:
            break;
        case VB_OID:
            check_oid(trap, b.oid);
            break;
        case VB_OCTET_STRING:
        case VB_OPAQUE:
            if (!in_pdu(pdu, n, b))
                fuzz_fail("string value that the PDU does not hold");
            break;
        case VB_IPADDRESS:
            if (b.bytes_len != 4 ||
                (!in_pdu(pdu, n, b) &&
                 std::vector<uint8_t>(b.bytes, b.bytes + 4) != std::vector<uint8_t>(4, 0)))
                fuzz_fail("IpAddress that is not four bytes of the PDU");
            break;
        default:
            fuzz_fail("a binding of a type that is not forwarded");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_require_sandbox("trap_decode_fuzz");
    if (fuzz_merge_outer(*argc, *argv))
        return 0;
    sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(162);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
        fuzz_fail("trap sink on 127.0.0.1:162");
    snprintf(host_ipaddress, sizeof(host_ipaddress), "%s", "192.0.2.7");
    host_snmp_enabled = 1;
    trap_dest_addresses.assign(1, "127.0.0.1");
    trap_dest_communities.assign(1, "public");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The PDU in a buffer of its own size, so that any read past it is seen.
    std::vector<uint8_t> pdu(data + 1, data + size);
    int fds = fuzz_lowest_free_fd();
    {
        FuzzGuard guard;
        proxy_debug_on = data[0] & 1;
        DecodedTrap trap;
        trap_decode(pdu.data(), pdu.size(), &trap);
        check_trap(trap, pdu.data(), pdu.size());
        TextTrap before;
        text_path_decode(pdu.data(), pdu.size(), &before);
        std::vector<uint8_t> expected = text_path_message(before);
        int rc = send_trap_to_host(pdu.data(), static_cast<int>(pdu.size()));
        proxy_debug_on = false;
        if (rc != (text_path_reset(before) ? 1 : 0))
            fuzz_fail("send_trap_to_host result differs from the text path's reset mark");
        if (trap_oid_text(trap, trap.trapOid) != before.trapOid)
            fuzz_fail("a trap OID other than the text path's");
        std::vector<std::vector<uint8_t>> sent = sink_messages();
        if (sent.size() > 1)
            fuzz_fail("more than one trap for one destination");
        if (!sent.empty() && sent[0] != expected)
            fuzz_fail("a datagram other than the text path's");
        if (sent.empty() && !expected.empty() && !text_path_has_unencodable(before))
            fuzz_fail("no datagram where the text path sent one");
    }
    if (fuzz_lowest_free_fd() != fds)
        fuzz_fail("a descriptor was left open");
    return 0;
}
