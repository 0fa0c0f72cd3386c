#include "tests/soak/soak_events.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/soak/soak.h"
#include "tests/soak/soak_agents.h"
#include "tests/soak/soak_peers.h"
#include "tests/support/channel_packets.h"
#include "tests/support/hex.h"
#include "tests/support/shutdown_timers.h"
#include "tests/system/faults_support.h"

std::vector<long> g_event_runs;
std::vector<long> g_event_skips;
std::vector<double> g_stop_times;
std::vector<ProcessStop> g_process_stops;
long g_resets_sent = 0;
long g_resets_relayed = 0;

namespace
{

struct Followup {
    double at;                 // monotonic
    std::function<bool()> run; // true when done, else it runs again later
};
std::vector<Followup> followups;
constexpr double FOLLOWUP_RETRY_S = 0.05;

// Recent notifications raised through the emulator's request, which a
// duplicate copies.
struct Recent {
    uint32_t id;
    Bytes pdu;
    int channel;
};
std::vector<Recent> recent;
constexpr size_t RECENT_KEEP = 32;

void later(double seconds, std::function<bool()> run)
{
    followups.push_back(Followup{soak_mono() + seconds, std::move(run)});
}

std::vector<std::string> ctl(const std::string &request)
{
    return bmcsim_ctl(g_bmc, request);
}

bool ctl_ok(const std::string &request)
{
    std::vector<std::string> r = ctl(request);
    return !r.empty() && r.back() == "ok";
}

int pick(Rng &r, const std::vector<int> &v)
{
    return v.empty() ? -1 : v[rng_below(r, static_cast<uint32_t>(v.size()))];
}

// A channel of a daemon session for a log line or an order: nuvrev's
// mostly, else one of nuvd's connections.
int daemon_channel(Rng &r)
{
    ChannelView v = events_view();
    bool reverse = rng_chance(r, 0.6);
    int n = pick(r, reverse ? v.connected : v.greeted);
    return n >= 0 ? n : pick(r, reverse ? v.greeted : v.connected);
}

int connected_channel()
{
    ChannelView v = events_view();
    return v.connected.empty() ? -1 : v.connected.front();
}

uint8_t flags_of(Rng &r)
{
    return rng_chance(r, 0.5) ? AGENTX_NETWORK_BYTE_ORDER : 0;
}

// The first line of the count file of failed forward greetings.
int hello_failures()
{
    std::ifstream in(NUVD_HELLO_COUNT_FILE);
    int n = 0;
    in >> n;
    return n;
}

int faults_matching(const std::string &part)
{
    int n = 0;
    for (const std::string &l : ctl("fault list"))
        n += l.find(part) != std::string::npos;
    return n;
}

// ---- the events

bool ev_bmc_notify(Rng &r)
{
    uint32_t id = soak_item_new(ITEM_BMC_NOTIFY, VIA_CTL);
    Bytes pdu = soak_notify_pdu(id, r, flags_of(r), 0, id);
    std::vector<std::string> reply = ctl("notify all " + to_hex(pdu));
    Item &it = soak_item(id);
    it.emitted = true;
    it.note = reply.empty() ? "no answer from the emulator" : reply.front();
    if (!reply.empty() && reply.back() == "ok" &&
        reply.front().rfind("queued 1 on channel ", 0) == 0) {
        it.channel = atoi(reply.front().c_str() + 20);
        recent.push_back(Recent{id, pdu, it.channel});
        if (recent.size() > RECENT_KEEP)
            recent.erase(recent.begin());
    }
    return true;
}

bool ev_bmc_flood(Rng &r)
{
    return agents_bmc_start(r, rng_range(r, 50, 300));
}

bool ev_bmc_subagent(Rng &r)
{
    return agents_bmc_start(r, rng_range(r, 1, 10));
}

bool ev_agentxtrap(Rng &r)
{
    return agents_agentxtrap(r);
}

// The BMC's reset notification to the connected trap session.
void reset_send()
{
    g_resets_sent++;
    if (ctl_ok("reset all"))
        g_resets_relayed++;
}

bool ev_bmc_reset(Rng &)
{
    reset_send();
    return true;
}

bool ev_agent(Rng &r)
{
    return agents_rev_start(r, rng_range(r, 1, 10), false);
}

bool ev_agent_flood(Rng &r)
{
    return agents_rev_start(r, rng_range(r, 100, 600), false);
}

bool ev_agent_garbage(Rng &r)
{
    return agents_rev_start(r, 0, true);
}

bool ev_subagent(Rng &r)
{
    return agents_fwd_start(r, rng_range(r, 1, 20));
}

bool ev_manager_get(Rng &r)
{
    return agents_manager_get(r);
}

bool ev_log_line(Rng &r)
{
    int n = daemon_channel(r);
    if (n < 0)
        return false;
    static const char *const texts[] = {
        "fan 2 speed restored", "PSU 1 input lost 100%",       "temperature %d above %s",
        "event log cleared",    "chassis intrusion \\ sensor",
    };
    uint32_t id = soak_item_new(ITEM_LOG_LINE, VIA_LOG);
    std::string text = soak_id_text(id) + " " + texts[rng_below(r, 5)];
    Item &it = soak_item(id);
    it.channel = n;
    bool ok = ctl_ok("log " + std::to_string(n) + " -- " + text);
    it.emitted = ok;
    if (!ok)
        it.note = "the emulator refused it (its channel had no holder)";
    return true;
}

// Sends one order to channel `n`; false when the emulator refused it.
bool order_send(int n, uint32_t action, int delay)
{
    uint32_t id = soak_item_new(ITEM_ORDER, VIA_ORDER);
    Item &it = soak_item(id);
    it.channel = n;
    it.action = action;
    it.delay = delay;
    it.emitted = ctl_ok("shutdown " + std::to_string(n) + " " + std::to_string(action) + " " +
                        std::to_string(delay) + " " + soak_id_text(id));
    if (!it.emitted)
        it.note = "the emulator refused it (its channel had no holder)";
    return it.emitted;
}

// A reboot or power-off order (delays of up to 600 s, 0.6 s here), most
// of them aborted a moment later on the same channel; or an abort alone.
// Every order that comes due is a stand-in call the soak accounts for.
bool ev_order(Rng &r)
{
    int n = daemon_channel(r);
    if (n < 0)
        return false;
    if (rng_chance(r, 0.15)) {
        order_send(n, 2, 0);
        return true;
    }
    static const uint32_t actions[] = {1, 1, 0, 3, 4};
    if (order_send(n, actions[rng_below(r, 5)], rng_range(r, -5, 600)) && rng_chance(r, 0.7))
        later(0.01 + rng_unit(r) * 0.5, [n] {
            order_send(n, 2, 0);
            return true;
        });
    return true;
}

bool ev_hangup(Rng &r)
{
    ChannelView v = events_view();
    int n = rng_chance(r, 0.6) ? pick(r, v.connected) : pick(r, v.greeted);
    return n >= 0 && ctl_ok("hangup " + std::to_string(n));
}

struct AnswerFault {
    const char *spec; // the fault's kind and argument
    int cmd;
    int op;               // -1: any operation
    bool breaks_greeting; // a forward greeting that fails, counted in nuvd.txt
};

const AnswerFault answer_faults[] = {
    {"drop", 0x0193, 1, false},       {"delay 50", 0x0193, 1, false},
    {"errcode 1", 0x0193, 1, false},  {"short 16", 0x0193, 1, false},
    {"hangup", 0x0193, 1, false},     {"drop", 0x0193, 3, false},
    {"delay 30", 0x0193, 3, false},   {"errcode 2", 0x0193, 3, false},
    {"drop", 0x0193, 2, false},       {"errcode 4", 0x0193, 2, false},
    {"short 16", 0x0193, 2, false},   {"drop", 0x0093, 1, false},
    {"delay 50", 0x0093, 1, false},   {"errcode 7", 0x0093, 1, true},
    {"short 8", 0x0093, 1, true},     {"hangup", 0x0093, 1, true},
    {"drop", 0x0093, 2, false},       {"errcode 3", 0x0093, 2, false},
    {"drop", 0x0094, -1, false},      {"delay 40", 0x0094, -1, false},
    {"errcode 5", 0x0094, -1, false}, {"short 20", 0x0094, -1, false},
    {"hangup", 0x0094, -1, false},
};

bool ev_answer_fault(Rng &r)
{
    const AnswerFault &f =
        answer_faults[rng_below(r, sizeof(answer_faults) / sizeof(answer_faults[0]))];
    if (events_view().faults >= 4)
        return false;
    // Eight failed greetings in a row make nuvd give up for good: keep well
    // below that.
    if (f.breaks_greeting && hello_failures() + faults_matching("cmd 0x0093 op 1") >= 3)
        return false;
    std::string request = std::string("fault all ") + f.spec + " once cmd " + std::to_string(f.cmd);
    if (f.op >= 0)
        request += " op " + std::to_string(f.op);
    return ctl_ok(request);
}

// The next reverse greeting answered 13 times, each outside the host's
// window: every answer uses up one wait.
bool ev_greeting_storm(Rng &)
{
    int n = connected_channel();
    if (n < 0 || !ctl_ok("more 12 hello") || !ctl_ok("seqno-offset 5 hello"))
        return false;
    ctl_ok("hangup " + std::to_string(n));
    later(0.5, [] { return ctl_ok("more 0 hello") && ctl_ok("seqno-offset 0 hello"); });
    return true;
}

// Channels held by "other software" for a while: claims find them busy.
bool ev_busy(Rng &r)
{
    ChannelView v = events_view();
    if (v.free.empty())
        return false;
    std::vector<int> take;
    if (rng_chance(r, 0.3)) {
        take = v.free;
    } else {
        for (int k = rng_range(r, 1, 3); k > 0 && !v.free.empty(); k--) {
            size_t i = rng_below(r, static_cast<uint32_t>(v.free.size()));
            take.push_back(v.free[i]);
            v.free.erase(v.free.begin() + static_cast<long>(i));
        }
    }
    std::vector<int> held;
    for (int n : take) {
        if (ctl_ok("hold " + std::to_string(n)))
            held.push_back(n);
    }
    if (held.empty())
        return false;
    g_channels_held++;
    later(0.1 + rng_unit(r) * 1.9, [held] {
        for (int n : held)
            ctl_ok("release " + std::to_string(n));
        g_channels_held--;
        return true;
    });
    return true;
}

// The operator switches the reverse mode off with nuvctl, and on again a
// while later.
bool ev_reverse_switch(Rng &r)
{
    if (g_reverse_changing || peers_nuvrev() == nullptr)
        return false;
    DaemonInstance *d = peers_nuvrev();
    if (peers_nuvctl({"reverse", "--wait", "0", "off"}) != 0)
        return false;
    d->stop_asked = true;
    g_stop_times.push_back(soak_now());
    g_reverse_wanted = false;
    g_reverse_changing = true;
    later(0.3 + rng_unit(r) * 2.7, [] {
        if (peers_nuvctl({"reverse", "--wait", "0", "on"}) != 0)
            return false; // a busy channel: again a little later
        g_reverse_wanted = true;
        g_reverse_changing = false;
        return true;
    });
    return true;
}

// Both stop requests, as the library's stop-both makes them; the start-up
// starts nuvrev again.
bool ev_nuvrev_restart(Rng &)
{
    if (g_reverse_changing || peers_nuvrev() == nullptr || peers_nuvrev()->idle)
        return false;
    int number = peers_nuvrev()->number;
    peers_request_nuvrev_stop();
    g_stop_times.push_back(soak_now());
    g_reverse_changing = true;
    later(0.05, [number] {
        const DaemonInstance *d = peers_nuvrev();
        if (d == nullptr || d->number == number)
            return false;
        g_reverse_changing = false;
        return true;
    });
    return true;
}

// A flood of the BMC's notifications, and a moment later, while it still
// runs, the BMC's reset, a hang-up of the trap session, or nuvrev stopped
// (with an agent's flood under way as well): what the session or the
// listener had not read by then is what the farewell, the hang-up or the
// stop leaves unread.
bool ev_flood_then(Rng &r, int what)
{
    if (connected_channel() < 0 || !agents_bmc_start(r, rng_range(r, 100, 300)))
        return false;
    if (what == 2 && !agents_rev_start(r, rng_range(r, 200, 600), false))
        return false;
    double after = 0.005 + rng_unit(r) * 0.1;
    later(after, [what] {
        int n = connected_channel();
        if (what == 0) {
            reset_send();
        } else if (what == 1 && n >= 0) {
            ctl_ok("hangup " + std::to_string(n));
        } else if (what == 2) {
            Rng unused = rng_seeded(0);
            ev_nuvrev_restart(unused);
        }
        return true;
    });
    return true;
}

bool ev_reset_in_flood(Rng &r)
{
    return ev_flood_then(r, 0);
}

bool ev_hangup_in_flood(Rng &r)
{
    return ev_flood_then(r, 1);
}

bool ev_stop_in_flood(Rng &r)
{
    if (g_reverse_changing)
        return false;
    return ev_flood_then(r, 2);
}

// A notification packet spoilt on the way: an errcode, a pktsize beyond the
// bytes, a PDU that runs past the packet. The daemon must refuse each.
bool ev_spoilt(Rng &r)
{
    int n = connected_channel();
    if (n < 0)
        return false;
    uint32_t id = soak_item_new(ITEM_BMC_NOTIFY, VIA_SPOILT);
    Bytes pdu = soak_notify_pdu(id, r, flags_of(r), 0, id);
    Bytes pkt = bmc_agentx_packet(pdu);
    switch (rng_below(r, 3)) {
    case 0:
        put_le32(&pkt[8], 3);
        break;
    case 1:
        put_le16(&pkt[0], static_cast<uint16_t>(pkt.size() + 100));
        break;
    default:
        put_le32(&pkt[12], static_cast<uint32_t>(pkt.size() - 16 + 1));
        break;
    }
    Item &it = soak_item(id);
    it.channel = n;
    it.emitted = ctl_ok("inject " + std::to_string(n) + " " + to_hex(pkt));
    return true;
}

// A notification packet that the BMC sends twice.
bool ev_duplicate(Rng &)
{
    int n = connected_channel();
    if (n < 0)
        return false;
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
        if (it->channel != n)
            continue;
        uint32_t id = soak_item_new(ITEM_BMC_NOTIFY, VIA_COPY);
        Item &copy = soak_item(id);
        copy.of = it->id;
        copy.channel = n;
        copy.emitted =
            ctl_ok("inject " + std::to_string(n) + " " + to_hex(bmc_agentx_packet(it->pdu)));
        return true;
    }
    return false;
}

