#include "tools/bmcsim/faults.h"

#include "tools/bmcsim/config.h"
#include "tools/bmcsim/hex.h"
#include "tools/bmcsim/packet.h"
#include "utils/byte_order.h"

#include <cstdio>

std::vector<Fault> g_faults;

namespace
{

struct KindName {
    FaultKind kind;
    const char *name;
    // Used when the fault has no argument of its own. For seqno it has no effect, since
    // fault_use() then counts up from the right number.
    long default_arg;
    // 0 marks a kind that takes no argument; fault_parse() refuses a number after it.
    long max_arg;
};

const KindName kinds[] = {
    {FAULT_DROP, "drop", 0, 0},
    {FAULT_SEQNO, "seqno", 0, 0xFFFF},
    {FAULT_ERRCODE, "errcode", 1, 0xFFFFFFFFL},
    {FAULT_CCODE, "ccode", 0xFF, 0xFF},
    {FAULT_SHORT, "short", 8, 4096},
    {FAULT_DELAY, "delay", 1000, 600000},
    {FAULT_HANGUP, "hangup", 0, 0},
    {FAULT_INJECT, "inject", 0, 0},
};

const KindName *kind_by_name(const std::string &name)
{
    for (const KindName &k : kinds) {
        if (name == k.name)
            return &k;
    }
    return nullptr;
}

const KindName &kind_info(FaultKind kind)
{
    for (const KindName &k : kinds) {
        if (k.kind == kind)
            return k;
    }
    // A reference must refer to something, so a kind outside the table falls back to the first
    // entry, "drop".
    return kinds[0];
}

long fault_arg(const Fault &f)
{
    return f.has_arg ? f.arg : kind_info(f.kind).default_arg;
}

bool fault_matches(const Fault &f, int channel, uint16_t cmdno, int op)
{
    // A negative value in the fault matches everything. A request without an operation comes with
    // -1, so a fault limited to an operation does not match it.
    return (f.channel < 0 || f.channel == channel) && (f.cmdno < 0 || f.cmdno == cmdno) &&
           (f.op < 0 || f.op == op);
}

void fault_use(const Fault &f, std::vector<uint8_t> &reply, FaultOutcome &out)
{
    long arg = fault_arg(f);
    switch (f.kind) {
    case FAULT_DROP:
        out.drop = true;
        break;
    case FAULT_SEQNO:
        if (reply.size() >= PKT_OFF_SEQNO + 2) {
            uint16_t right = get_le16(&reply[PKT_OFF_SEQNO]);
            put_le16(&reply[PKT_OFF_SEQNO],
                     f.has_arg ? static_cast<uint16_t>(arg) : static_cast<uint16_t>(right + 1));
        }
        break;
    case FAULT_ERRCODE:
        if (reply.size() >= PKT_OFF_ERRCODE + 4)
            put_le32(&reply[PKT_OFF_ERRCODE], static_cast<uint32_t>(arg));
        break;
    case FAULT_CCODE:
        if (reply.size() > 10)
            reply[10] = static_cast<uint8_t>(arg);
        break;
    case FAULT_SHORT:
        if (reply.size() > static_cast<size_t>(arg))
            reply.resize(static_cast<size_t>(arg));
        break;
    case FAULT_DELAY:
        out.delay_ms += arg;
        break;
    case FAULT_HANGUP:
        out.hangup = true;
        break;
    case FAULT_INJECT:
        out.ahead.push_back(f.packet);
        break;
    }
    if (!out.applied.empty())
        out.applied += ", ";
    out.applied += kind_info(f.kind).name;
    if (f.kind == FAULT_INJECT)
        out.applied += " " + std::to_string(f.packet.size()) + " bytes";
    else if (f.kind != FAULT_DROP && f.kind != FAULT_HANGUP && (f.has_arg || f.kind != FAULT_SEQNO))
        out.applied += " " + std::to_string(arg);
}

} // namespace

