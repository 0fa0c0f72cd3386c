/*
 * Builds the log and shutdown packets, sends them through the channel layer and checks the host's
 * replies. Both builders start from request() and then write their own fields, so an override can
 * make a packet contradict its real length. A shutdown order that was sent leaves its seqno in
 * g_channels for the reply handler to compare with; log replies are checked for form only. What
 * does not match ends up in the result's note.
 */
#include "tools/bmcsim/requests.h"

#include "tools/bmcsim/channels.h"
#include "tools/bmcsim/packet.h"
#include "utils/byte_order.h"

#include <algorithm>

namespace
{

// A request of `size` bytes; a given seqno leaves the channel's counter
// alone.
std::vector<uint8_t> request(int n, uint16_t cmdno, size_t size, long pktsize, long seqno)
{
    std::vector<uint8_t> p(size, 0);
    // An override is cut to 16 bits: 65537 goes out as 1.
    put_le16(&p[PKT_OFF_PKTSIZE], static_cast<uint16_t>(pktsize >= 0 ? pktsize : size));
    put_le16(&p[PKT_OFF_SEQNO], seqno >= 0 ? static_cast<uint16_t>(seqno) : channel_next_seqno(n));
    put_le16(&p[PKT_OFF_CMDNO], cmdno);
    put_le16(&p[PKT_OFF_SVC], PKT_SVC_PROXY);
    return p;
}

std::string send_packet(int n, const std::vector<uint8_t> &p)
{
    // The limit applies to the real length, not to the pktsize field, which may be spoilt. A log
    // text of 4080 bytes just fits (16 + 4080 = 4096).
    if (p.size() > PKT_MAX_SIZE)
        return "the packet would be " + std::to_string(p.size()) + " bytes, more than 4096";
    std::string err;
    return channel_send(n, p.data(), p.size(), "", err) == 0 ? "" : err;
}

void add_note(std::string &note, const std::string &more)
{
    if (!note.empty())
        note += "; ";
    note += more;
}

void check_size(const uint8_t *req, size_t len, size_t want, std::string &note)
{
    uint16_t pktsize = get_le16(req + PKT_OFF_PKTSIZE);
    if (len != want || pktsize != want)
        add_note(note, "reply with pktsize " + std::to_string(pktsize) + " and length " +
                           std::to_string(len) + ", expected " + std::to_string(want));
}

} // namespace

std::vector<uint8_t> requests_log_packet(int n, const LogRequest &r)
{
    std::vector<uint8_t> p = request(n, CMD_LOG, LOG_OFF_TEXT + r.text.size(), r.pktsize, r.seqno);
    long length = r.length >= 0 ? r.length : static_cast<long>(r.text.size());
    put_le16(&p[LOG_OFF_LENGTH], static_cast<uint16_t>(length));
    std::copy(r.text.begin(), r.text.end(), p.begin() + LOG_OFF_TEXT);
    return p;
}

std::vector<uint8_t> requests_shutdown_packet(int n, const ShutdownRequest &r)
{
    // A five-letter reason gives 16 + 5 + 1 = 22 bytes. The terminating zero is never copied: it
    // is the last byte of the zero-filled packet.
    size_t size = SHUTDOWN_OFF_REASON + r.reason.size() + (r.terminated ? 1 : 0);
    std::vector<uint8_t> p = request(n, CMD_SHUTDOWN, size, r.pktsize, r.seqno);
    put_le32(&p[SHUTDOWN_OFF_ACTION], r.action);
    put_le32(&p[SHUTDOWN_OFF_DELAY], static_cast<uint32_t>(r.delay));
    std::copy(r.reason.begin(), r.reason.end(), p.begin() + SHUTDOWN_OFF_REASON);
    return p;
}

std::string requests_send_log(int n, const LogRequest &r)
{
    return send_packet(n, requests_log_packet(n, r));
}

std::string requests_send_shutdown(int n, const ShutdownRequest &r)
{
    std::vector<uint8_t> p = requests_shutdown_packet(n, r);
    std::string err = send_packet(n, p);
    if (err.empty()) {
        // Read back from the packet, so that an overridden seqno is the one the reply is checked
        // against. A failed send leaves the previous order's record in place.
        g_channels[n].shutdown_seqno = get_le16(&p[PKT_OFF_SEQNO]);
        g_channels[n].shutdown_sent = true;
    }
    return err;
}

void requests_log_reply(int, const uint8_t *req, size_t len, DispatchResult &out)
{
    check_size(req, len, LOG_REPLY_SIZE, out.note);
    // The length test comes first, as a shorter reply has no bytes 8..15 to read.
    if (len >= LOG_REPLY_SIZE && (get_le32(req + 8) != 0 || get_le32(req + 12) != 0))
        add_note(out.note, "bytes 8..15 are not 0");
}

void requests_shutdown_reply(int channel, const uint8_t *req, size_t len, DispatchResult &out)
{
    check_size(req, len, SHUTDOWN_REPLY_SIZE, out.note);
    if (len >= SHUTDOWN_REPLY_SIZE && get_le32(req + PKT_OFF_ERRCODE) != 0)
        add_note(out.note, "errcode " + std::to_string(get_le32(req + PKT_OFF_ERRCODE)));
    const Channel &c = g_channels[channel];
    // The cast makes the sum wrap like the 16-bit field: after 65535 the reply should carry 0.
    uint16_t want = static_cast<uint16_t>(c.shutdown_seqno + 1);
    uint16_t got = get_le16(req + PKT_OFF_SEQNO);
    if (!c.shutdown_sent)
        add_note(out.note, "no shutdown order was sent on this channel");
    else if (got != want)
        add_note(out.note, "seqno " + std::to_string(got) + ", expected " + std::to_string(want));
}