// A process of the daemons stopped for 1 to 3 s, then continued: nuvrev's
// main process or its agent trap listener, nuvd's listener or one of its
// connection children, or a shutdown timer. What it carries waits; what
// it may lose meanwhile is the accountant's (the rule "stopped").
bool ev_process_stop(Rng &r)
{
    std::vector<ProcessStop> can;
    if (DaemonInstance *d = peers_nuvrev()) {
        can.push_back({d->pid, "nuvrev main"});
        if (d->listener > 0)
            can.push_back({d->listener, "nuvrev listener"});
    }
    if (DaemonInstance *d = peers_nuvd()) {
        can.push_back({d->pid, "nuvd listener"});
        for (pid_t p : faults_children(d->pid))
            can.push_back({p, "nuvd connection child"});
    }
    for (pid_t t : shutdown_timer_pids())
        can.push_back({t, "shutdown timer"});
    if (can.empty())
        return false;
    ProcessStop stop = can[rng_below(r, static_cast<uint32_t>(can.size()))];
    if (kill(stop.pid, SIGSTOP) != 0)
        return false;
    stop.from = soak_now();
    g_process_stops.push_back(stop);
    size_t at = g_process_stops.size() - 1;
    later(1 + rng_unit(r) * 2, [at] {
        ProcessStop &s = g_process_stops[at];
        kill(s.pid, SIGCONT);
        s.to = soak_now();
        return true;
    });
    return true;
}

} // namespace