std::string fault_parse(const std::vector<std::string> &words, Fault &f)
{
    f = Fault{};
    if (words.size() < 2)
        return "usage: fault CHANNEL|all KIND [ARG] [once] [cmd CMDNO] [op OP]";
    long n = 0;
    if (words[0] == "all")
        f.channel = -1;
    else if (parse_number(words[0], 0, BMC_CHANNELS - 1, n))
        f.channel = static_cast<int>(n);
    else
        return "bad channel: " + words[0];
    const KindName *k = kind_by_name(words[1]);
    if (!k)
        return "unknown fault kind: " + words[1];
    f.kind = k->kind;
    for (size_t i = 2; i < words.size(); i++) {
        const std::string &w = words[i];
        if (w == "once") {
            f.once = true;
        } else if (w == "cmd" && i + 1 < words.size()) {
            if (!parse_number(words[i + 1], 0, 0xFFFF, n))
                return "bad command number: " + words[i + 1];
            f.cmdno = static_cast<int>(n);
            i++;
        } else if (w == "op" && i + 1 < words.size()) {
            if (!parse_number(words[i + 1], 0, 0xFFFF, n))
                return "bad operation: " + words[i + 1];
            f.op = static_cast<int>(n);
            i++;
        } else if (!f.has_arg && k->max_arg > 0 && parse_number(w, 0, k->max_arg, n)) {
            f.has_arg = true;
            f.arg = n;
        } else if (!f.has_arg && f.kind == FAULT_INJECT && hex_decode(w, f.packet)) {
            if (f.packet.size() > PKT_MAX_SIZE)
                return "a packet holds at most 4096 bytes";
            f.has_arg = true;
        } else {
            return "unexpected word for fault " + words[1] + ": " + w;
        }
    }
    if (f.kind == FAULT_INJECT && !f.has_arg)
        return "fault inject needs the packet in hex";
    return "";
}

std::string fault_describe(const Fault &f)
{
    std::string s = f.channel < 0 ? "all" : std::to_string(f.channel);
    s += " ";
    s += kind_info(f.kind).name;
    if (f.kind == FAULT_INJECT)
        s += " " + hex_encode(f.packet.data(), f.packet.size());
    else if (f.has_arg)
        s += " " + std::to_string(f.arg);
    if (f.once)
        s += " once";
    if (f.cmdno >= 0) {
        char buf[32];
        snprintf(buf, sizeof(buf), " cmd 0x%04x", f.cmdno);
        s += buf;
    }
    if (f.op >= 0)
        s += " op " + std::to_string(f.op);
    return s;
}

int faults_clear(int channel)
{
    int removed = 0;
    for (auto it = g_faults.begin(); it != g_faults.end();) {
        // Clearing one channel leaves the faults set for "all" in place, as their channel is -1.
        if (channel < 0 || it->channel == channel) {
            it = g_faults.erase(it);
            removed++;
        } else {
            ++it;
        }
    }
    return removed;
}

void faults_apply(int channel, uint16_t req_cmdno, int req_op, std::vector<uint8_t> &reply,
                  FaultOutcome &out)
{
    out = FaultOutcome{};
    // Changes to the bytes come before the cut, so a short answer is cut
    // from the changed one.
    for (int pass = 0; pass < 2; pass++) {
        for (auto it = g_faults.begin(); it != g_faults.end();) {
            bool cut = it->kind == FAULT_SHORT;
            // The first pass takes all kinds but short, the second only short. With "short 8" set
            // before "errcode 1", cutting at once would leave no room for the errcode at 8..11.
            if ((pass == 1) != cut || !fault_matches(*it, channel, req_cmdno, req_op)) {
                ++it;
                continue;
            }
            fault_use(*it, reply, out);
            // The fault must be used before it is erased, since erasing ends the life of what `it`
            // points to.
            if (it->once)
                it = g_faults.erase(it);
            else
                ++it;
        }
    }
}
