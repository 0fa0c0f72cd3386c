/*
 * Turns the words of a control request into calls on the emulator's request, notification and
 * reverse modules, and builds the reply lines. The parsing handlers walk the words from left to
 * right with an index and return an error reply at the first word they cannot accept, before
 * anything is sent or queued. The helpers held_channel(), take_number() and targets() fill a reply
 * passed by reference, which the handler returns as it stands. Free text is cut from the raw line
 * with the same index, so the words have to be that line split at blanks.
 */
#include "tools/bmcsim/control_requests.h"

#include "tools/bmcsim/agentx_pdu.h"
#include "tools/bmcsim/channels.h"
#include "tools/bmcsim/config.h"
#include "tools/bmcsim/hex.h"
#include "tools/bmcsim/notify_source.h"
#include "tools/bmcsim/requests.h"
#include "tools/bmcsim/reverse.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace
{

// Upper limit for the count of one notify request, applied to each channel on its own.
constexpr long MAX_BURST = 100000000;

ControlReply fail(const std::string &why)
{
    return {"error: " + why};
}

// Takes the reply lines by value and appends the final "ok"; without an argument that is the whole
// reply.
ControlReply done(ControlReply lines = {})
{
    lines.push_back("ok");
    return lines;
}

// Channel w[i], which must have a holder; -1 with `r` filled.
int held_channel(const std::vector<std::string> &w, size_t i, ControlReply &r)
{
    long n = 0;
    // The range check comes before the holder lookup because n indexes g_channels; the size test
    // covers a request that has no channel word.
    if (i >= w.size() || !parse_number(w[i], 0, BMC_CHANNELS - 1, n)) {
        r = fail("usage: " + w[0] + " CHANNEL (0-15) ...");
        return -1;
    }
    if (g_channels[n].holder_fd < 0) {
        r = fail("channel " + w[i] + " has no holder");
        return -1;
    }
    return static_cast<int>(n);
}

// Reads "NAME VALUE" at w[i] when NAME is `name`; moves i past it.
// Returns false on a bad value (with `r` filled).
bool take_number(const std::vector<std::string> &w, size_t &i, const char *name, long min, long max,
                 long &out, bool &taken, ControlReply &r)
{
    // True with `taken` unset means that some other word stands here, so the caller can try the
    // next name at the same i. On false, i has not moved.
    taken = false;
    if (i >= w.size() || w[i] != name)
        return true;
    if (i + 1 >= w.size() || !parse_number(w[i + 1], min, max, out)) {
        r = fail(std::string(name) + " takes " + std::to_string(min) + ".." + std::to_string(max));
        return false;
    }
    i += 2;
    taken = true;
    return true;
}

// A channel word: "all", or a decimal channel number (one or two digits,
// so that hex digits are not taken for a channel).
bool is_target(const std::string &w)
{
    if (w == "all")
        return true;
    if (w.empty() || w.size() > 2)
        return false;
    for (char c : w) {
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    // 15 passes and 99 does not: "notify 99 ..." leaves 99 to be read as PDU bytes, while "notify
    // 12 ..." addresses channel 12. The limit of two digits also keeps atoi() within range.
    return atoi(w.c_str()) < BMC_CHANNELS;
}

// The channels named by w[i] (a target word) or all connected reverse
// channels; fills `r` and returns false when there is none.
bool targets(const std::vector<std::string> &w, size_t &i, std::vector<int> &out, ControlReply &r)
{
    // A number selects that one channel, which needs a holder; the list of connected reverse
    // channels is not consulted for it.
    if (i < w.size() && is_target(w[i]) && w[i] != "all") {
        int n = held_channel(w, i, r);
        if (n < 0)
            return false;
        out = {n};
        i++;
        return true;
    }
    // Both "all" and a missing target word end up here. Only "all" is stepped over, so that any
    // other word stays for the caller to parse.
    if (i < w.size() && w[i] == "all")
        i++;
    out = notify_channels();
    if (out.empty()) {
        r = fail("no connected reverse channel");
        return false;
    }
    return true;
}

std::string channel_list(const std::vector<int> &chans)
{
    std::string s;
    for (int n : chans)
        s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
}

} // namespace

std::string control_rest(const std::string &line, size_t words)
{
    size_t p = 0;
    // The cast is needed because isspace() is undefined for negative char values, which bytes
    // above 127 can be.
    auto blank = [&](size_t at) { return isspace(static_cast<unsigned char>(line[at])) != 0; };
    // Each round skips blanks and then one word. With "log 3  a b" and 2 words, p ends up at "a
    // b". When the line has fewer words, p stops at its end and the result is empty.
    for (size_t k = 0; k < words; k++) {
        while (p < line.size() && blank(p))
            p++;
        while (p < line.size() && !blank(p))
            p++;
    }
    while (p < line.size() && blank(p))
        p++;
    return line.substr(p);
}

ControlReply control_log(const std::vector<std::string> &w, const std::string &line)
{
    ControlReply r;
    int n = held_channel(w, 1, r);
    if (n < 0)
        return r;
    LogRequest req;
    bool hex = false;
    size_t i = 2;
    for (;;) {
        bool taken = false;
        // The options may come in any order, one per round; the `taken` tests end the chain once a
        // pair was read. For "log 3 len 10 seqno 5 hi", i goes from 2 to 4 to 6 and the text
        // starts at "hi".
        if (!take_number(w, i, "len", 0, 0xFFFF, req.length, taken, r) ||
            (!taken && !take_number(w, i, "pktsize", 0, 0xFFFF, req.pktsize, taken, r)) ||
            (!taken && !take_number(w, i, "seqno", 0, 0xFFFF, req.seqno, taken, r)))
            return r;
        if (taken)
            continue;
        if (i < w.size() && w[i] == "hex") {
            hex = true;
            i++;
            continue;
        }
        // "--" ends the options, so that a text may itself begin with a word such as "len" or
        // "hex".
        if (i < w.size() && w[i] == "--")
            i++;
        break;
    }
    // i counts all words before the text, the request name and the channel included.
    req.text = control_rest(line, i);
    if (hex) {
        std::vector<uint8_t> bytes;
        if (!hex_decode(req.text, bytes))
            return fail("bad hex text");
        // The decoded bytes replace the hex digits; assigning by range keeps zero bytes in the
        // text.
        req.text.assign(bytes.begin(), bytes.end());
    }
    std::string err = requests_send_log(n, req);
    return err.empty() ? done() : fail(err);
}

ControlReply control_shutdown(const std::vector<std::string> &w, const std::string &line)
{
    ControlReply r;
    int n = held_channel(w, 1, r);
    if (n < 0)
        return r;
    ShutdownRequest req;
    size_t i = 2;
    for (;;) {
        bool taken = false;
        if (!take_number(w, i, "seqno", 0, 0xFFFF, req.seqno, taken, r) ||
            (!taken && !take_number(w, i, "pktsize", 0, 0xFFFF, req.pktsize, taken, r)))
            return r;
        if (taken)
            continue;
        if (i < w.size() && w[i] == "noterm") {
            req.terminated = false;
            i++;
            continue;
        }
        break;
    }
    long action = 0;
    long delay = 0;
    // The limits are those of the unsigned and signed 32-bit fields, so the casts below lose
    // nothing.
    if (i + 1 >= w.size() || !parse_number(w[i], 0, 0xFFFFFFFFL, action) ||
        !parse_number(w[i + 1], INT32_MIN, INT32_MAX, delay))
        return fail("usage: shutdown CHANNEL [seqno S] [pktsize P] [noterm] ACTION DELAY [REASON]");
    req.action = static_cast<uint32_t>(action);
    req.delay = static_cast<int32_t>(delay);
    // Two more words are skipped for ACTION and DELAY; the reason is empty when nothing follows
    // them.
    req.reason = control_rest(line, i + 2);
    std::string err = requests_send_shutdown(n, req);
    return err.empty() ? done() : fail(err);
}

ControlReply control_notify(const std::vector<std::string> &w, const std::string &)
{
    // Tested before targets(), so that stopping does not depend on a connected reverse channel.
    if (w.size() == 2 && w[1] == "stop")
        return done({"stopped " + std::to_string(notify_cancel())});
    ControlReply r;
    std::vector<int> chans;
    size_t i = 1;
    if (!targets(w, i, chans, r))
        return r;
    std::string hex;
    // The hex may be spread over several words: "all 01 0c 00" gives "010c00". The first option
    // word ends it.
    while (i < w.size() && w[i] != "count" && w[i] != "rate" && w[i] != "quiet")
        hex += w[i++];
    std::vector<uint8_t> pdu;
    if (hex.empty() || !hex_decode(hex, pdu) || pdu.empty())
        return fail("usage: notify [CHANNEL|all] HEX [count K] [rate R] [quiet] | notify stop");
    if (pdu.size() > AGENTX_MAX_PDU)
        return fail("a PDU of more than 4080 bytes does not fit into a packet");
    long count = 1;
    double rate = 0;
    bool quiet = false;
    while (i < w.size()) {
        bool taken = false;
        if (!take_number(w, i, "count", 1, MAX_BURST, count, taken, r))
            return r;
        if (taken)
            continue;
        if (w[i] == "quiet") {
            quiet = true;
            i++;
        } else if (w[i] == "rate" && i + 1 < w.size()) {
            char *end = nullptr;
            rate = strtod(w[i + 1].c_str(), &end);
            // The whole word has to be a number. Writing the comparison as !(rate > 0) also
            // rejects NaN, which would pass a test for rate <= 0.
            if (*end != '\0' || !(rate > 0) || !std::isfinite(rate))
                return fail("rate takes a number of sends per second above 0");
            i += 2;
        } else {
            return fail("unexpected word: " + w[i]);
        }
    }
    // Every channel gets the full count: "count 5" with channels 1 and 3 queues 5 on each, and the
    // reply says "queued 5 on channel 1,3".
    for (int n : chans)
        notify_queue(n, pdu, count, rate, quiet, "notify");
    return done({"queued " + std::to_string(count) + " on channel " + channel_list(chans)});
}

ControlReply control_reset(const std::vector<std::string> &w, const std::string &)
{
    ControlReply r;
    std::vector<int> chans;
    size_t i = 1;
    if (!targets(w, i, chans, r))
        return r;
    // A word that targets() did not take is still at i, so "reset 16" ends here instead of
    // resetting all channels.
    if (i != w.size())
        return fail("usage: reset [CHANNEL|all]");
    std::vector<uint8_t> pdu = notify_reset_pdu();
    for (int n : chans)
        notify_queue(n, pdu, 1, 0, false, "reset");
    return done({"queued reset on channel " + channel_list(chans)});
}

ControlReply control_reverse(const std::vector<std::string> &w, const std::string &)
{
    std::string err = reverse_set(w);
    return err.empty() ? done() : fail(err);
}
