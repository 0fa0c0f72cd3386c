/*
 * Answers the two network settings queries from the current g_config. A query of unexpected size
 * earns a note but still gets the full-size reply.
 */
#include "tools/bmcsim/settings.h"

#include "tools/bmcsim/config.h"
#include "tools/bmcsim/packet.h"
#include "tools/bmcsim/status.h"
#include "utils/byte_order.h"

#include <cstring>

void settings_ipv4_handle(int, const uint8_t *req, size_t len, DispatchResult &out)
{
    out.note = header_only_note(req, len);
    out.reply = pkt_reply(req, IPV4_REPLY_SIZE);
    // Octets are stored in reverse: ipv4[0] goes to offset 35, ipv4[3] to 32.
    for (int i = 0; i < 4; i++)
        out.reply[IPV4_OFF_ADDR + 3 - i] = g_config.ipv4[i];
    out.answer = true;
}

void settings_ipv6_handle(int, const uint8_t *req, size_t len, DispatchResult &out)
{
    out.note = header_only_note(req, len);
    out.reply = pkt_reply(req, IPV6_REPLY_SIZE);
    out.answer = true;
    uint8_t *r = out.reply.data();
    if (g_config.ipv6_errcode != 0) {
        // An answer with an error carries no settings.
        put_le32(r + PKT_OFF_ERRCODE, g_config.ipv6_errcode);
        return;
    }
    uint32_t options = (g_config.ipv6_enabled ? 1u : 0u) | (g_config.ipv4_enabled ? 2u : 0u);
    put_le32(r + IPV6_OFF_OPTIONS, options);
    // Entry k starts at 20 + 20 * k. Entries without an address must be marked, because the
    // zero-filled reply would otherwise give them state 0 instead of 0xFF.
    for (size_t k = 0; k < BMC_IPV6_ENTRIES; k++) {
        uint8_t *e = r + IPV6_OFF_ENTRIES + k * IPV6_ENTRY_SIZE;
        if (k < g_config.ipv6.size()) {
            memcpy(e, g_config.ipv6[k].addr.data(), 16);
            e[IPV6_ENTRY_OFF_STATE] = g_config.ipv6[k].state;
        } else {
            e[IPV6_ENTRY_OFF_STATE] = IPV6_STATE_UNUSED;
        }
    }
}
