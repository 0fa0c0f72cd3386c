#include "tools/bmcsim/dispatch.h"

#include "tools/bmcsim/kcs.h"
#include "tools/bmcsim/packet.h"
#include "tools/bmcsim/settings.h"
#include "tools/bmcsim/status.h"
#include "utils/byte_order.h"

#include <cstdio>

namespace
{

// Every service of the emulator. A new service adds one line here and a
// handler file of its own. Still to come on this table: the forward and
// reverse greetings (0x0093, 0x0193), AgentX data (0x0094, 0x8094), and the
// host's replies to log and shutdown requests (0x8095, 0x8195); until they
// are added such packets are recorded as unknown commands and not answered.
const Service services[] = {
    {CMD_STATUS, SVC_STATUS, "status", status_handle},
    {CMD_KCS, SVC_KCS, "kcs", kcs_handle},
    {CMD_IPV4, SVC_STATUS, "ipv4", settings_ipv4_handle},
    {CMD_IPV6, SVC_STATUS, "ipv6", settings_ipv6_handle},
};

} // namespace

const Service *dispatch_find(uint16_t cmdno, uint16_t svc)
{
    for (const Service &s : services) {
        if (s.cmdno == cmdno && (s.svc < 0 || s.svc == svc))
            return &s;
    }
    return nullptr;
}

void dispatch_packet(int channel, const uint8_t *pkt, size_t len, DispatchResult &out)
{
    out = DispatchResult{};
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
    out.service = s->name;
    s->handle(channel, pkt, len, out);
}
