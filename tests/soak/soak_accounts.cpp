#include "tests/soak/soak_accounts.h"

#include <algorithm>
#include <cstdio>

#include "tests/soak/soak_agents.h"
#include "tests/soak/soak_bmc_log.h"
#include "tests/soak/soak_events.h"
#include "tests/soak/soak_sink.h"
#include "tests/soak/soak_syslog.h"
#include "tests/support/sandbox_log.h"

// The losses that the daemons' rules allow. Anything else lost is
// unexplained, and so is anything that came out more often than it was
// sent or that must not have come out at all.
const LossRuleRow g_loss_rules[RULE_COUNT] = {
    {RULE_NO_SESSION, "no session",
     "the BMC had no connected reverse session when it was raised (reset pause, reconnect, stop, "
     "reverse mode off, channels busy): the BMC relayed it nowhere"},
    {RULE_HOLDER_GONE, "holder gone",
     "queued by the BMC for a session that ended before it could go out"},
    {RULE_BEHIND_RESET, "behind the reset",
     "sent behind the BMC's reset notification on the same session: the farewell that the reset "
     "calls for sets it aside"},
    {RULE_TAKEN_FOR_ANSWER, "taken for an answer",
     "a notification sent while the session's greeting or connect still waited for its "
     "answer (dropped, delayed or spoilt by a fault): the exchange read it as an answer"},
    {RULE_UNREAD_AT_END, "unread at the end",
     "not yet read (nothing after it in its session was taken) when the session ended: a "
     "farewell on a stop request or after the sub-agent left, the BMC's hang-up, or the host "
     "closing after a failed greeting or connect"},
    {RULE_BMC_LOST, "BMC lost it",
     "the BMC could not send it (the host's receive queue was full; the BMC does not wait)"},
    {RULE_NOT_A_SESSION, "not a session",
     "sent to a channel that had just changed hands: its holder was no daemon session"},
    {RULE_LISTENER_STOPPED, "listener stopped",
     "written on the agent socket, not yet read when the listener obeyed its stop request"},
    {RULE_DEST_OVERFLOW, "destination full",
     "the destination's own socket was full (the kernel's drop count of that socket)"},
    {RULE_SESSION_ENDED, "session ended",
     "an AgentX request whose session ended before its answer came (the sub-agent left, or nuvd "
     "ended it for a cause the BMC logged)"},
    {RULE_ANSWER_SPOILT, "answer spoilt",
     "an AgentX request whose answer the BMC dropped, spoilt (errcode, cut short) or could not "
     "send"},
};

Accounts g_acc;
double g_final_stop = 0;

long Tally::explained_total() const
{
    long n = 0;
    for (long e : explained)
        n += e;
    return n;
}

