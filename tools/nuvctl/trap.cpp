#include "tools/nuvctl/trap.h"

#include "proxy/nuvrev_counters.h"
#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/daemon_stats.h"
#include "tools/nuvctl/notify_pdu.h"
#include "tools/nuvctl/nuvctl.h"
#include "tools/nuvctl/nuvrev_state.h"
#include "tools/nuvctl/procs.h"
#include "tools/nuvctl/text_escape.h"
#include "utils/daemon_files.h"
#include "utils/flag_files.h"
#include "utils/run_files.h"
#include "utils/unix_connect.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace
{

// The counters of nuvrev's that tell what became of the PDU.
using namespace nuvrev_counter;

const char TRAP_USAGE[] =
    "usage: nuvctl trap [--socket PATH] [--uptime TICKS] [--wait SECONDS] OID\n"
    "                   [NAME TYPE VALUE]...\n"
    "Sends one AgentX Notify-PDU (sysUpTime.0, snmpTrapOID.0 = OID, then the\n"
    "bindings) to nuvrev's agent trap socket (default /opt/qeld/sockets/agentx/nuvd),\n"
    "then watches nuvrev's counters for up to SECONDS (default 5) and tells what\n"
    "went out: the datagrams per destination and what else was counted meanwhile,\n"
    "or why nothing was sent. Exit status 0 when datagrams went out, 3 when the PDU\n"
    "still waits for the listener (after its pause; it goes out then: do not send\n"
    "it again), 1 otherwise.\n"
    "TYPE: i INTEGER, u Gauge32, c Counter32, t TimeTicks, a IpAddress,\n"
    "o OBJECT IDENTIFIER, s OCTET STRING, x OCTET STRING in hex, n Null.\n"
    "TICKS: hundredths of a second (default: the host's uptime).\n";

// Seconds the counters are watched when no --wait is given.
constexpr int TRAP_WAIT_DEFAULT_S = 5;
// Exit status when the PDU still waits for the listener at the end of the
// watch: handed over, to go out later.
constexpr int TRAP_QUEUED = 3;

// The host's uptime in hundredths of a second (32 bits, as TimeTicks).
uint32_t host_uptime_ticks()
{
    struct sysinfo si {
    };
    // A failure costs only the true uptime: the notification then carries 0 ticks.
    if (sysinfo(&si) != 0)
        return 0;
    // Multiplied in 64 bits and then cut to 32, so the value wraps after about 497 days, as
    // TimeTicks do: 42949673 seconds make 4294967300 ticks, which become 4.
    return static_cast<uint32_t>(static_cast<unsigned long long>(si.uptime) * 100);
}

// Connects to the stream socket at `path` and sends `pdu` in one send.
// 0, or -1 with `err`.
int trap_send(const std::string &path, const std::vector<uint8_t> &pdu, std::string &err)
{
    UnixConnectStep step;
    int fd = unix_connect_to(path.c_str(), SOCK_STREAM | SOCK_CLOEXEC, &step);
    if (fd < 0) {
        err = std::string(step == UNIX_CONNECT_SOCKET ? "socket: " : "connect: ") + strerror(errno);
        return -1;
    }
    int r = -1;
    ssize_t n = send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(pdu.size()))
        r = 0;
    else
        err = n < 0 ? std::string("send: ") + strerror(errno) : "send: cut short";
    close(fd);
    return r;
}

// One line of the report: its label in a column, then the text (which
// may hold texts of the statistics file: escaped for the terminal).
void trap_line(const char *label, const std::string &text)
{
    printf("%-19s%s\n", label, text_escape(text).c_str());
}

// "14:03:07": a stamp of the statistics file as the local time of day.
std::string clock_text(uint64_t stamp)
{
    return stats_time_text(static_cast<int64_t>(stamp), "%H:%M:%S");
}

// How much the member `label` of `family` rose from `before` to `after`.
uint64_t member_rise(const DaemonStats &before, const DaemonStats &after, const StatsName &family,
                     const std::string &label)
{
    uint64_t b = daemon_stats_member(before, family, label);
    uint64_t a = daemon_stats_member(after, family, label);
    return a > b ? a - b : 0;
}

// How much the counter `n` rose from `before` to `after`.
uint64_t entry_rise(const DaemonStats &before, const DaemonStats &after, const StatsName &n)
{
    return member_rise(before, after, n, n.label);
}

// The labels of the family, in the file's order.
std::vector<std::string> family_labels(const DaemonStats &s, const StatsName &family)
{
    std::vector<std::string> labels;
    for (const StatsEntry &e : s.file.entries) {
        if (e.name == family.name && !e.label_key.empty())
            labels.push_back(e.label);
    }
    return labels;
}