bool events_stopped_within(const char *role, double from, double to)
{
    for (const ProcessStop &s : g_process_stops) {
        double end = s.to != 0 ? s.to : soak_now();
        if (strcmp(s.role, role) == 0 && s.from <= to && end >= from)
            return true;
    }
    return false;
}

// The kinds, how often each comes per second of the run, and what runs it.
const EventKind g_event_kinds[] = {
    {"BMC notification (notify request)", 3.0, ev_bmc_notify},
    {"BMC notification flood (sub-agent, 50-300)", 0.08, ev_bmc_flood},
    {"BMC sub-agent (1-10 notifications)", 0.5, ev_bmc_subagent},
    {"BMC notification (agentxtrap)", 0.3, ev_agentxtrap},
    {"BMC reset notification", 0.05, ev_bmc_reset},
    {"agent (1-10 notifications)", 2.0, ev_agent},
    {"agent flood (100-600 notifications)", 0.08, ev_agent_flood},
    {"agent sending garbage", 0.03, ev_agent_garbage},
    {"sub-agent session through nuvd", 0.5, ev_subagent},
    {"manager's get (snmpget) of a sub-agent's object", 0.3, ev_manager_get},
    {"BMC log line", 1.0, ev_log_line},
    {"BMC shutdown order or abort", 0.3, ev_order},
    {"BMC hang-up of a session", 0.05, ev_hangup},
    {"BMC answer fault (drop, delay, errcode, short, hang-up)", 0.2, ev_answer_fault},
    {"reverse greeting answered outside its window", 0.02, ev_greeting_storm},
    {"channels busy (held by other software)", 0.03, ev_busy},
    {"reverse mode switched off and on (nuvctl)", 0.01, ev_reverse_switch},
    {"nuvrev stopped and started again", 0.01, ev_nuvrev_restart},
    {"BMC reset in the middle of a BMC flood", 0.02, ev_reset_in_flood},
    {"BMC hang-up in the middle of a BMC flood", 0.01, ev_hangup_in_flood},
    {"nuvrev stopped in the middle of floods from both sides", 0.01, ev_stop_in_flood},
    {"spoilt notification packet", 0.1, ev_spoilt},
    {"duplicated notification packet", 0.1, ev_duplicate},
    {"a daemon's process stopped for 1-3 s, then continued", 0.05, ev_process_stop},
};
const size_t g_event_kind_count = sizeof(g_event_kinds) / sizeof(g_event_kinds[0]);

