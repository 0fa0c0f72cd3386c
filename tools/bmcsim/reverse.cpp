/*
 * Answers the reverse greeting by settings kept for each operation. reverse_set() writes them to
 * g_reverse, reverse_show() lists them, and reverse_handle() reads them for each request, so a
 * change applies from the next greeting on. The handler also updates the channel's rev_connected
 * flag, and it puts the first answer in the result's reply and the others in more_replies.
 */
#include "tools/bmcsim/reverse.h"

#include "tools/bmcsim/channels.h"
#include "tools/bmcsim/config.h"
#include "tools/bmcsim/packet.h"
#include "utils/byte_order.h"

std::array<ReverseAnswer, 3> g_reverse;

namespace
{

const char *const op_names[] = {"hello", "bye", "connect"};

// The index into g_reverse of an operation name, 3 for "all", -1 unknown.
int op_index(const std::string &name)
{
    for (int i = 0; i < 3; i++) {
        if (name == op_names[i])
            return i;
    }
    return name == "all" ? 3 : -1;
}

void add_note(std::string &note, const std::string &more)
{
    if (!note.empty())
        note += "; ";
    note += more;
}

std::vector<uint8_t> answer(const uint8_t *req, uint16_t seqno, uint32_t errcode, long idx,
                            long more)
{
    std::vector<uint8_t> r = pkt_reply(req, REV_ANSWER_SIZE);
    // pkt_reply() has echoed the request's seqno and svc; both are overwritten, since the seqno
    // may carry an offset and the svc is 13 whatever the request held.
    put_le16(&r[PKT_OFF_SEQNO], seqno);
    put_le16(&r[PKT_OFF_SVC], PKT_SVC_PROXY);
    put_le32(&r[PKT_OFF_ERRCODE], errcode);
    put_le16(&r[REV_OFF_IDX], static_cast<uint16_t>(idx));
    put_le16(&r[REV_OFF_MORE], static_cast<uint16_t>(more));
    return r;
}

} // namespace

std::string reverse_set(const std::vector<std::string> &words)
{
    bool more = !words.empty() && words[0] == "more";
    std::string usage = "usage: " + (words.empty() ? std::string("more") : words[0]) +
                        (more ? " N" : " K") + " [hello|bye|connect|all]";
    if (words.size() < 2 || words.size() > 3)
        return usage;
    long v = 0;
    if (!parse_number(words[1], 0, more ? REV_MAX_MORE : 0xFFFF, v))
        return more ? "more takes 0.." + std::to_string(REV_MAX_MORE)
                    : "seqno-offset takes 0..65535";
    // Index 3 stands for all three operations, and is also what a missing operation word means.
    int op = words.size() == 3 ? op_index(words[2]) : 3;
    if (op < 0)
        return usage;
    for (int i = 0; i < 3; i++) {
        if (op != 3 && op != i)
            continue;
        if (more)
            g_reverse[i].more = v;
        else
            g_reverse[i].seqno_offset = v;
    }
    return "";
}

std::vector<std::string> reverse_show()
{
    std::vector<std::string> lines;
    for (int i = 0; i < 3; i++)
        lines.push_back("more " + std::to_string(g_reverse[i].more) + " " + op_names[i]);
    for (int i = 0; i < 3; i++)
        lines.push_back("seqno-offset " + std::to_string(g_reverse[i].seqno_offset) + " " +
                        op_names[i]);
    return lines;
}

void reverse_handle(int channel, const uint8_t *req, size_t len, DispatchResult &out)
{
    // Checked before any field is read. A longer request is noted below but still answered.
    if (len < REV_REQUEST_SIZE) {
        out.note =
            "reverse hello of " + std::to_string(len) + " bytes, shorter than 16: not answered";
        return;
    }
    uint16_t pktsize = get_le16(req + PKT_OFF_PKTSIZE);
    uint16_t op = get_le16(req + REV_OFF_OPERATION);
    if (len != REV_REQUEST_SIZE || pktsize != REV_REQUEST_SIZE)
        add_note(out.note, "reverse hello with pktsize " + std::to_string(pktsize) +
                               " and length " + std::to_string(len));
    if (get_le16(req + REV_OFF_OPERATION + 2) != 0)
        add_note(out.note, "bytes 10..11 are not 0");
    uint16_t seqno = get_le16(req + PKT_OFF_SEQNO);
    out.answer = true;
    // This must precede the g_reverse lookup: operation 0 or 4 would index outside its three
    // entries. Such a request also leaves rev_connected as it was.
    if (op < REV_HELLO || op > REV_CONNECT) {
        add_note(out.note, "unknown operation " + std::to_string(op) + ": answered with errcode 1");
        out.reply = answer(req, seqno, 1, 0, 0);
        return;
    }
    const ReverseAnswer &how = g_reverse[op - 1];
    // The sum wraps at 16 bits, so offset 65535 acts as -1: request seqno 5 is answered with 4.
    uint16_t answer_seqno = static_cast<uint16_t>(seqno + how.seqno_offset);
    g_channels[channel].rev_connected = op == REV_CONNECT;
    out.reply = answer(req, answer_seqno, 0, 0, how.more);
    // With `more` at 2 the answers carry idx/more 0/2, 1/1 and 2/0, all with the same seqno.
    for (long i = 1; i <= how.more; i++)
        out.more_replies.push_back(answer(req, answer_seqno, 0, i, how.more - i));
}
