/*
 * Starts, watches and stops the processes the soak runs against: the BMC emulator, its AgentX
 * master, snmptrapd, and the two daemons under test. peers_start brings the peers up before the
 * daemons, since the daemons need them from their first moment. From then on peers_supervise must
 * be called often: it collects ended children, finds and follows nuvrev's listener, and starts
 * nuvrev again after each stop. The run lists record each start, with its latest entry as the
 * current instance. At the end peers_stop_daemons comes first, then peers_stop_rest.
 */
#include "tests/soak/soak_peers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/soak/soak.h"
#include "tests/soak/soak_sink.h"
#include "tests/soak/soak_stats.h"
#include "tests/support/sandbox_log.h"
#include "tests/system/faults_support.h"

extern char **environ;

const char *const NUVD_PROGRAM = NUVD_FAST_PATH;
const char *const NUVREV_PROGRAM = NUVREV_FAST_PATH;
const char *const NUVD_COMM = "nuvd_fast";
const char *const NUVREV_COMM = "nuvrev_fast";
// Same order as TARGETS: index 0 is the sink, index 1 snmptrapd.
const char *const g_dest_names[SOAK_DESTS] = {"127.0.0.1 (sink)", "127.0.0.2 (snmptrapd)"};

BmcsimRun g_bmc;
SnmpMaster g_master;
// One entry per start, oldest first; only the last can be the running one. A start appends and may
// move the entries, so a pointer from peers_nuvd or peers_nuvrev must not be kept across one.
std::vector<DaemonInstance> g_nuvd_runs;
std::vector<DaemonInstance> g_nuvrev_runs;
// This and the next two gate the remedy in peers_supervise: an idle nuvrev is woken only while
// reverse mode is wanted, no change of it is under way and the count of held channels is 0.
bool g_reverse_wanted = true;
bool g_reverse_changing = false;
int g_channels_held = 0;