uint64_t family_rise(const DaemonStats &before, const DaemonStats &after, const StatsName &family)
{
    uint64_t rise = 0;
    for (const std::string &label : family_labels(after, family))
        rise += member_rise(before, after, family, label);
    return rise;
}

// What nuvrev counts instead of a trap sent: each reason in its words. A
// reason that this table lacks is named by its counter alone.
struct TrapLoss {
    StatsName counter;
    const char *text;
};

const TrapLoss trap_losses[] = {
    {agent_pdus_dropped_too_long, "nuvrev dropped the PDU: more than 4080 bytes"},
    {agent_pdus_dropped_out_of_step, "nuvrev dropped the PDU: its header is out of step"},
    {agent_pdus_dropped_oversized,
     "nuvrev dropped the PDU: it announces a payload of 64 KiB or more"},
    {agent_pdus_dropped_unfinished, "nuvrev dropped the PDU: the connection ended inside it"},
    {traps_refused_snmp_disabled, "nuvrev refused the trap: the host's SNMP agent is disabled"},
    {traps_refused_trap_oid, "nuvrev refused the trap: no usable notification OID"},
    {traps_refused_binding, "nuvrev refused the trap: a binding cannot be encoded"},
    {traps_refused_no_destinations, "no trap destination is configured"},
};

// The families of trap_losses, in the order they are reported, each with
// the report's label.
struct LossFamily {
    StatsName family;
    const char *report_label;
};

const LossFamily loss_families[] = {{agent_pdus_dropped, "dropped"}, {traps_refused, "refused"}};

// The words for the member `label` of `family`.
std::string loss_text(const StatsName &family, const std::string &label)
{
    for (const TrapLoss &l : trap_losses) {
        if (strcmp(l.counter.name, family.name) == 0 && label == l.counter.label)
            return l.text;
    }
    return std::string("nuvrev counted ") + family.name + "[" + label + "]";
}

// What the statistics file and the flag files say of the agent trap
// listener before the hand-over: whether to hand the PDU over at all, the
// line that says why not or what the listener does, and what keeps a
// handed-over PDU from going out at once ("" when nothing does): its pid,
// the time it takes the next agent (0 when that waits for another agent's
// hang-up) and the words.
struct ListenerLook {
    bool hand_over = false;
    std::string text;
    std::string delay;
    int pid = 0;
    uint64_t ready = 0;
};

bool procs_have(const std::vector<DaemonProcess> &procs, int pid)
{
    return std::any_of(procs.begin(), procs.end(),
                       [pid](const DaemonProcess &p) { return p.pid == pid; });
}

ListenerLook listener_look(const DaemonStats &s)
{
    ListenerLook look;
    std::vector<DaemonProcess> procs = procs_find("nuvrev");
    if (nuvrev_state(s, procs) == NUVREV_IDLE) {
        look.text = "nuvrev is idle (pid " + procs_text(procs) +
                    "): it found the reverse mode or the host's SNMP agent off at its start "
                    "(nuvctl status tells which); nothing handed over";
        return look;
    }
    if (!s.live) {
        look.text = "nuvrev is not running (" + s.path + ": " + s.why + "): nothing handed over";
        return look;
    }
    int pid = static_cast<int>(daemon_stats_value(s, listener_pid));
    look.pid = pid;
    bool listener_lives = procs_have(procs, pid);
    std::string pause = std::to_string(AGENT_HANGUP_PAUSE_S) + " s";
    if (pid != 0 && !listener_lives) {
        look.text = "nuvrev's agent trap listener (pid " + std::to_string(pid) +
                    ") has ended: nothing handed over";
        return look;
    }
    if (flag_exists(NUVREV_QEL_STOP_FILE)) {
        look.text = std::string("a stop request is pending (") + NUVREV_QEL_STOP_FILE +
                    "): the agent trap listener is to exit; nothing handed over";
        return look;
    }
    look.hand_over = true;
    uint64_t connections = daemon_stats_value(s, agent_connections);
    uint64_t hangups = daemon_stats_value(s, agent_hangups);
    // Connections closed for a stream out of step end without a pause.
    uint64_t ended = hangups + daemon_stats_value(s, agent_streams_ended);
    uint64_t hung_up = daemon_stats_last(s, agent_hangups);
    std::string listener = " (pid " + std::to_string(pid) + ")";
    if (pid == 0) {
        look.text = "starting: not listening yet";
    } else if (connections > ended) {
        uint64_t since = daemon_stats_last(s, agent_connections);
        look.text = "serving another agent, connected at " + clock_text(since) +
                    ": it takes the next agent " + pause + " after that one hangs up" + listener;
        look.delay = "the listener serves another agent and takes the next one only " + pause +
                     " after that one hangs up; the PDU waits for it in the socket's backlog";
    } else if (flag_exists(NUVREV_RUNNING_FILE)) {
        look.text = "waiting for an agent" + listener;
    } else if (hangups == 0) {
        look.text = "starting: not waiting for an agent yet (no running marker)" + listener;
    } else {
        uint64_t ready = hung_up + AGENT_HANGUP_PAUSE_S;
        if (ready > static_cast<uint64_t>(time(nullptr))) {
            look.text = "in its pause after an agent hung up at " + clock_text(hung_up) +
                        ": it takes the next agent at " + clock_text(ready) + listener;
            look.delay = "the listener takes the next agent only after its pause, at " +
                         clock_text(ready) + "; the PDU waits for it in the socket's backlog";
            look.ready = ready;
        } else {
            look.text = std::string("the running marker is absent, though the pause after "
                                    "the hang-up at ") +
                        clock_text(hung_up) + " ended at " + clock_text(ready) + listener;
        }
    }
    return look;
}

