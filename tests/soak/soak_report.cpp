/*
 * Prints the closing report of a run to standard output, as sections in the fixed order that
 * report_print() sets. The sections here work out no verdicts: they read the shared accounts,
 * logs, samples and findings as they stand, so main() calls report_print() only after
 * accounts_settle() and the judging steps have filled them. Several sections first fold per-item
 * data into totals, such as the sums per destination or the figures per kind of process, and then
 * print those. The verdict on the last line rests on g_findings alone, the same test that gives
 * main() its exit status.
 */
#include "tests/soak/soak_report.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "tests/soak/soak.h"
#include "tests/soak/soak_accounts.h"
#include "tests/soak/soak_agents.h"
#include "tests/soak/soak_bmc_log.h"
#include "tests/soak/soak_events.h"
#include "tests/soak/soak_resources.h"
#include "tests/soak/soak_schedule.h"
#include "tests/soak/soak_sink.h"
#include "tests/soak/soak_stats.h"
#include "tests/soak/soak_syslog.h"

namespace
{

// Limits the printed lines only: with 43 findings, 40 are shown and then "... and 3 more". The
// verdict still counts them all.
constexpr int SHOWN_FINDINGS = 40;

// Indexed by an item's `via`, so the order must follow that enumeration. A name left out at the
// end would be a null pointer handed to printf.
const char *const via_names[VIA_COUNT] = {
    "BMC: notify request", "BMC: sub-agent", "BMC: agentxtrap", "BMC: copy",
    "BMC: spoilt",         "agent",          "log line",        "order",
};

// Indexed by destination number, 0 the soak's sink and 1 snmptrapd, and short enough for the
// five-character column of the tally tables.
const char *const dest_short[SOAK_DESTS] = {"sink", "trapd"};

void heading(const char *what)
{
    printf("\n== %s\n", what);
}

// The column widths here must stay equal to those in tally_row(), and requests_of_bmc() repeats
// them for its own table.
void tally_header()
{
    printf("%-22s %-5s %8s %9s %6s %9s %11s %9s %8s\n", "source", "dest", "emitted", "delivered",
           "dup ok", "explained", "unexplained", "kept back", "not sent");
}

// "explained" is the total over the loss rules, which notifications() breaks down below its table;
// "kept back" shows the `refused` count.
void tally_row(const char *name, const char *dest, const Tally &t)
{
    printf("%-22s %-5s %8ld %9ld %6ld %9ld %11ld %9ld %8ld\n", name, dest, t.emitted, t.delivered,
           t.duplicates_allowed, t.explained_total(), t.unexplained, t.refused, t.not_sent);
}

// Adds field by field, so a counter added to Tally must be added here too, or the "all" rows and
// the losses by rule would leave it out.
void add(Tally &sum, const Tally &t)
{
    sum.emitted += t.emitted;
    sum.delivered += t.delivered;
    sum.refused += t.refused;
    sum.not_sent += t.not_sent;
    sum.duplicates_allowed += t.duplicates_allowed;
    sum.unexplained += t.unexplained;
    for (int r = 0; r < RULE_COUNT; r++)
        sum.explained[r] += t.explained[r];
}

void notifications()
{
    heading("notifications, per trap destination (sink 127.0.0.1, trapd snmptrapd on 127.0.0.2)");
    tally_header();
    Tally per_dest[SOAK_DESTS];
    // Walks the BMC's sources by their numeric order. Copies get no row, because they are counted
    // separately below the table.
    for (int via = VIA_CTL; via <= VIA_SPOILT; via++) {
        if (via == VIA_COPY)
            continue;
        for (int d = 0; d < SOAK_DESTS; d++) {
            tally_row(via_names[via], dest_short[d], g_acc.bmc[via][d]);
            add(per_dest[d], g_acc.bmc[via][d]);
        }
    }
    for (int d = 0; d < SOAK_DESTS; d++) {
        tally_row("agent (nuvrev socket)", dest_short[d], g_acc.agent[d]);
        add(per_dest[d], g_acc.agent[d]);
    }
    // Printed last because the totals are complete only after both the BMC's rows and the agents'
    // rows have been added.
    for (int d = 0; d < SOAK_DESTS; d++)
        tally_row("all", dest_short[d], per_dest[d]);
    // Counts only copies that were really sent: the condition yields 1 or 0, so an item of this
    // kind that was never emitted adds nothing.
    long copies = 0;
    for (const Item &it : g_items)
        copies += it.via == VIA_COPY && it.emitted;
    // In each pair "a | b" the sink's figure comes first, then snmptrapd's.
    printf("duplicated packets sent: %ld; BMC resets sent %ld, relayed %ld, reset traps %ld | %ld; "
           "datagrams %ld | %ld; kernel drops at the destination sockets %ld | %ld\n",
           copies, g_resets_sent, g_resets_relayed, g_dest[0].resets, g_dest[1].resets,
           g_dest[0].datagrams, g_dest[1].datagrams, g_dest[0].socket_drops,
           g_dest[1].socket_drops);
    printf("explained losses by rule (sink | trapd):\n");
    // These two rules are left out here; agentx() prints counts of its own for sessions ended
    // first and answers spoilt. The other rules are listed even when their count is 0.
    for (const LossRuleRow &r : g_loss_rules) {
        if (r.rule == RULE_SESSION_ENDED || r.rule == RULE_ANSWER_SPOILT)
            continue;
        printf("  %-20s %7ld | %-7ld %s\n", r.name, per_dest[0].explained[r.rule],
               per_dest[1].explained[r.rule], r.text);
    }
}

void requests_of_bmc()
{
    heading("the BMC's log lines and shutdown orders (delivered: written to the system log)");
    // Uses the tally table's widths with empty text for the columns that do not apply here:
    // destination, allowed duplicates and kept back.
    printf("%-22s %-5s %8s %9s %6s %9s %11s %9s %8s\n", "kind", "", "emitted", "delivered", "",
           "explained", "unexplained", "", "not sent");
    printf("%-22s %-5s %8ld %9ld %6s %9ld %11ld %9s %8ld\n", "log lines", "",
           g_acc.log_lines.emitted, g_acc.log_lines.delivered, "",
           g_acc.log_lines.explained_total(), g_acc.log_lines.unexplained, "",
           g_acc.log_lines.not_sent);
    printf("%-22s %-5s %8ld %9ld %6s %9ld %11ld %9s %8ld\n", "shutdown orders", "",
           g_acc.orders.emitted, g_acc.orders.delivered, "", g_acc.orders.explained_total(),
           g_acc.orders.unexplained, "", g_acc.orders.not_sent);
    printf("orders: came due %ld (stand-in calls: reboot %ld, poweroff %ld, other %ld); pending "
           "timers ended %ld; orders that started no timer %ld\n",
           g_acc.orders_came_due, g_acc.calls_reboot, g_acc.calls_poweroff, g_acc.calls_other,
           g_acc.orders_aborted, g_log.not_started);
    // Log lines and orders share one figure per rule: 2 lines and 1 order explained by the same
    // rule print as 3. Rules that explained nothing are not listed.
    for (const LossRuleRow &r : g_loss_rules) {
        long n = g_acc.log_lines.explained[r.rule] + g_acc.orders.explained[r.rule];
        if (n > 0)
            printf("  %-20s %7ld\n", r.name, n);
    }
}

// How the agents of one kind left: "close 12, half-close 3, ...".
template <typename T> std::string ends_of(const std::vector<T> &v)
{
    // One counter per way of ending, indexed by `end`, which must therefore lie in 0..END_COUNT-1.
    long n[END_COUNT] = {};
    for (const T &x : v)
        n[x.end]++;
    std::string s;
    for (int e = 0; e < END_COUNT; e++) {
        if (n[e] > 0)
            s += (s.empty() ? "" : ", ") + std::string(g_end_names[e]) + " " + std::to_string(n[e]);
    }
    // The text is empty only when there were no agents at all, since each one raises some counter.
    return s.empty() ? "none" : s;
}

void agents()
{
    heading("agents");
    // The strings from ends_of() are temporaries that live until the printf call is over, so their
    // c_str() pointers stay valid for it.
    printf("on nuvrev's socket %zu connections (%s); sub-agents through nuvd %zu (%s)\n",
           g_rev_conns.size(), ends_of(g_rev_conns).c_str(), g_fwd_sessions.size(),
           ends_of(g_fwd_sessions).c_str());
}

void agentx()
{
    heading("AgentX requests of the sub-agents through nuvd");
    printf("sessions %ld (ended by nuvd %ld); requests sent %ld, answered %ld, session ended "
           "first %ld, answer spoilt by the BMC %ld, unexplained %ld; answers to no request %ld\n",
           g_acc.sessions, g_acc.sessions_ended_by_nuvd, g_acc.requests, g_acc.answered,
           g_acc.session_ended, g_acc.answer_spoilt, g_acc.requests_unexplained,
           g_unasked_responses);
    // Kept per session rather than in g_acc, so it is summed here.
    long master_requests = 0;
    for (const FwdSession &f : g_fwd_sessions)
        master_requests += f.master_requests;
    printf("managers' gets through the master %ld: answered with the sub-agent's value %ld, its "
           "session ended first %ld, the master's request spoilt by the BMC %ld, a connection "
           "child stopped meanwhile %ld, unexplained %ld; requests of the master that the "
           "sub-agents answered %ld\n",
           g_acc.gets, g_acc.gets_right, g_acc.gets_session_ended, g_acc.gets_spoilt,
           g_acc.gets_stopped, g_acc.gets_unexplained, master_requests);
}

void faults()
{
    heading("the schedule's events by kind (run / skipped: no state for it)");
    // The table of kinds decides the rows; the two count vectors may be shorter than it, and a
    // kind beyond their end shows 0.
    for (size_t k = 0; k < g_event_kind_count; k++) {
        long run = k < g_event_runs.size() ? g_event_runs[k] : 0;
        long skipped = k < g_event_skips.size() ? g_event_skips[k] : 0;
        printf("  %-58s %6ld / %ld\n", g_event_kinds[k].name, run, skipped);
    }
    printf("faults the BMC applied:");
    // Copied so that it can be sorted by kind, which makes the order of the line independent of
    // the container's.
    std::vector<std::pair<std::string, long>> applied(g_applied_faults.begin(),
                                                      g_applied_faults.end());
    std::sort(applied.begin(), applied.end());
    for (const auto &[kind, n] : applied)
        printf(" %s %ld,", kind.c_str(), n);
    printf(" claims refused %zu; daemon lines: refusals of spoilt packets %ld, no channel %ld, "
           "failed greetings %ld, agent stream refusals %ld\n",
           g_refusals.size(), g_log.refusals, g_log.no_channel, g_log.no_greeting, g_log.oversized);
    // Keyed by std::string so that equal roles are merged by their text; `role` itself is only a
    // pointer.
    std::map<std::string, int> stops;
    for (const ProcessStop &p : g_process_stops)
        stops[p.role]++;
    printf("processes stopped and continued:");
    for (const auto &[role, n] : stops)
        printf(" %s %d,", role.c_str(), n);
    printf(" %zu in all\n", g_process_stops.size());
}

// The figures of every run of one kind of process, taken together: the
// first run's start, the highest of all, the last run's end, and the most
// that one run grew by after its warm-up.
struct KindFigures {
    std::string kind;
    bool judged = false;
    int runs = 0, samples = 0;
    // -1 stands for no figure yet and loses to any real count in std::max. Growth starts at 0, so
    // a kind that never grew, or has no baseline, shows +0.
    int fd_start = -1, fd_max = -1, fd_end = -1, fd_growth = 0;
    long rss_start = -1, rss_max = -1, rss_end = -1;
    long anon_start = -1, anon_max = -1, anon_end = -1, anon_growth = 0;
};

// Folds g_tracked into one entry per kind, kept in the order in which the kinds first appear. The
// first and last run are taken from the order of g_tracked, so that order matters.
std::vector<KindFigures> figures_by_kind()
{
    std::vector<KindFigures> out;
    for (const Tracked &t : g_tracked) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const KindFigures &k) { return k.kind == t.kind; });
        // Only the first run of a kind sets the start figures and whether it is judged; later runs
        // leave them alone.
        if (it == out.end()) {
            KindFigures k;
            k.kind = t.kind;
            k.judged = t.judged;
            k.fd_start = t.fd_start;
            k.rss_start = t.rss_start;
            k.anon_start = t.anon_start;
            out.push_back(k);
            // push_back() may move the elements and leave the old iterator invalid, so it is taken
            // anew.
            it = out.end() - 1;
        }
        it->runs++;
        it->samples += t.samples;
        it->fd_max = std::max(it->fd_max, t.fd_max);
        // Overwritten by each run, so the last one's end figure remains, whereas the maxima keep
        // the highest of all runs.
        it->fd_end = t.fd_end;
        it->rss_max = std::max(it->rss_max, t.rss_max);
        it->rss_end = t.rss_end;
        it->anon_max = std::max(it->anon_max, t.anon_max);
        it->anon_end = t.anon_end;
        // A negative base means that the run has no baseline, so it is passed over. With base 12
        // and highest 15 the growth is 3, and a later run that grew by 1 leaves it at 3.
        if (t.fd_base >= 0)
            it->fd_growth = std::max(it->fd_growth, t.fd_max - t.fd_base);
        // Needs both the earlier and the late maximum: 5000 KiB before and 5200 KiB late give 200.
        // A run whose memory fell gives a negative difference and changes nothing.
        if (t.anon_base_max >= 0 && t.anon_late_max >= 0)
            it->anon_growth = std::max(it->anon_growth, t.anon_late_max - t.anon_base_max);
    }
    return out;
}