namespace
{

// How far each session's packets were demonstrably read by its daemon's
// loop: the highest index of a packet whose effect came out (a trap, a
// logged line, an announced order, the farewell after a reset); -1 for
// none. A farewell reads what is still queued too: it carries out the log
// lines and orders among it as they come and drops the notifications, so
// a line or order counts only when its reply came before the farewell.
std::vector<int> read_up_to;

bool arrived_anywhere(uint32_t id)
{
    for (int d = 0; d < SOAK_DESTS; d++) {
        if (sink_arrived(d, id) > 0)
            return true;
    }
    return false;
}

// The datagrams each destination's socket dropped (the kernel's count),
// not yet used to explain a loss.
long overflow_left[SOAK_DESTS];

// A loss at destination `d` of something that reached another destination
// (the daemon sent it), within what the kernel dropped at `d`'s socket.
bool overflowed(int d, uint32_t id)
{
    if (overflow_left[d] <= 0 || !arrived_anywhere(id))
        return false;
    overflow_left[d]--;
    return true;
}

bool out_taken(const BmcSession &s, const OutPacket &p)
{
    switch (p.kind) {
    case OUT_NOTIFY:
        for (uint32_t id : p.ids) {
            if (arrived_anywhere(id))
                return true;
        }
        return false;
    case OUT_RESET:
        return s.bye;
    case OUT_LOG:
        return !p.ids.empty() && fact(g_log.logged, p.ids.front()) > 0;
    case OUT_ORDER:
        return !p.ids.empty() && fact(g_log.announced, p.ids.front()) > 0;
    }
    return false;
}

// How many of the log lines and orders that a session's host carried out
// its loop read: those it replied to before its farewell.
size_t loop_replies(const BmcSession &s)
{
    if (!s.bye)
        return s.reply_times.size();
    return static_cast<size_t>(std::count_if(s.reply_times.begin(), s.reply_times.end(),
                                             [&s](double t) { return t < s.bye_at; }));
}

void reads_work_out()
{
    read_up_to.assign(g_sessions.size(), -1);
    for (size_t i = 0; i < g_sessions.size(); i++) {
        const BmcSession &s = g_sessions[i];
        size_t by_loop = loop_replies(s);
        size_t carried_out = 0;
        for (int k = 0; k < static_cast<int>(s.out.size()); k++) {
            const OutPacket &p = s.out[k];
            if (!out_taken(s, p))
                continue;
            bool line_or_order = p.kind == OUT_LOG || p.kind == OUT_ORDER;
            if (line_or_order && carried_out++ >= by_loop)
                continue;
            read_up_to[i] = k;
        }
    }
}

bool stop_during(double start, double end)
{
    for (double t : g_stop_times) {
        if (t >= start - 0.001 && (end == 0 || t <= end))
            return true;
    }
    return false;
}

// Why a session that ended may leave its unread packets unread; empty when
// no rule lets it.
std::string end_cause(const BmcSession &s)
{
    if (s.how == ENDED_NOT)
        return "";
    if (g_final_stop > 0 && s.end >= g_final_stop)
        return ""; // the run's own final stop: the drain should have left nothing
    if (s.how == ENDED_HANGUP)
        return "the BMC's hang-up";
    if (s.bye) {
        if (s.use == USE_FORWARD)
            return "the farewell after the sub-agent left";
        for (const OutPacket &p : s.out) {
            if (p.kind == OUT_RESET)
                return "the farewell after the reset";
        }
        if (stop_during(s.start, s.end))
            return "the farewell on a stop request";
        return "";
    }
    if (s.exchange_failed)
        return "the host closing after a failed greeting or connect";
    return "";
}

// The rule that explains the loss of packet `index` of session `si`, or
// RULE_COUNT with `why` when none does.
LossRule explain_out(int si, int index, std::string &why)
{
    const BmcSession &s = g_sessions[si];
    const OutPacket &p = s.out[index];
    if (s.use == USE_OTHER)
        return RULE_NOT_A_SESSION;
    if (p.lost)
        return RULE_BMC_LOST;
    for (int k = 0; k < index; k++) {
        if (s.out[k].kind == OUT_RESET && s.how != ENDED_NOT)
            return RULE_BEHIND_RESET;
    }
    if (p.taken_by_exchange)
        return RULE_TAKEN_FOR_ANSWER;
    if (index > read_up_to[si] && !end_cause(s).empty())
        return RULE_UNREAD_AT_END;
    char buf[200];
    if (index <= read_up_to[si])
        snprintf(buf, sizeof(buf),
                 "packet %d of session %d (channel %d): a later packet of it "
                 "was read",
                 index, si, s.channel);
    else if (s.how == ENDED_NOT)
        snprintf(buf, sizeof(buf),
                 "packet %d of session %d (channel %d): still unread, session "
                 "open",
                 index, si, s.channel);
    else
        snprintf(buf, sizeof(buf),
                 "packet %d of session %d (channel %d): unread, the session "
                 "ended with no cause a rule allows (%s%s)",
                 index, si, s.channel, s.how == ENDED_HANGUP ? "hang-up" : "release",
                 s.bye ? " after a farewell" : " without a farewell");
    why = buf;
    return RULE_COUNT;
}

// A lost thing that the BMC sent on sessions (a notification, log line or
// order): every one of its packets must be explained.
LossRule explain_sent(uint32_t id, std::string &why)
{
    const IdTrace &t = bmc_trace(id);
    LossRule rule = RULE_COUNT;
    for (auto [si, index] : t.outs) {
        rule = explain_out(si, index, why);
        if (rule == RULE_COUNT)
            return rule;
    }
    return rule;
}

std::string what_of(uint32_t id)
{
    static const char *const via[VIA_COUNT] = {"notify request", "BMC sub-agent", "agentxtrap",
                                               "copy",           "spoilt",        "agent",
                                               "log line",       "order"};
    const Item &it = soak_item(id);
    std::string s = soak_id_text(id) + " (" + via[it.via];
    if (it.conn >= 0)
        s += ", agent connection " + std::to_string(it.conn) + " #" + std::to_string(it.seq);
    if (it.channel >= 0)
        s += ", channel " + std::to_string(it.channel);
    return s + ")";
}

void unexplained(Tally &t, uint32_t id, const std::string &where, const std::string &why)
{
    t.unexplained++;
    soak_finding("unexplained loss: " + what_of(id) + where + ": " + why);
}

// A notification that must not come out (a spoilt packet's, a PDU only
// partly written) or that never went out: counted so, and a finding if it
// came out all the same; true then. Otherwise it counts as emitted.
bool kept_back(uint32_t id, int d, Tally &tally)
{
    const Item &it = soak_item(id);
    bool arrived = sink_arrived(d, id) > 0;
    std::string where = std::string(" at ") + g_dest_names[d];
    if (it.via == VIA_SPOILT || it.cut) {
        tally.emitted += it.emitted && !it.cut;
        tally.refused++;
        if (arrived)
            soak_finding("came out though it must not: " + what_of(id) + where +
                         (it.cut ? " (only part of it was written)" : " (a spoilt packet)"));
        return true;
    }
    if (!it.emitted) {
        tally.not_sent++;
        if (arrived)
            soak_finding("came out though it was never sent: " + what_of(id) + where);
        return true;
    }
    tally.emitted++;
    return false;
}

// A BMC notification at destination `d`.
void settle_bmc(uint32_t id, int d)
{
    Item &it = soak_item(id);
    if (it.via == VIA_COPY)
        return; // its packet carries the id it copies
    IdTrace &t = bmc_trace(id);
    if (t.from_subagent)
        it.emitted = true; // the BMC has it whatever agentxtrap said
    Tally &tally = g_acc.bmc[it.via][d];
    int arrived = sink_arrived(d, id);
    std::string where = std::string(" at ") + g_dest_names[d];
    if (kept_back(id, d, tally))
        return;
    int sent = static_cast<int>(t.outs.size());
    if (arrived > std::max(1, sent)) {
        soak_finding("came out " + std::to_string(arrived) + " times, sent " +
                     std::to_string(sent) + ": " + what_of(id) + where);
    }
    if (arrived > 0) {
        tally.delivered++;
        tally.duplicates_allowed += std::min(arrived, sent) - 1;
        return;
    }
    if (t.outs.empty()) {
        const std::string &note = t.from_subagent ? t.relay_note : it.note;
        if (note.find("no connected reverse channel") != std::string::npos) {
            tally.explained[RULE_NO_SESSION]++;
        } else if ((note.rfind("relayed to channel", 0) == 0 ||
                    note.rfind("queued 1 on channel", 0) == 0) &&
                   bmc_session_at(atoi(note.c_str() + note.rfind(' ') + 1), it.at) >= 0 &&
                   g_sessions[bmc_session_at(atoi(note.c_str() + note.rfind(' ') + 1), it.at)]
                           .how != ENDED_NOT) {
            tally.explained[RULE_HOLDER_GONE]++;
        } else {
            unexplained(tally, id, where,
                        "never sent on a channel (the BMC said: " +
                            (note.empty() ? std::string("nothing") : note) + ")");
        }
        return;
    }
    if (overflowed(d, id)) {
        tally.explained[RULE_DEST_OVERFLOW]++;
        return;
    }
    std::string why;
    LossRule rule = explain_sent(id, why);
    if (rule == RULE_COUNT)
        unexplained(tally, id, where,
                    arrived_anywhere(id) ? "it reached the other destination" : why);
    else
        tally.explained[rule]++;
}

// The nuvrev instance whose listener served an agent connection made at
// `t`: the last one started before it.
const DaemonInstance *listener_at(double t)
{
    const DaemonInstance *found = nullptr;
    for (const DaemonInstance &n : g_nuvrev_runs) {
        if (n.started <= t)
            found = &n;
    }
    return found;
}

// An agent notification at destination `d`.
void settle_agent(uint32_t id, int d)
{
    Item &it = soak_item(id);
    Tally &tally = g_acc.agent[d];
    int arrived = sink_arrived(d, id);
    std::string where = std::string(" at ") + g_dest_names[d];
    if (kept_back(id, d, tally))
        return;
    if (arrived > 1)
        soak_finding("came out " + std::to_string(arrived) +
                     " times, written once: " + what_of(id) + where);
    if (arrived > 0) {
        tally.delivered++;
        return;
    }
    if (overflowed(d, id)) {
        tally.explained[RULE_DEST_OVERFLOW]++;
        return;
    }
    if (arrived_anywhere(id)) {
        unexplained(tally, id, where, "it reached the other destination");
        return;
    }
    const RevConn &c = g_rev_conns[it.conn];
    for (size_t k = static_cast<size_t>(it.seq) + 1; k < c.items.size(); k++) {
        if (arrived_anywhere(c.items[k])) {
            unexplained(tally, id, where, "a later notification of its connection came out");
            return;
        }
    }
    const DaemonInstance *n = listener_at(c.connected);
    bool stopped = n != nullptr && n->stop_asked && n->listener_ended != 0 &&
                   n->listener_ended >= c.connected &&
                   (g_final_stop == 0 || n->listener_ended < g_final_stop);
    if (stopped)
        tally.explained[RULE_LISTENER_STOPPED]++;
    else
        unexplained(tally, id, where,
                    n == nullptr ? "no listener had started"
                                 : "its listener (nuvrev #" + std::to_string(n->number) +
                                       ") took no stop request while it was unread");
}

// A log line or an order: delivered when the daemon wrote it to the log.
void settle_request_of_bmc(uint32_t id, Tally &tally, const std::vector<int> &seen)
{
    Item &it = soak_item(id);
    if (!it.emitted) {
        tally.not_sent++;
        return;
    }
    tally.emitted++;
    int n = fact(seen, id);
    int sent = static_cast<int>(bmc_trace(id).outs.size());
    if (n > std::max(1, sent))
        soak_finding("written to the system log " + std::to_string(n) + " times: " + what_of(id));
    if (n > 0) {
        tally.delivered++;
        return;
    }
    std::string why;
    LossRule rule = bmc_trace(id).outs.empty() ? RULE_COUNT : explain_sent(id, why);
    if (bmc_trace(id).outs.empty())
        why = "the BMC never sent it (" + it.note + ")";
    if (rule == RULE_COUNT)
        unexplained(tally, id, "", why);
    else
        tally.explained[rule]++;
}

// What ended a session that nuvd ended (not the sub-agent): empty when
// nothing the BMC logged explains it.
std::string nuvd_end_cause(const FwdSession &f)
{
    auto passed = g_passed.find(f.open_packet);
    if (passed != g_passed.end()) {
        const BmcSession &s = g_sessions[passed->second];
        if (s.how == ENDED_HANGUP)
            return "the BMC's hang-up";
        if (s.exchange_failed)
            return "a failed greeting";
        return "";
    }
    // No channel or no greeting: a refused claim, or a forward session that
    // failed its greeting, while it connected.
    for (double t : g_refusals) {
        if (t >= f.connected - 0.5 && t <= f.ended + 0.5)
            return "no channel";
    }
    for (const BmcSession &s : g_sessions) {
        if (s.use == USE_FORWARD && s.start >= f.connected - 0.5 && s.start <= f.ended + 0.5 &&
            (s.exchange_failed || s.how == ENDED_HANGUP))
            return "a failed greeting";
    }
    return "";
}

void settle_requests()
{
    for (const FwdSession &f : g_fwd_sessions) {
        if (f.connected == 0)
            continue;
        g_acc.sessions++;
        bool by_nuvd = f.eof && !f.ended_by_us;
        if (by_nuvd) {
            g_acc.sessions_ended_by_nuvd++;
            if (nuvd_end_cause(f).empty())
                soak_finding("nuvd ended sub-agent session (Open packetID " +
                             std::to_string(f.open_packet) + ") with no cause the BMC logged");
        }
        for (int qi : f.requests) {
            const Request &q = g_requests[qi];
            g_acc.requests++;
            if (q.answers > 1)
                soak_finding("AgentX request packetID " + std::to_string(q.packet_id) +
                             " answered " + std::to_string(q.answers) + " times");
            if (q.answers > 0) {
                g_acc.answered++;
                continue;
            }
            auto fate = g_answer_fates.find(q.packet_id);
            if (fate != g_answer_fates.end() && fate->second != FATE_SENT) {
                g_acc.answer_spoilt++;
            } else if (f.ended != 0 && (f.ended_by_us || f.eof)) {
                g_acc.session_ended++;
            } else {
                g_acc.requests_unexplained++;
                soak_finding("AgentX request packetID " + std::to_string(q.packet_id) + " (type " +
                             std::to_string(q.type) + ") neither answered nor its session ended");
            }
        }
    }
    if (g_unasked_responses > 0)
        soak_finding(std::to_string(g_unasked_responses) +
                     " Response-PDUs that answered no request");
}

// A manager's get comes back with the sub-agent's value, or its failure
// is explained: the sub-agent's session had ended, or the BMC dropped or
// spoilt the master's request on that session's channel. A value other
// than the sub-agent's is a finding whatever else happened.
void settle_gets()
{
    for (const ManagerGet &g : g_gets) {
        g_acc.gets++;
        if (g.right) {
            g_acc.gets_right++;
            continue;
        }
        std::string said = g.output.substr(0, g.output.find('\n'));
        if (g.output.find("STRING:") != std::string::npos) {
            soak_finding("a manager's get of sub-agent session " + std::to_string(g.session) +
                         " came back with another value: " + said);
            continue;
        }
        const FwdSession &f = g_fwd_sessions[g.session];
        auto passed = g_passed.find(f.open_packet);
        if (f.ended != 0 && g.ended != 0 && f.ended <= g.ended + 0.1) {
            g_acc.gets_session_ended++;
        } else if (passed != g_passed.end() &&
                   g_sessions[passed->second].master_requests_spoilt > 0) {
            g_acc.gets_spoilt++;
        } else if (events_stopped_within("nuvd connection child", g.started, g.ended)) {
            // A stop delays the master's request to the sub-agent past the
            // master's own wait; the get fails, nothing carried is lost.
            g_acc.gets_stopped++;
        } else {
            g_acc.gets_unexplained++;
            soak_finding("a manager's get of sub-agent session " + std::to_string(g.session) +
                         " failed while the session lived: " + said);
        }
    }
}

void settle_orders()
{
    for (uint32_t id = 1; id <= g_items.size(); id++) {
        const Item &it = soak_item(id);
        if (it.kind != ITEM_ORDER)
            continue;
        int due = fact(g_log.came_due, id);
        if (due == 0)
            continue;
        g_acc.orders_came_due += due;
        bool abort_only = !(it.action & 1) && (it.action & 2);
        if (due > 1 || abort_only || fact(g_log.announced, id) == 0)
            soak_finding("order " + soak_id_text(id) + " came due " + std::to_string(due) +
                         " times (action " + std::to_string(it.action) + ")");
    }
    for (const std::string &call : sandbox_calls()) {
        std::string cmd = call.substr(0, call.find(' '));
        if (cmd == "reboot")
            g_acc.calls_reboot++;
        else if (cmd == "poweroff")
            g_acc.calls_poweroff++;
        else if (cmd != "localcli" && cmd != "vsish" && !cmd.empty())
            g_acc.calls_other++;
    }
    long due_reboot = 0, due_poweroff = 0;
    for (const std::string &c : g_log.due_command) {
        due_reboot += c == "reboot";
        due_poweroff += c == "poweroff";
    }
    if (due_reboot != g_acc.calls_reboot || due_poweroff != g_acc.calls_poweroff)
        soak_finding("stand-in calls (reboot " + std::to_string(g_acc.calls_reboot) +
                     ", poweroff " + std::to_string(g_acc.calls_poweroff) +
                     ") differ from the orders that came due (" + std::to_string(due_reboot) +
                     ", " + std::to_string(due_poweroff) + ")");
    if (g_acc.calls_other > 0)
        soak_finding(std::to_string(g_acc.calls_other) + " calls of other stand-ins (halt, "
                                                         "shutdown, systemctl)");
    g_acc.orders_aborted = g_log.terminated;
}

// The daemons' own ends: nuvd never ends by itself; nuvrev ends with
// status 1 on its stop request, or when idle on the restart marker, and its
// listener only on its own stop request.
void settle_processes()
{
    for (const DaemonInstance &d : g_nuvd_runs) {
        if (d.ended != 0 && !d.by_final_stop)
            soak_finding("nuvd #" + std::to_string(d.number) + " ended with status " +
                         std::to_string(d.status) + " (it never ends by itself)");
    }
    for (const DaemonInstance &d : g_nuvrev_runs) {
        bool final = g_final_stop > 0 && d.ended >= g_final_stop;
        if (d.ended != 0 && !final && (d.status != 1 || (!d.stop_asked && !d.idle)))
            soak_finding("nuvrev #" + std::to_string(d.number) + " ended with status " +
                         std::to_string(d.status) + (d.stop_asked || d.idle ? "" : " unasked"));
        if (d.listener_ended != 0 && !d.stop_asked && !d.listener_killed &&
            !(g_final_stop > 0 && d.listener_ended >= g_final_stop))
            soak_finding("the agent trap listener of nuvrev #" + std::to_string(d.number) +
                         " ended without a stop request");
    }
}

} // namespace

