/*
 * Routes a packet from the host to a handler by looking up its command and service numbers in a
 * constant table. dispatch_packet() clears the result, checks the length, and lets the matching
 * handler fill in the rest; without a match only a note is set.
 */
#include "tools/bmcsim/dispatch.h"

#include "tools/bmcsim/agentx_bridge.h"
#include "tools/bmcsim/hello.h"
#include "tools/bmcsim/kcs.h"
#include "tools/bmcsim/packet.h"
#include "tools/bmcsim/requests.h"
#include "tools/bmcsim/reverse.h"
#include "tools/bmcsim/settings.h"
#include "tools/bmcsim/status.h"
#include "utils/byte_order.h"

#include <cstdio>

namespace
{

// Every service of the emulator. A new service adds one line here and a
// handler file of its own. The proxy services take any svc (the host sends
// 13, which nobody checks).
const Service services[] = {
    {CMD_STATUS, SVC_STATUS, "status", status_handle},
    {CMD_KCS, SVC_KCS, "kcs", kcs_handle},
    {CMD_IPV4, SVC_STATUS, "ipv4", settings_ipv4_handle},
    {CMD_IPV6, SVC_STATUS, "ipv6", settings_ipv6_handle},
    {CMD_SNMP_HELLO, -1, "hello", hello_fwd_handle},
    {CMD_NUV_HELLO, -1, "reverse", reverse_handle},
    {CMD_AGENTX, -1, "agentx", bridge_handle},
    {CMD_AGENTX_REPLY, -1, "agentx", bridge_handle},
    {CMD_LOG_REPLY, -1, "log-reply", requests_log_reply},
    {CMD_SHUTDOWN_REPLY, -1, "shutdown-reply", requests_shutdown_reply},
};

} // namespace

const Service *dispatch_find(uint16_t cmdno, uint16_t svc)
{
    // The first matching row wins, and a negative svc in a row accepts any value from the packet.
    for (const Service &s : services) {
        if (s.cmdno == cmdno && (s.svc < 0 || s.svc == svc))
            return &s;
    }
    return nullptr;
}

void dispatch_packet(int channel, const uint8_t *pkt, size_t len, DispatchResult &out)
{
    // Starts from an empty result, so that no reply or note of an earlier packet remains if the
    // caller reuses `out`.
    out = DispatchResult{};
    // The fields read below lie within this minimum, so the check has to come first.
    if (len < PKT_MIN_REQUEST) {
        out.note = "short packet: " + std::to_string(len) + " bytes";
        return;
    }
    uint16_t cmdno = get_le16(pkt + PKT_OFF_CMDNO);
    uint16_t svc = get_le16(pkt + PKT_OFF_SVC);
    const Service *s = dispatch_find(cmdno, svc);
    if (!s) {
        char buf[80];
        snprintf(buf, sizeof(buf), "unknown command 0x%04x svc %u", cmdno, svc);
        out.note = buf;
        return;
    }
    // Set before the call, so the handler runs with its service name already in the result.
    out.service = s->name;
    s->handle(channel, pkt, len, out);
}
