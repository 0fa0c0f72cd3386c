#include "tests/soak/soak_bmc_log.h"

#include <array>
#include <cstdlib>
#include <unistd.h>

#include "tests/soak/soak.h"
#include "tests/support/hex.h"
#include "tools/json/json_text.h"
#include "utils/byte_order.h"

std::vector<BmcSession> g_sessions;
std::unordered_map<uint32_t, AnswerFate> g_answer_fates;
std::unordered_map<uint32_t, int> g_passed;
std::vector<double> g_refusals;
std::unordered_map<std::string, long> g_applied_faults;

namespace
{

constexpr int CHANNELS = 16;
constexpr long CMD_FWD_HELLO = 0x0093, CMD_FWD_ANSWER = 0x8093;
constexpr long CMD_REV_HELLO = 0x0193, CMD_REV_ANSWER = 0x8193;
constexpr long CMD_AGENTX = 0x0094, CMD_AGENTX_REPLY = 0x8094;
constexpr long CMD_LOG = 0x0095, CMD_LOG_REPLY = 0x8095;
constexpr long CMD_ORDER = 0x0195, CMD_ORDER_REPLY = 0x8195;
constexpr int OP_HELLO = 1, OP_BYE = 2, OP_CONNECT = 3;
// The reset notification's trap OID value 1.3.6.1.4.1.10876.0.6061 as the
// emulator writes it (prefix 4, little-endian): ...10876, 0, 6061.
const std::string RESET_MARK = "7c2a000000000000ad170000";

FileTail events;
std::vector<IdTrace> traces;

// What the host asked last on each channel, which the next answers (or a
// fault line) are for.
struct Asked {
    long cmdno = -1;
    int op = -1;
    int seqno = -1;
    bool from_master = false;
    bool master_request = false; // the master's own request, not an answer
    uint32_t packet_id = 0;
};
std::array<int, CHANNELS> current{};
std::array<Asked, CHANNELS> asked{};
// The last packet line that went out on each channel, which a "lost" line
// that follows is about: a BMC packet of the session, or the master's
// answer with this packetID (0: neither).
struct LastOut {
    bool bmc_packet = false;
    uint32_t master_packet = 0;
    bool master_request = false;
};
std::array<LastOut, CHANNELS> last_out{};
bool started = false;

struct Line {
    double time = 0;
    std::string event, dir, hex, note, fault, state;
    int channel = -1;
    long len = -1, seqno = -1, cmdno = -1, errcode = -1, pdu_type = -1, packet_id = -1;
};

long number(const std::string &v)
{
    return v.empty() ? -1 : strtol(v.c_str(), nullptr, 10);
}

Line parse(const std::string &text)
{
    Line l;
    JsonMembers m;
    json_object_read(text, m);
    for (auto &[k, v] : m) {
        if (k == "time")
            l.time = strtod(v.c_str(), nullptr);
        else if (k == "event")
            l.event = v;
        else if (k == "channel")
            l.channel = static_cast<int>(number(v));
        else if (k == "dir")
            l.dir = v;
        else if (k == "len")
            l.len = number(v);
        else if (k == "seqno")
            l.seqno = number(v);
        else if (k == "cmdno")
            l.cmdno = number(v);
        else if (k == "errcode")
            l.errcode = number(v);
        else if (k == "hex")
            l.hex = std::move(v);
        else if (k == "note")
            l.note = v;
        else if (k == "fault")
            l.fault = v;
        else if (k == "state")
            l.state = v;
        else if (k == "pdu_type")
            l.pdu_type = number(v);
        else if (k == "packet_id")
            l.packet_id = number(v);
    }
    return l;
}

std::string bytes_of(const std::string &hex)
{
    std::vector<uint8_t> b = from_hex(hex);
    return std::string(b.begin(), b.end());
}

int op_of(const std::string &hex)
{
    return hex.size() >= 20 ? get_le16(from_hex(hex.substr(16, 4)).data()) : -1;
}

BmcSession *session_of(int n)
{
    if (n < 0 || n >= CHANNELS || current[n] < 0)
        return nullptr;
    return &g_sessions[current[n]];
}

// A fault spoils an answer of the exchange when it changes its error or
// cuts it; a changed seqno or a delay leaves it an answer.
bool spoils(const std::string &fault)
{
    return fault.find("errcode") != std::string::npos || fault.find("short") != std::string::npos;
}

void count_fault(const std::string &fault)
{
    size_t from = 0;
    while (from < fault.size()) {
        size_t comma = fault.find(", ", from);
        std::string one =
            fault.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        g_applied_faults[one.substr(0, one.find(' '))]++;
        if (comma == std::string::npos)
            break;
        from = comma + 2;
    }
}

void session_begin(const Line &l)
{
    BmcSession s;
    s.channel = l.channel;
    s.start = l.time;
    current[l.channel] = static_cast<int>(g_sessions.size());
    g_sessions.push_back(s);
    asked[l.channel] = Asked{};
}

void session_end(const Line &l, SessionEnd how)
{
    BmcSession *s = session_of(l.channel);
    if (s == nullptr)
        return;
    s->how = how;
    s->end = l.time;
    s->end_note = l.note;
    current[l.channel] = -1;
}

// The most an exchange can wait here: 30 waits of 10 s, divided by 1000 in
// the daemons' fast builds, with room for a slow host.
constexpr double EXCHANGE_MAX_S = 5;

void exchange_begin(BmcSession &s, const Line &l, int op)
{
    PendingExchange &x = s.pending;
    x = PendingExchange{};
    x.waiting = true;
    x.op = op;
    x.since = l.time;
    if (l.cmdno == CMD_FWD_HELLO) {
        x.lo = x.hi = l.seqno;
        x.min_len = 12;
    } else if (op == OP_HELLO) {
        x.lo = l.seqno;
        x.hi = l.seqno + 2;
        x.min_len = 17;
    } else {
        x.lo = 0;
        x.hi = 2;
        x.min_len = 16;
    }
}

// A packet that the waiting exchange reads: it fails the exchange (an error,
// too short), ends it (its seqno fits, and it announces no more answers),
// or uses up one wait.
void exchange_reads(BmcSession &s, const Line &l, long more)
{
    PendingExchange &x = s.pending;
    if (l.len < x.min_len || l.errcode != 0) {
        s.exchange_failed = true;
        x.waiting = false;
    } else if (l.seqno >= x.lo && l.seqno <= x.hi && more == 0) {
        x.waiting = false;
    }
}

bool exchange_waits(BmcSession &s, const Line &l)
{
    if (s.pending.waiting && l.time - s.pending.since > EXCHANGE_MAX_S)
        s.pending.waiting = false;
    return s.pending.waiting;
}

void host_packet(BmcSession &s, const Line &l)
{
    Asked a;
    a.cmdno = l.cmdno;
    a.seqno = static_cast<int>(l.seqno);
    a.op = op_of(l.hex);
    // Whatever the host sends next, its exchange is over, but for the
    // replies to the log lines and orders it carries out while it waits.
    if (l.cmdno != CMD_LOG_REPLY && l.cmdno != CMD_ORDER_REPLY)
        s.pending.waiting = false;
    if ((l.cmdno == CMD_REV_HELLO || l.cmdno == CMD_FWD_HELLO) &&
        (a.op == OP_HELLO || (a.op == OP_CONNECT && l.cmdno == CMD_REV_HELLO)))
        exchange_begin(s, l, a.op);
    if (l.cmdno == CMD_REV_HELLO) {
        s.use = USE_REVERSE;
        if (a.op == OP_HELLO)
            s.hellos++;
        if (a.op == OP_CONNECT)
            s.connect_sent = true;
    } else if (l.cmdno == CMD_FWD_HELLO) {
        s.use = USE_FORWARD;
        if (a.op == OP_HELLO)
            s.hellos++;
    } else if (l.cmdno == CMD_LOG_REPLY) {
        s.log_replies++;
        s.reply_times.push_back(l.time);
    } else if (l.cmdno == CMD_ORDER_REPLY) {
        s.order_replies.push_back(static_cast<int>(l.seqno));
        s.reply_times.push_back(l.time);
    }
    if ((l.cmdno == CMD_REV_HELLO || l.cmdno == CMD_FWD_HELLO) && a.op == OP_BYE && !s.bye) {
        s.bye = true;
        s.bye_at = l.time;
    }
    asked[l.channel] = a;
}

// An answer to the greeting or the connect, as the waiting exchange reads
// it (spoilt by a fault, it fails the exchange).
void control_answer(BmcSession &s, const Line &l)
{
    if (!exchange_waits(s, l))
        return;
    std::vector<uint8_t> b = from_hex(l.hex);
    long more = l.cmdno == CMD_REV_ANSWER && b.size() >= 16 ? get_le16(&b[14]) : 0;
    if (spoils(l.fault))
        s.exchange_failed = true;
    exchange_reads(s, l, more);
}

void bmc_packet(BmcSession &s, const Line &l)
{
    OutPacket p;
    p.seqno = static_cast<int>(l.seqno);
    p.at = l.time;
    std::string bytes = bytes_of(l.hex);
    p.ids = soak_ids_in(bytes);
    if (l.cmdno == CMD_LOG)
        p.kind = OUT_LOG;
    else if (l.cmdno == CMD_ORDER)
        p.kind = OUT_ORDER;
    else if (l.hex.find(RESET_MARK) != std::string::npos)
        p.kind = OUT_RESET;
    // A notification that comes while an exchange waits is read as an
    // answer: with a fitting seqno it ends the exchange, with an errcode it
    // fails it. A log line or an order is no answer: the host carries it
    // out as it comes, and the exchange waits on.
    if (l.cmdno == CMD_AGENTX && exchange_waits(s, l)) {
        p.taken_by_exchange = true;
        exchange_reads(s, l, 0);
    }
    int index = static_cast<int>(s.out.size());
    int session = current[l.channel];
    for (uint32_t id : p.ids)
        bmc_trace(id).outs.emplace_back(session, index);
    s.out.push_back(std::move(p));
}

// The master's answer to a request, or its own request, as it went to the
// host.
void master_answer(BmcSession &s, const Line &l)
{
    if (asked[l.channel].from_master && asked[l.channel].master_request) {
        s.master_requests_spoilt += spoils(l.fault);
        asked[l.channel].from_master = false;
        last_out[l.channel].master_request = true;
        return;
    }
    uint32_t packet = asked[l.channel].from_master ? asked[l.channel].packet_id : 0;
    std::vector<uint8_t> b = from_hex(l.hex);
    if (b.size() >= 32)
        packet = get_agentx32(&b[28], b[18]);
    if (packet != 0)
        g_answer_fates[packet] = spoils(l.fault) ? FATE_SPOILT : FATE_SENT;
    asked[l.channel].from_master = false;
    last_out[l.channel].master_packet = packet;
}

void out_packet(const Line &l)
{
    BmcSession *s = session_of(l.channel);
    if (s == nullptr)
        return;
    if (!l.fault.empty())
        count_fault(l.fault);
    last_out[l.channel] = LastOut{};
    last_out[l.channel].bmc_packet =
        l.cmdno == CMD_AGENTX || l.cmdno == CMD_LOG || l.cmdno == CMD_ORDER;
    switch (l.cmdno) {
    case CMD_FWD_ANSWER:
    case CMD_REV_ANSWER:
        control_answer(*s, l);
        return;
    case CMD_AGENTX_REPLY:
        master_answer(*s, l);
        return;
    case CMD_AGENTX:
    case CMD_LOG:
    case CMD_ORDER:
        bmc_packet(*s, l);
        return;
    default:
        return;
    }
}

// A line of the emulator's fault handling: an answer dropped.
void fault_line(const Line &l)
{
    if (l.channel < 0 || l.channel >= CHANNELS)
        return;
    if (l.note.rfind("answer dropped", 0) == 0) {
        count_fault("drop");
        Asked &a = asked[l.channel];
        BmcSession *s = session_of(l.channel);
        if (a.from_master && a.master_request && s != nullptr)
            s->master_requests_spoilt++;
        else if (a.from_master)
            g_answer_fates[a.packet_id] = FATE_DROPPED;
        a.from_master = false;
    }
}

void agentx_line(const Line &l)
{
    if (l.dir == "from-subagent") {
        if (l.pdu_type != 12)
            return;
        for (uint32_t id : soak_ids_in(bytes_of(l.hex))) {
            IdTrace &t = bmc_trace(id);
            t.from_subagent = true;
            t.relay_note = l.note;
        }
        return;
    }
    if (l.channel < 0)
        return;
    if (l.dir == "to-master" && l.packet_id >= 0 && current[l.channel] >= 0)
        g_passed[static_cast<uint32_t>(l.packet_id)] = current[l.channel];
    if (l.dir == "from-master" && l.pdu_type >= 0) {
        Asked &a = asked[l.channel];
        a.from_master = true;
        a.master_request = l.pdu_type != 18;
        a.packet_id = static_cast<uint32_t>(l.packet_id);
    }
}

void on_grant(const Line &l)
{
    session_begin(l);
}

void on_release(const Line &l)
{
    session_end(l, ENDED_RELEASE);
}

void on_hangup(const Line &l)
{
    if (l.note.rfind("fault", 0) == 0)
        count_fault("hangup");
    session_end(l, ENDED_HANGUP);
}

void on_refuse(const Line &l)
{
    g_refusals.push_back(l.time);
}

void on_packet(const Line &l)
{
    BmcSession *s = session_of(l.channel);
    if (l.dir == "in" && s != nullptr)
        host_packet(*s, l);
    else if (l.dir == "out")
        out_packet(l);
}

// The packet logged just before did not go: it is logged again when it
// does.
void on_blocked(const Line &l)
{
    BmcSession *s = session_of(l.channel);
    if (s == nullptr || s->out.empty())
        return;
    for (uint32_t id : s->out.back().ids)
        bmc_trace(id).outs.pop_back();
    s->out.pop_back();
}

// The send of the packet logged just before failed.
void on_lost(const Line &l)
{
    BmcSession *s = session_of(l.channel);
    if (s == nullptr)
        return;
    const LastOut &o = last_out[l.channel];
    if (o.bmc_packet && !s->out.empty())
        s->out.back().lost = true;
    else if (o.master_request)
        s->master_requests_spoilt++;
    else if (o.master_packet != 0)
        g_answer_fates[o.master_packet] = FATE_LOST;
}

// What each kind of event line does to the account. The others (claim,
// notify, master, subagent, start, stop) tell it nothing.
struct EventAction {
    const char *event;
    void (*take)(const Line &l);
};

const EventAction event_actions[] = {
    {"grant", on_grant},   {"release", on_release}, {"hangup", on_hangup},
    {"refuse", on_refuse}, {"packet", on_packet},   {"blocked", on_blocked},
    {"lost", on_lost},     {"fault", fault_line},   {"agentx", agentx_line},
};

void take(const Line &l)
{
    for (const EventAction &a : event_actions) {
        if (l.event == a.event) {
            a.take(l);
            return;
        }
    }
}

} // namespace

IdTrace &bmc_trace(uint32_t id)
{
    if (traces.size() < g_items.size())
        traces.resize(g_items.size());
    if (id > traces.size())
        traces.resize(id);
    return traces[id - 1];
}

void bmc_log_reset()
{
    if (events.fd >= 0)
        close(events.fd);
    events = FileTail{};
    traces.clear();
    g_sessions.clear();
    g_answer_fates.clear();
    g_passed.clear();
    g_refusals.clear();
    g_applied_faults.clear();
    asked.fill(Asked{});
    last_out.fill(LastOut{});
    started = false;
}

void bmc_log_read()
{
    if (!started) {
        current.fill(-1);
        events.path = g_opt.dir + "/events.jsonl";
        started = true;
    }
    for (const std::string &text : tail_lines(events)) {
        if (text.empty() || text.back() != '}')
            continue;
        take(parse(text));
    }
}

int bmc_session_at(int n, double t)
{
    for (int i = static_cast<int>(g_sessions.size()) - 1; i >= 0; i--) {
        const BmcSession &s = g_sessions[i];
        if (s.channel == n && s.start <= t && (s.end == 0 || s.end >= t))
            return i;
    }
    return -1;
}
