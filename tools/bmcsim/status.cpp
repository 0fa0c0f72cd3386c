/*
 * Answers the status query from g_config, and supplies the size check that the network settings
 * handlers share. The check only produces a note, so the reply is built either way.
 */
#include "tools/bmcsim/status.h"

#include "tools/bmcsim/config.h"
#include "tools/bmcsim/packet.h"
#include "utils/byte_order.h"

std::string header_only_note(const uint8_t *req, size_t len)
{
    uint16_t pktsize = get_le16(req + PKT_OFF_PKTSIZE);
    if (pktsize == len && len == PKT_MIN_REQUEST)
        return "";
    return "header-only query with pktsize " + std::to_string(pktsize) + " and length " +
           std::to_string(len);
}

void status_handle(int, const uint8_t *req, size_t len, DispatchResult &out)
{
    out.note = header_only_note(req, len);
    out.reply = pkt_reply(req, STATUS_REPLY_SIZE);
    uint8_t *r = out.reply.data();
    put_le16(r + STATUS_OFF_VERSION, g_config.version);
    put_le32(r + STATUS_OFF_DATE, config_date_word(g_config));
    // Going through int8_t keeps a negative generation as its two's complement byte: -1 becomes
    // 0xFF.
    r[STATUS_OFF_GENERATION] = static_cast<uint8_t>(static_cast<int8_t>(g_config.generation));
    out.answer = true;
}