void resources()
{
    heading("processes (descriptors counted while waiting in the loop; resident memory in KiB: "
            "first run's start / highest / last run's end; growth: the most one run grew after "
            "its warm-up)");
    printf("%-24s %4s %7s %11s %6s %17s %6s %15s %6s %s\n", "process", "runs", "samples", "fds",
           "growth", "RSS", "", "anon", "growth", "judged");
    for (const KindFigures &k : figures_by_kind()) {
        char fds[32], rss[32], anon[32], fd_growth[16], anon_growth[16];
        snprintf(fds, sizeof(fds), "%d/%d/%d", k.fd_start, k.fd_max, k.fd_end);
        snprintf(rss, sizeof(rss), "%ld/%ld/%ld", k.rss_start, k.rss_max, k.rss_end);
        snprintf(anon, sizeof(anon), "%ld/%ld/%ld", k.anon_start, k.anon_max, k.anon_end);
        snprintf(fd_growth, sizeof(fd_growth), "+%d", k.fd_growth);
        snprintf(anon_growth, sizeof(anon_growth), "+%ld", k.anon_growth);
        // Peers are shown for information only. In a sanitizer build the daemons are judged by
        // descriptors but not by memory.
        const char *judged = !k.judged         ? "no (a peer)"
                             : g_opt.sanitized ? "descriptors (memory: sanitizer build)"
                                               : "yes";
        // The growth columns stay blank for peers, and the one after RSS is blank for every
        // process, as growth is worked out for anonymous memory only.
        printf("%-24s %4d %7d %11s %6s %17s %6s %15s %6s %s\n", k.kind.c_str(), k.runs, k.samples,
               fds, k.judged ? fd_growth : "", rss, "", anon, k.judged ? anon_growth : "", judged);
    }
    // The limits come from the constants, but "last quarter" and "90%" are plain text and must be
    // changed by hand if the judging changes.
    printf("bounds: descriptors at most %d above the first count after the warm-up; anonymous "
           "resident memory in the last quarter at most %ld KiB above its highest before; a daemon "
           "process that neither waits in accept() nor goes round its loop for %.0f s, or keeps "
           "a processor 90%% busy that long, is stuck\n",
           FD_SLACK, RSS_SLACK_KB, STUCK_S);
    printf("most at once: nuvd connection children %d, other daemon processes (shutdown timers, "
           "shell forks) %d, zombies %d; nuvd started %zu time(s), nuvrev %zu time(s)\n",
           g_max_children, g_max_timers, g_max_zombies, g_nuvd_runs.size(), g_nuvrev_runs.size());
}

} // namespace