void accounts_settle()
{
    g_acc = Accounts{};
    for (int d = 0; d < SOAK_DESTS; d++)
        overflow_left[d] = g_dest[d].socket_drops;
    reads_work_out();
    for (uint32_t id = 1; id <= g_items.size(); id++) {
        const Item &it = soak_item(id);
        switch (it.kind) {
        case ITEM_BMC_NOTIFY:
            for (int d = 0; d < SOAK_DESTS; d++)
                settle_bmc(id, d);
            break;
        case ITEM_AGENT_NOTIFY:
            for (int d = 0; d < SOAK_DESTS; d++)
                settle_agent(id, d);
            break;
        case ITEM_LOG_LINE:
            settle_request_of_bmc(id, g_acc.log_lines, g_log.logged);
            break;
        case ITEM_ORDER:
            settle_request_of_bmc(id, g_acc.orders, g_log.announced);
            break;
        }
    }
    settle_requests();
    settle_gets();
    settle_orders();
    settle_processes();
    for (int d = 0; d < SOAK_DESTS; d++) {
        g_acc.resets_delivered[d] = g_dest[d].resets;
        if (g_dest[d].resets > g_resets_relayed)
            soak_finding(std::to_string(g_dest[d].resets) + " reset traps at " + g_dest_names[d] +
                         ", " + std::to_string(g_resets_relayed) + " resets relayed");
        if (g_dest[d].stray > 0)
            soak_finding(std::to_string(g_dest[d].stray) + " datagrams without an id at " +
                         g_dest_names[d]);
    }
}