// True once nuvrev has counted all that becomes of one notification of the
// agent: dropped, refused, or, for every trap it built or refused for its
// contents meanwhile (others' included), a datagram sent or failed for
// every destination; or once the counts are no longer those of the same
// run.
bool trap_settled(const DaemonStats &before, const DaemonStats &after)
{
    if (!daemon_stats_same_run(before, after))
        return true;
    if (family_rise(before, after, agent_pdus_dropped) > 0)
        return true;
    if (entry_rise(before, after, notifications_agent) == 0)
        return false;
    if (entry_rise(before, after, traps_refused_snmp_disabled) > 0 ||
        entry_rise(before, after, traps_refused_no_destinations) > 0)
        return true;
    std::vector<std::string> dests = family_labels(after, datagrams_sent);
    if (dests.empty())
        return family_rise(before, after, traps_refused) > 0;
    // The datagrams of a trap are counted after the trap.
    uint64_t traps = entry_rise(before, after, traps_built) +
                     entry_rise(before, after, traps_refused_trap_oid) +
                     entry_rise(before, after, traps_refused_binding);
    if (traps == 0)
        return false;
    for (const std::string &d : dests) {
        if (member_rise(before, after, datagrams_sent, d) +
                member_rise(before, after, datagrams_failed, d) <
            traps)
            return false;
    }
    return true;
}

// The PDU waits in the socket's backlog for a listener that lives and
// takes it later (after its pause, or after another agent's hang-up): not
// sent yet, and not to be sent again. Exit status TRAP_QUEUED.
int trap_queued(const ListenerLook &look)
{
    std::string cover = "a longer --wait waits for it";
    if (look.ready != 0) {
        long long left = static_cast<long long>(look.ready) - static_cast<long long>(time(nullptr));
        cover =
            "--wait " + std::to_string(std::max(0LL, left) + TRAP_WAIT_DEFAULT_S) + " waits for it";
    }
    fprintf(stderr, "nuvctl: trap: queued, not sent yet: %s; it goes out when taken (%s)\n",
            look.delay.c_str(), cover.c_str());
    return TRAP_QUEUED;
}