void events_run(const SoakEvent &e)
{
    if (g_event_runs.size() < g_event_kind_count) {
        g_event_runs.resize(g_event_kind_count, 0);
        g_event_skips.resize(g_event_kind_count, 0);
    }
    Rng r = rng_seeded(e.seed);
    bool ran = g_event_kinds[e.kind].run(r);
    (ran ? g_event_runs : g_event_skips)[e.kind]++;
    if (g_opt.verbose)
        soak_say("%8.3f %s%s", e.at, g_event_kinds[e.kind].name, ran ? "" : " (skipped)");
}

void events_followups()
{
    double now = soak_mono();
    std::vector<Followup> due;
    for (auto it = followups.begin(); it != followups.end();) {
        if (it->at <= now) {
            due.push_back(std::move(*it));
            it = followups.erase(it);
        } else {
            ++it;
        }
    }
    for (Followup &f : due) {
        if (!f.run()) {
            f.at = soak_mono() + FOLLOWUP_RETRY_S;
            followups.push_back(std::move(f));
        }
    }
}

void events_followups_due_now()
{
    double now = soak_mono();
    for (Followup &f : followups)
        f.at = now;
}

size_t events_pending()
{
    return followups.size();
}

void events_quiet_bmc()
{
    ctl_ok("fault clear all");
    ctl_ok("more 0 all");
    ctl_ok("seqno-offset 0 all");
}

ChannelView events_view()
{
    ChannelView v;
    for (const std::string &l : ctl("show")) {
        if (l.rfind("channel ", 0) == 0) {
            int n = atoi(l.c_str() + 8);
            if (l.size() > 5 && l.compare(l.size() - 5, 5, " free") == 0)
                v.free.push_back(n);
        } else if (l.rfind("greeted ", 0) == 0) {
            v.greeted.push_back(atoi(l.c_str() + 8));
        } else if (l.rfind("connected ", 0) == 0) {
            v.connected.push_back(atoi(l.c_str() + 10));
        } else if (l.rfind("fault ", 0) == 0) {
            v.faults++;
        }
    }
    return v;
}