long accounts_in_flight(uint32_t from)
{
    long n = 0;
    // The unread tail of every open session: packets that its daemon may
    // still take (none before its greeting or connect was answered).
    for (const BmcSession &s : g_sessions) {
        if (s.how != ENDED_NOT || s.use == USE_OTHER)
            continue;
        for (int k = static_cast<int>(s.out.size()) - 1; k >= 0; k--) {
            const OutPacket &p = s.out[k];
            if (out_taken(s, p) || p.taken_by_exchange)
                break;
            bool counted = p.kind != OUT_NOTIFY;
            for (uint32_t id : p.ids)
                counted = counted || (id >= from && soak_item(id).via != VIA_SPOILT);
            n += counted && !p.lost;
        }
    }
    // The unread tail of every recent agent connection whose listener may
    // still read it.
    for (size_t c = g_rev_conns.size(); c > 0 && c + 2000 > g_rev_conns.size(); c--) {
        const RevConn &conn = g_rev_conns[c - 1];
        const DaemonInstance *d = listener_at(conn.connected);
        if (conn.connected == 0 || d == nullptr || d->listener_ended != 0)
            continue;
        for (size_t k = conn.items.size(); k > 0; k--) {
            uint32_t id = conn.items[k - 1];
            if (arrived_anywhere(id))
                break;
            n += id >= from && soak_item(id).emitted && !soak_item(id).cut;
        }
    }
    // Notifications that the BMC holds in its queues.
    for (const std::string &l : bmcsim_ctl(g_bmc, "show"))
        n += l.rfind("burst ", 0) == 0;
    return n;
}
