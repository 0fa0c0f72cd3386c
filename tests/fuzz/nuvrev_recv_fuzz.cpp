// libFuzzer target: the reverse daemon's receive and dispatch of one BMC
// packet (bmc_recv), with the re-sending of notifications to a real trap
// sink on the loopback (127.0.0.1, port 162, inside the sandbox's network).
//
// Input: byte 0 sets the debug switches (bit 0 debug lines, bit 1 channel
// dump, bit 2 AgentX dump), bit 3 leaves the host without trap destinations,
// and its high four bits are the errno that the driver leaves after the
// read; the rest is the packet that the read returns. The target runs inside
// the sandbox runner only: it sends datagrams, and the BMC's shutdown orders
// reach the start of a shutdown timer (refused here).
//
// Checked against the packet format: a notification is re-sent only when the
// packet fits (pktsize within what was received, agentx_resp_len at most the
// bytes received after the header), carries no error and holds a Notify-PDU; it is
// then handed to the sender once per destination and reaches it as at most
// one SNMP message; the result is 1
// exactly for a re-sent notification whose trap OID marks the BMC's reset;
// log lines and shutdown orders are answered; the channel stays claimed and
// no descriptor is left open.
#include "nuvrev/trap_decode.h"
#include "nuvrev/trap_host.h"
#include "nuvrev/trap_reception.h"
#include "platform/kzo_driver.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "tests/fuzz/fuzz_driver.h"
#include "tests/fuzz/fuzz_requests.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace
{

int sink = -1;
// The log line of each trap sent to a destination.
size_t sending_trap = 0;

// Datagrams that reached the sink; false when one is no SNMP message.
size_t sink_messages(bool *well_formed)
{
    static std::vector<uint8_t> buf(70000);
    size_t count = 0;
    *well_formed = true;
    for (;;) {
        ssize_t n = recv(sink, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            return count;
        count++;
        // Every SNMP message is one BER SEQUENCE.
        if (n < 2 || buf[0] != 0x30)
            *well_formed = false;
    }
}

// The PDU handed on as a notification, if any: agentx_resp_len bytes from
// offset 16 of the packet.
bool expected_notify(const std::vector<uint8_t> &p, int read_errno, std::vector<uint8_t> *pdu)
{
    size_t n = p.size();
    if (n < PKT_MIN_DISPATCH)
        return false;
    uint16_t cmd = packet_cmdno(p.data());
    int error;
    switch (cmd) {
    case SNMP_AGENTX:
    case SNMP_AGENTX_REPLY:
    case SNMP_AGENTX_REV:
        error = static_cast<int>(packet_errcode(p.data()));
        break;
    case HELLO_RESPONSE:
    case HELLO_RESPONSE_REV:
    case TLNK_OVL_LOG:
    case TLNK_SHUTDOWN:
        return false;
    default:
        error = read_errno;
        break;
    }
    uint32_t len = packet_agentx_resp_len(p.data());
    if (packet_pktsize(p.data()) > n || len > std::min<size_t>(n - PKT_HDR_SIZE, AGENTX_MAX_PDU))
        return false;
    if (error != 0 || len == 0)
        return false;
    std::vector<uint8_t> buffer(PKT_MAX_SIZE, 0);
    std::copy(p.begin(), p.end(), buffer.begin());
    pdu->assign(buffer.begin() + PKT_HDR_SIZE, buffer.begin() + PKT_HDR_SIZE + len);
    // The type is byte 1 of the zero-filled trap buffer that the PDU was
    // copied into: 0 for a PDU of one byte.
    return len >= 2 && (*pdu)[1] == AGENTX_NOTIFY_PDU;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_require_sandbox("nuvrev_recv_fuzz");
    if (fuzz_merge_outer(*argc, *argv))
        return 0;
    sending_trap = fuzz_log_watch(LOG_INFO, "nuvrev: Sending trap [");
    sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(162);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
        fuzz_fail("trap sink on 127.0.0.1:162");
    snprintf(host_ipaddress, sizeof(host_ipaddress), "%s", "192.0.2.7");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int read_errno = data[0] >> 4;
    bool destinations = (data[0] & 8) == 0;
    std::vector<uint8_t> packet(data + 1, data + std::min<size_t>(size, KZO_DRIVER_BUFSIZE + 1));
    int fds = fuzz_lowest_free_fd();
    unsigned long spawns = fuzz_refused_spawns;
    {
        FuzzGuard guard;
        host_snmp_enabled = 1;
        trap_dest_addresses.clear();
        trap_dest_communities.clear();
        if (destinations) {
            trap_dest_addresses.emplace_back("127.0.0.1");
            trap_dest_communities.emplace_back("public");
        }
        fuzz_driver_load_packet(packet.data(), packet.size(), read_errno);
        proxy_debug_on = data[0] & 1;
        proxy_channel_dump_on = data[0] & 2;
        proxy_agentx_dump_on = data[0] & 4;
        int channel = kzo_driver_open("fuzz channel");
        int rc = bmc_recv(channel);
        proxy_debug_on = proxy_channel_dump_on = proxy_agentx_dump_on = false;

        std::vector<uint8_t> pdu;
        bool notify = expected_notify(packet, read_errno, &pdu);
        bool reset = false;
        if (notify) {
            DecodedTrap trap;
            trap_decode(pdu.data(), pdu.size(), &trap);
            reset = trap_oid_text(trap, trap.trapOid).find(std::to_string(KZO_RESET_MARK)) !=
                    std::string::npos;
        }
        if (rc != (reset ? 1 : 0))
            fuzz_fail("bmc_recv result differs from the notification's reset mark");
        size_t resent = fuzz_log_watched(sending_trap);
        if (resent != ((notify && destinations) ? 1u : 0u))
            fuzz_fail("a notification must be re-sent once to each destination, nothing else");
        bool well_formed = true;
        size_t sent = sink_messages(&well_formed);
        if (sent > ((notify && destinations) ? 1u : 0u))
            fuzz_fail("more traps sent than notifications received");
        if (!well_formed)
            fuzz_fail("a datagram that is no SNMP message");
        fuzz_check_requests(packet, spawns);
        if (fuzz_driver_open_count() != 1)
            fuzz_fail("the channel must stay claimed");
        fuzz_driver_reset();
    }
    if (fuzz_lowest_free_fd() != fds)
        fuzz_fail("a descriptor was left open");
    return 0;
}