// `seconds` is the time since the schedule began, including the finishing waits, so it normally
// exceeds the scheduled minutes.
void report_print(double seconds)
{
    printf("\nsoak: seed %llu, %.1f minutes scheduled, %.1f s in all, rate scale %.2f%s\n",
           static_cast<unsigned long long>(g_opt.seed), g_opt.minutes, seconds, g_opt.rate_scale,
           g_opt.plant_loss ? ", one loss planted" : "");
    notifications();
    requests_of_bmc();
    agents();
    agentx();
    stats_report();
    faults();
    resources();
    heading("findings");
    if (g_findings.empty())
        printf("none: every notification, log line, order and request is accounted for\n");
    for (size_t i = 0; i < g_findings.size() && i < SHOWN_FINDINGS; i++)
        printf("  %s\n", g_findings[i].c_str());
    if (g_findings.size() > SHOWN_FINDINGS)
        printf("  ... and %zu more\n", g_findings.size() - SHOWN_FINDINGS);
    // An id of 0 means that no planted loss was swallowed, so nothing is printed.
    if (g_planted_id != 0)
        printf("planted: the destinations swallowed %s\n", soak_id_text(g_planted_id).c_str());
    printf("soak: %s (seed %llu)\n", g_findings.empty() ? "passed" : "FAILED",
           static_cast<unsigned long long>(g_opt.seed));
}
