/*
 * Answers a forward greeting and keeps the channel's greeted flag and its bridge in step with it.
 * Odd sizes or mode words are put in the note but still answered; only a request too short to hold
 * its fields is not.
 */
#include "tools/bmcsim/hello.h"

#include "tools/bmcsim/agentx_bridge.h"
#include "tools/bmcsim/channels.h"
#include "tools/bmcsim/packet.h"
#include "utils/byte_order.h"

namespace
{

void add_note(std::string &note, const std::string &more)
{
    if (!note.empty())
        note += "; ";
    note += more;
}

} // namespace

void hello_fwd_handle(int channel, const uint8_t *req, size_t len, DispatchResult &out)
{
    // Returns before `answer` is set, as the operation and mode words could not be read.
    if (len < HELLO_FWD_SIZE) {
        out.note =
            "forward hello of " + std::to_string(len) + " bytes, shorter than 12: not answered";
        return;
    }
    uint16_t pktsize = get_le16(req + PKT_OFF_PKTSIZE);
    uint16_t op = get_le16(req + HELLO_OFF_OPERATION);
    uint16_t mode = get_le16(req + HELLO_OFF_MODE);
    if (len != HELLO_FWD_SIZE || pktsize != HELLO_FWD_SIZE)
        add_note(out.note, "forward hello with pktsize " + std::to_string(pktsize) +
                               " and length " + std::to_string(len));
    if (mode != HELLO_FWD_MODE)
        add_note(out.note, "mode word " + std::to_string(mode));
    // Built before the switch because an unknown operation writes its errcode into it. Such an
    // operation leaves the greeted flag and the bridge alone.
    out.reply = pkt_reply(req, HELLO_FWD_SIZE);
    put_le16(&out.reply[PKT_OFF_SVC], PKT_SVC_PROXY);
    out.answer = true;
    switch (op) {
    case HELLO_FWD_HELLO:
        g_channels[channel].greeted = true;
        bridge_open(channel);
        break;
    case HELLO_FWD_BYE:
        g_channels[channel].greeted = false;
        bridge_close(channel, "bye");
        break;
    default:
        add_note(out.note, "unknown operation " + std::to_string(op) + ": answered with errcode 1");
        put_le32(&out.reply[PKT_OFF_ERRCODE], HELLO_ERR_UNKNOWN_OPERATION);
        break;
    }
}