// The report of what the counters did after the hand-over, and the exit
// status: 0 only when nuvrev took the connection and the notification and
// sent datagrams.
int trap_report(const DaemonStats &before, const DaemonStats &after, const ListenerLook &look,
                int wait_s)
{
    if (!daemon_stats_same_run(before, after))
        return nuvctl_fail("trap: nuvrev ended or started again while nuvctl watched (%s: %s): "
                           "its counts tell nothing of the PDU",
                           after.path.c_str(), after.read ? "another run" : after.why.c_str());
    uint64_t connections = entry_rise(before, after, agent_connections);
    uint64_t agent = entry_rise(before, after, notifications_agent);
    uint64_t bmc = entry_rise(before, after, notifications_bmc);
    uint64_t sent = 0;
    std::vector<std::string> failed;
    if (agent > 0) {
        const char *label = "datagrams";
        for (const std::string &d : family_labels(after, datagrams_sent)) {
            uint64_t s = member_rise(before, after, datagrams_sent, d);
            uint64_t f = member_rise(before, after, datagrams_failed, d);
            trap_line(label,
                      d + ": " + std::to_string(s) + " sent, " + std::to_string(f) + " failed");
            label = "";
            sent += s;
            if (f > 0)
                failed.push_back(d);
        }
    }
    std::string lost;
    for (const LossFamily &family : loss_families) {
        for (const std::string &label : family_labels(after, family.family)) {
            if (member_rise(before, after, family.family, label) == 0)
                continue;
            std::string text = loss_text(family.family, label);
            trap_line(family.report_label, label + ": " + text);
            if (lost.empty())
                lost = text_escape(text + " (" + family.family.name + "[" + label + "])");
        }
    }
    if (bmc > 0 || agent > 1) {
        std::string other;
        if (bmc > 0)
            other = std::to_string(bmc) + " notification" + (bmc == 1 ? "" : "s") + " of the BMC";
        if (agent > 1)
            other +=
                (other.empty() ? "" : " and ") + std::to_string(agent - 1) + " more of the agent";
        trap_line("other traffic", other + " counted meanwhile: the counts above include theirs");
    }
    if (sent > 0 && agent > 0 && connections > 0)
        return 0;
    std::string within = "nothing sent within " + std::to_string(wait_s) + " s: ";
    if (!lost.empty())
        return nuvctl_fail("trap: nothing sent: %s", lost.c_str());
    if (!failed.empty()) {
        std::string list;
        for (const std::string &d : failed)
            list += (list.empty() ? "" : ", ") + text_escape(d);
        return nuvctl_fail("trap: nothing sent: the datagrams failed (%s)", list.c_str());
    }
    if (agent > 0)
        return nuvctl_fail("trap: %snuvrev took the notification but counted no datagram yet",
                           within.c_str());
    if (connections > 0)
        return nuvctl_fail("trap: %snuvrev took the connection but counted no notification yet",
                           within.c_str());
    if (!look.delay.empty() && procs_have(procs_find("nuvrev"), look.pid))
        return trap_queued(look);
    if (!look.delay.empty())
        return nuvctl_fail("trap: %sthe agent trap listener (pid %d) has ended", within.c_str(),
                           look.pid);
    return nuvctl_fail("trap: %snuvrev counted nothing of it", within.c_str());
}

} // namespace

int trap_main(int argc, char **argv)
{
    static const option trap_options[] = {
        {"socket", required_argument, nullptr, 's'},
        {"uptime", required_argument, nullptr, 'u'},
        {"wait", required_argument, nullptr, 'w'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string path = AGENT_TRAP_SOCKET;
    uint32_t uptime = host_uptime_ticks();
    int wait_s = TRAP_WAIT_DEFAULT_S;
    std::vector<char *> words;
    cmdline_options_first(argc, argv, words, "+:h", trap_options);
    int c;
    while ((c = getopt_long(argc, argv, "+:h", trap_options, nullptr)) != -1) {
        unsigned long long v = 0;
        switch (c) {
        case 's':
            path = optarg;
            break;
        case 'u':
            if (!cmdline_number(optarg, UINT32_MAX, v))
                return cmdline_usage_error("nuvctl", "--uptime takes 0..4294967295");
            uptime = static_cast<uint32_t>(v);
            break;
        case 'w':
            if (!cmdline_number(optarg, NUVCTL_WAIT_MAX_S, v))
                return cmdline_usage_error("nuvctl", "--wait takes 0..3600 seconds");
            wait_s = static_cast<int>(v);
            break;
        case 'h':
            fputs(TRAP_USAGE, stdout);
            return 0;
        default:
            return nuvctl_option_error(c, argv, trap_options);
        }
    }
    int left = argc - optind;
    if (left < 1 || (left - 1) % 3 != 0)
        return cmdline_usage_error("nuvctl",
                                   "trap takes OID and NAME TYPE VALUE triples (see nuvctl trap "
                                   "--help)");
    std::vector<NotifyBinding> bindings;
    for (int i = optind + 1; i + 2 < argc; i += 3)
        bindings.push_back(NotifyBinding{argv[i], argv[i + 1], argv[i + 2]});
    std::vector<uint8_t> pdu;
    std::string err;
    if (!notify_build(argv[optind], uptime, bindings, pdu, err))
        return cmdline_usage_error("nuvctl", ("trap: " + err).c_str());

    // Each line as it is known: the watch may take a while.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    DaemonStats before = daemon_stats_read("nuvrev", NUVREV_STATS_FILE);
    ListenerLook look = listener_look(before);
    if (!look.hand_over)
        return nuvctl_fail("trap: %s", look.text.c_str());
    trap_line("listener", look.text);
    if (trap_send(path, pdu, err) != 0)
        return nuvctl_fail("trap: %s: %s", path.c_str(), err.c_str());
    trap_line("handed over", "a " + std::to_string(pdu.size()) + "-byte Notify-PDU to " + path);
    DaemonStats after;
    nuvctl_watch(
        [&] {
            after = daemon_stats_read("nuvrev", NUVREV_STATS_FILE);
            return trap_settled(before, after);
        },
        wait_s);
    return trap_report(before, after, look, wait_s);
}