namespace
{

constexpr const char *SNMP_XML = "/etc/vmware/snmp.xml";
// Both destinations use port 162, so they need different loopback addresses: the sink binds the
// first, snmptrapd the second.
constexpr const char *TARGETS = "127.0.0.1@162 soak;127.0.0.2@162 soak";
// How long a start may take before it counts as failed, and how long the
// listener of a stopped nuvrev may take to see its own request.
constexpr double START_WAIT_S = 20;
constexpr double LISTENER_STOP_WAIT_S = 20;
// The soak's loop turns about every 2 ms; this keeps the nudges to roughly ten a second.
constexpr double NUDGE_EVERY_S = 0.1;
constexpr double REMEDY_AGAIN_S = 0.5;

// -1 while snmptrapd is not running, so that peers_stop_rest neither signals nor waits for a
// process already collected.
pid_t trapd_pid = -1;
// Set once by peers_stop_daemons and not cleared: from then on peers_supervise leaves an ended
// nuvrev down.
bool final_stop = false;
double last_nudge = 0;

// A child of another part of the soak, with the callback for its end. `ctx` is handed back as it
// came, so what it points to must last until then.
struct TrackedChild {
    pid_t pid;
    void (*done)(pid_t pid, int status, void *ctx);
    void *ctx;
};
std::vector<TrackedChild> tracked;

// Folds a wait status into one number as a shell does: exit 3 gives 3, death by SIGKILL (9) gives
// 128 + 9 = 137.
int exit_status(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Only the file's existence matters here: one already there keeps its content.
void touch(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

// Starts `program` (no arguments), as the host's start-up does, with its
// output in the work directory; the start is the next of `runs`.
void daemon_start(const char *program, const char *name, std::vector<DaemonInstance> &runs)
{
    DaemonInstance d;
    d.number = static_cast<int>(runs.size()) + 1;
    d.started = soak_now();
    std::string out = g_opt.dir + "/" + name + "." + std::to_string(d.number) + ".out";
    d.pid = fork();
    if (d.pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o >= 0) {
            dup2(o, 1);
            dup2(o, 2);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        // The daemon must not inherit the soak's descriptors, such as the sink's socket; a copy
        // held by a daemon would keep it open after the soak closed its own. Output and input are
        // on 0 to 2 by now.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        char *argv[] = {const_cast<char *>(program), nullptr};
        execve(program, argv, environ);
        // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied
        // from the soak. The failure then shows up as a daemon that ended with status 127.
        _exit(127);
    }
    runs.push_back(d);
    if (g_opt.verbose)
        soak_say("%s #%d started, pid %d", name, d.number, static_cast<int>(d.pid));
}

void nuvd_start()
{
    daemon_start(NUVD_PROGRAM, "nuvd", g_nuvd_runs);
}

void nuvrev_start()
{
    daemon_start(NUVREV_PROGRAM, "nuvrev", g_nuvrev_runs);
}

// A process that has ended: gone, or a zombie left for the first process.
bool process_gone(pid_t pid)
{
    return pid <= 0 || faults_state(pid) == 0 || faults_state(pid) == 'Z';
}

// nuvrev's listener: the process of its program that the main process
// forked and that leads a session of its own. It is forked before the
// session opens a channel, so before any shutdown timer can exist.
void nuvrev_find_listener(DaemonInstance &d)
{
    // Matching on the parent works only while the main process lives, since its children get
    // another parent when it ends. That is why peers_supervise searches only during the run. With
    // no match the listener stays unset and the next turn looks again.
    for (pid_t p : faults_processes(NUVREV_COMM)) {
        if (p != d.pid && faults_session(p) == p && parent_of(p) == d.pid) {
            d.listener = p;
            return;
        }
    }
}

// Connects to nuvrev's agent socket and leaves at once: a listener that
// waits in accept() sees its stop request only once an agent has come.
void nudge_listener()
{
    // Non-blocking, so that a listener with a full queue cannot stall the soak's loop; the result
    // of connect is ignored because the next nudge tries again.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, AGENT_TRAP_SOCKET, sizeof(sa.sun_path) - 1);
    connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    close(fd);
}

void daemon_ended(DaemonInstance &d, int status, const char *what)
{
    d.ended = soak_now();
    d.status = exit_status(status);
    if (g_opt.verbose)
        soak_say("%s #%d (pid %d) ended with status %d", what, d.number, static_cast<int>(d.pid),
                 d.status);
}

// Sorts an ended child by pid: the current nuvd, the current nuvrev, a peer, then the tracked
// children. A pid that matches none of them is dropped without a finding.
void reaped(pid_t pid, int status)
{
    DaemonInstance *nuvd = peers_nuvd();
    if (nuvd != nullptr && pid == nuvd->pid) {
        daemon_ended(*nuvd, status, "nuvd");
        nuvd->by_final_stop = final_stop;
        return;
    }
    if (!g_nuvrev_runs.empty() && pid == g_nuvrev_runs.back().pid &&
        g_nuvrev_runs.back().ended == 0) {
        daemon_ended(g_nuvrev_runs.back(), status, "nuvrev");
        return;
    }
    // The peers are meant to outlast the supervised part of the run, so an end seen here is a
    // finding whatever its status. The pid is cleared because the system may give it to another
    // process.
    if (pid == g_bmc.pid || pid == g_master.pid || pid == trapd_pid) {
        soak_finding("a peer ended during the run (pid " + std::to_string(pid) + ", status " +
                     std::to_string(exit_status(status)) + ")");
        if (pid == g_bmc.pid)
            g_bmc.pid = -1;
        else if (pid == g_master.pid)
            g_master.pid = -1;
        else
            trapd_pid = -1;
        return;
    }
    for (auto it = tracked.begin(); it != tracked.end(); ++it) {
        if (it->pid == pid) {
            // Copied and erased before the call: the callback may track another child, which could
            // move the vector's elements and leave `it` invalid.
            TrackedChild c = *it;
            tracked.erase(it);
            c.done(pid, exit_status(status), c.ctx);
            return;
        }
    }
}

// Starts the second destination and waits until its log shows the version line it writes on
// starting.
bool trapd_start()
{
    std::string conf = g_opt.dir + "/snmptrapd.conf";
    std::string log = g_opt.dir + "/trapd.log";
    write_text(conf, "disableAuthorization yes\ndoNotRetainNotificationLogs yes\n");
    // A log left by an earlier run would hold the version line already and end the wait below too
    // early.
    unlink(log.c_str());
    trapd_pid = fork();
    if (trapd_pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // With -f snmptrapd stays in the foreground, so trapd_pid is the process itself and not a
        // parent that exits at once. -C with -c reads only the configuration written above; -On
        // and -n keep OIDs and addresses numeric.
        execlp("snmptrapd", "snmptrapd", "-f", "-Lf", log.c_str(), "-C", "-c", conf.c_str(), "-m",
               "", "-M", "/nonexistent", "-On", "-n", "-F", "TRAP|%b|%N|%q|%V~~%v\n",
               "udp:127.0.0.2:162", static_cast<char *>(nullptr));
        _exit(127);
    }
    return wait_until(
        [&] { return faults_read(log).find("NET-SNMP version") != std::string::npos; },
        static_cast<int>(START_WAIT_S * 1000));
}

} // namespace

// Reads the fourth field of /proc/PID/stat. The program name in parentheses may itself hold spaces
// or parentheses, so the search is for the last one. In "77 (nuvrev_fast) S 42" it is at index 15,
// the state at 17 and the parent from 19, hence + 4, which gives 42. A process that has gone
// leaves no text and gives -1.
pid_t parent_of(pid_t pid)
{
    std::string stat = faults_read("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size())
        return -1;
    return static_cast<pid_t>(strtol(stat.c_str() + paren + 4, nullptr, 10));
}

DaemonInstance *peers_nuvrev()
{
    if (g_nuvrev_runs.empty() || g_nuvrev_runs.back().ended != 0)
        return nullptr;
    return &g_nuvrev_runs.back();
}

DaemonInstance *peers_nuvd()
{
    if (g_nuvd_runs.empty() || g_nuvd_runs.back().ended != 0)
        return nullptr;
    return &g_nuvd_runs.back();
}

pid_t peers_trapd()
{
    return trapd_pid;
}

// Returns false at the first peer that fails and leaves the earlier ones running; the caller then
// clears up with peers_stop_rest.
bool peers_start()
{
    mkdir(SOAK_SOCKETS, 0700);
    mkdir(g_opt.dir.c_str(), 0755);
    // Written before the daemons start, so that the targets are in place when they first look for
    // them.
    write_text(SNMP_XML, std::string("<config>\n  <snmpSettings>\n    <enable>true</enable>\n") +
                             "    <targets>" + TARGETS +
                             "</targets>\n  </snmpSettings>\n</config>\n");
    sandbox_write_out("localcli.network_ip_interface_ipv4_get",
                      "Name  IPv4 Address  IPv4 Netmask   IPv4 Broadcast  Address Type  DHCP DNS\n"
                      "----  ------------  -------------  --------------  ------------  --------\n"
                      "vmk0  192.0.2.7     255.255.255.0  192.0.2.255     DHCP          true\n");
    // The master waits for a sub-agent's answer longer than a loaded host
    // takes, and asks once: a manager's get either comes back or its
    // sub-agent's session has ended.
    if (!snmp_master_start(g_master, SOAK_MASTER_DIR, SOAK_MANAGER_PORT,
                           "agentXTimeout 10\nagentXRetries 0\n")) {
        fprintf(stderr, "soak: snmpd (the BMC's AgentX master) did not start\n");
        return false;
    }
    // Comes after the master because it is given the master's socket.
    if (!bmcsim_start(g_bmc, {"--ctl", SOAK_CTL, "--events", g_opt.dir + "/events.jsonl",
                              "--agentx-master", g_master.socket, "--agentx-listen",
                              SOAK_BMC_AGENTX, "--var", "RZHVM6=01"})) {
        fprintf(stderr, "soak: bmcsim did not start\n");
        return false;
    }
    if (!trapd_start()) {
        fprintf(stderr, "soak: snmptrapd did not start\n");
        return false;
    }
    if (!sink_open()) {
        fprintf(stderr, "soak: the UDP sink could not bind 127.0.0.1:162\n");
        return false;
    }
    nuvd_start();
    nuvrev_start();
    struct stat st {
    };
    // The condition itself supervises: without that call the listener would not be found and the
    // wait could not succeed. Up means a connected channel in the emulator, both daemon sockets
    // present and the listener known.
    bool up = wait_until(
        [&] {
            peers_supervise();
            bool connected = false;
            for (const std::string &l : bmcsim_ctl(g_bmc, "show"))
                connected = connected || l.rfind("connected ", 0) == 0;
            return connected && stat(NUVD_SOCKET_PATH, &st) == 0 &&
                   stat(AGENT_TRAP_SOCKET, &st) == 0 && peers_nuvrev() != nullptr &&
                   peers_nuvrev()->listener > 0;
        },
        static_cast<int>(START_WAIT_S * 1000));
    if (!up)
        fprintf(stderr, "soak: the daemons did not come up (nuvd socket, nuvrev session)\n");
    return up;
}

// For children that the caller forked itself. peers_supervise waits for any child, so an untracked
// one would be collected there and its status lost to the caller.
void peers_track_child(pid_t pid, void (*done)(pid_t pid, int status, void *ctx), void *ctx)
{
    tracked.push_back(TrackedChild{pid, done, ctx});
}

// One turn of supervision, without waiting except while nuvctl runs for the remedy. nuvrev moves
// through running, main process ended with the listener left, and both ended, which leads to the
// next start. nuvd is only collected, not started again.
void peers_supervise()
{
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        reaped(pid, status);

    if (g_nuvrev_runs.empty())
        return;
    DaemonInstance &d = g_nuvrev_runs.back();
    bool running = d.ended == 0;
    if (running && d.listener < 0 && !d.idle)
        nuvrev_find_listener(d);
    // The listener is nuvrev's child and not the soak's, so waitpid cannot report it; its state is
    // polled instead.
    if (d.listener > 0 && d.listener_ended == 0 && process_gone(d.listener))
        d.listener_ended = soak_now();
    if (running) {
        if (d.idle && g_reverse_wanted && !g_reverse_changing && g_channels_held == 0 &&
            !d.remedied && soak_mono() >= d.remedy_at) {
            // The operator's remedy for a nuvrev that found the mode off
            // although it is on (its read of the setting failed): "nuvctl
            // reverse on", which wakes the idle daemon; again a little later
            // when nuvctl could not reach the BMC.
            d.remedied = peers_nuvctl({"reverse", "--wait", "0", "on"}) == 0;
            d.remedy_at = soak_mono() + REMEDY_AGAIN_S;
        }
        return;
    }
    // The main process has ended. It is started again once its listener
    // has ended too; meanwhile agents come to the listener, as the host's
    // agent keeps doing, so that it sees its stop request.
    bool listener_left = d.listener > 0 && d.listener_ended == 0;
    if (listener_left) {
        if (soak_mono() - last_nudge >= NUDGE_EVERY_S) {
            last_nudge = soak_mono();
            nudge_listener();
        }
        if (soak_now() - d.ended > LISTENER_STOP_WAIT_S) {
            soak_finding("the agent trap listener of nuvrev #" + std::to_string(d.number) +
                         " did not take its stop request within " +
                         std::to_string(static_cast<int>(LISTENER_STOP_WAIT_S)) + " s");
            // Recorded as ended at once, without waiting for the kill to show, so that the next
            // turn can go on to the restart.
            kill(d.listener, SIGKILL);
            d.listener_ended = soak_now();
            d.listener_killed = true;
        }
        return;
    }
    if (!final_stop) {
        // The counts of the run that ended, before the next start makes its
        // statistics file afresh.
        stats_snapshot();
        // The start appends to g_nuvrev_runs, which may move its entries: `d` must not be used
        // after this.
        nuvrev_start();
    }
}

// Leaves both stop files and returns at once; the end is seen later by peers_supervise. The mark
// on the instance tells an end that was asked for from one that was not.
void peers_request_nuvrev_stop()
{
    DaemonInstance *d = peers_nuvrev();
    if (d != nullptr)
        d->stop_asked = true;
    touch(NUVREV_QEL_STOP_FILE);
    touch(NUVREV_BMC_STOP_FILE);
}

bool peers_stop_daemons()
{
    // Must come before any stop is asked for, or peers_supervise would start nuvrev again as soon
    // as it ended.
    final_stop = true;
    bool ok = true;
    // An idle nuvrev ends on the restart marker, a running one on its
    // stop requests.
    if (peers_nuvrev() != nullptr) {
        if (peers_nuvrev()->idle)
            touch(NUVREV_RESTART_FILE);
        else
            peers_request_nuvrev_stop();
    }
    // Waits 25 s, 5 more than peers_supervise gives the listener before it kills it, so that a
    // stuck listener is normally dealt with there first. An unset listener counts as ended.
    bool stopped = wait_until(
        [] {
            peers_supervise();
            const DaemonInstance &d = g_nuvrev_runs.back();
            return d.ended != 0 && (d.listener < 0 || d.listener_ended != 0);
        },
        static_cast<int>((LISTENER_STOP_WAIT_S + 5) * 1000));
    if (!stopped) {
        soak_finding("nuvrev did not stop on its stop requests at the end of the run");
        ok = false;
    }
    DaemonInstance *nuvd = peers_nuvd();
    if (nuvd != nullptr) {
        kill(nuvd->pid, SIGTERM);
        wait_until(
            [] {
                peers_supervise();
                return peers_nuvd() == nullptr;
            },
            10000);
    }
    return ok;
}

// Kills by program name and not by recorded pid, which also reaches listeners and shutdown timers
// that no run list holds. It also serves after a start that failed halfway.
void peers_stop_rest()
{
    for (pid_t p : faults_processes(NUVD_COMM))
        kill(p, SIGKILL);
    for (pid_t p : faults_processes(NUVREV_COMM))
        kill(p, SIGKILL);
    if (trapd_pid > 0) {
        kill(trapd_pid, SIGTERM);
        // Once this returns snmptrapd writes no more, so a later read of its log finds all it will
        // hold.
        waitpid(trapd_pid, nullptr, 0);
        trapd_pid = -1;
    }
    bmcsim_stop(g_bmc);
    snmp_master_stop(g_master);
}

// Runs a command to its end and appends its output to `out`, blocking the soak's loop meanwhile.
// Gives -1 when the fork fails and 127 when the program cannot be run.
int peers_run(const std::vector<std::string> &argv, const std::string &out)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (o >= 0) {
            dup2(o, 1);
            dup2(o, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // Waits for this pid alone, so that the ends of other children stay for peers_supervise to
    // collect. A signal that interrupts the wait only repeats it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_status(status);
}

int peers_nuvctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {NUVCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return peers_run(argv, g_opt.dir + "/nuvctl.out");
}

// The processes named `comm` that are neither a live daemon, a known live listener nor a direct
// child of the running nuvd. What remains is taken as shutdown timers, and the end of the run
// waits for this list to be empty.
std::vector<pid_t> peers_program_processes(const char *comm)
{
    std::vector<pid_t> out;
    pid_t nuvd = peers_nuvd() != nullptr ? peers_nuvd()->pid : -1;
    for (pid_t p : faults_processes(comm)) {
        bool known = false;
        for (const DaemonInstance &d : g_nuvrev_runs)
            known =
                known || (p == d.pid && d.ended == 0) || (p == d.listener && d.listener_ended == 0);
        for (const DaemonInstance &d : g_nuvd_runs)
            known = known || (p == d.pid && d.ended == 0);
        // A child of nuvd counts only once nuvd is no longer its parent. With no nuvd running
        // there is no such exemption.
        if (!known && (nuvd < 0 || parent_of(p) != nuvd))
            out.push_back(p);
    }
    return out;
}
