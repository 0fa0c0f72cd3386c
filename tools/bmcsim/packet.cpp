/*
 * Starts a reply by echoing the request's identifying fields, so that handlers write only what
 * differs from that echo or from zero.
 */
#include "tools/bmcsim/packet.h"

#include "utils/byte_order.h"

std::vector<uint8_t> pkt_reply(const uint8_t *req, size_t size)
{
    std::vector<uint8_t> r(size, 0);
    put_le16(&r[PKT_OFF_PKTSIZE], static_cast<uint16_t>(size));
    put_le16(&r[PKT_OFF_SEQNO], get_le16(req + PKT_OFF_SEQNO));
    // Request 0x0032 is answered as 0x8032.
    put_le16(&r[PKT_OFF_CMDNO], get_le16(req + PKT_OFF_CMDNO) | PKT_REPLY_BIT);
    put_le16(&r[PKT_OFF_SVC], get_le16(req + PKT_OFF_SVC));
    return r;
}
