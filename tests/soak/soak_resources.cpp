/*
 * Measures the daemons and their peers while the soak runs and turns excessive growth, standstill,
 * spinning and lasting zombies into findings. resources_sample() is called repeatedly and feeds
 * one Tracked record per process in g_tracked. Standstill, spinning and zombies are reported from
 * there as they are noticed. resources_judge() belongs after the last sample, because the bounds
 * on descriptors and memory compare figures from the whole run.
 */
#include "tests/soak/soak_resources.h"

#include <climits>
#include <sstream>
#include <unistd.h>

#include "tests/soak/soak.h"
#include "tests/soak/soak_peers.h"
#include "tests/system/faults_support.h"

// Records are appended at first sight and not removed here when a process ends, so the report can
// still show earlier runs, in order of appearance.
std::vector<Tracked> g_tracked;
int g_max_children = 0;
int g_max_timers = 0;
int g_max_zombies = 0;

// A pending shutdown timer's socket and a log line's connection in passing.
const int FD_SLACK = 2;
// Allowed rise of the highest anonymous memory in the last quarter over the highest before it,
// after the warm-up.
const long RSS_SLACK_KB = 256;
// Serves both as the longest time without progress and as the shortest window over which processor
// use is averaged.
const double STUCK_S = 30;

namespace
{

constexpr double SPIN_SHARE = 0.9; // of one processor, over a window of STUCK_S
constexpr double ZOMBIE_S = 10;

// Carried from one sample to the next, since the age of a zombie can only be told from when it was
// first seen.
struct Zombie {
    pid_t pid;
    double since;
    bool reported;
};
std::vector<Zombie> zombies;

long clock_ticks()
{
    static long hz = sysconf(_SC_CLK_TCK);
    return hz;
}

// utime + stime of /proc/PID/stat, in clock ticks; -1 when gone.
long cpu_of(pid_t pid)
{
    std::string stat = faults_read("/proc/" + std::to_string(pid) + "/stat");
    // The program name in parentheses may itself hold spaces or a ')', so the search is for the
    // last one. Two characters further on begins field 3, the state, which is why the loop counts
    // from 3 to reach utime at 14 and stime at 15.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream f(stat.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; i++) {
        if (i == 14)
            utime = strtol(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = strtol(field.c_str(), nullptr, 10);
    }
    return utime + stime;
}

// Finds the record by both pid and role, or adds one. The kind is the role without its run number:
// "nuvd listener #2" gives "nuvd listener", and "bmcsim" stays whole. The reference points into
// g_tracked and may dangle after the next call that adds a record, so use it at once.
Tracked &tracked_for(const std::string &role, pid_t pid, bool judged)
{
    for (Tracked &t : g_tracked) {
        if (t.pid == pid && t.role == role)
            return t;
    }
    Tracked t;
    t.role = role;
    t.kind = role.substr(0, role.find(" #"));
    t.pid = pid;
    t.judged = judged;
    g_tracked.push_back(t);
    return g_tracked.back();
}

// Blocked in accept(): waiting for work that may never come, not stuck.
bool waits_for_work(pid_t pid)
{
    long nr = faults_blocked_in(pid);
#ifdef SYS_accept
    if (nr == SYS_accept)
        return true;
#endif
    return nr == SYS_accept4;
}

// VmRSS and RssAnon of /proc/PID/status in KiB, from one read; false when
// the process is gone.
bool memory_of(pid_t pid, long &rss, long &anon)
{
    std::istringstream in(faults_read("/proc/" + std::to_string(pid) + "/status"));
    // Both must be found for success. A zombie still has a status file but no memory lines in it,
    // so it fails here and is not sampled as a process of size 0.
    rss = anon = -1;
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            rss = strtol(line.c_str() + 6, nullptr, 10);
        else if (line.compare(0, 8, "RssAnon:") == 0)
            anon = strtol(line.c_str() + 8, nullptr, 10);
    }
    return rss >= 0 && anon >= 0;
}

// True while `pid` is still the driver's own fork, before it has run its
// program: a fresh fork holds the driver's anonymous memory and none of
// its file pages, and would count as a daemon tens of MiB large.
std::string program_of(pid_t pid)
{
    char path[PATH_MAX];
    // readlink() does not end the text with a null byte, so the string is built from the returned
    // length.
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof(path));
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

bool not_yet_exec(pid_t pid)
{
    // The driver's own path does not change, so it is read once. If it cannot be read, no process
    // is held back.
    static const std::string self = program_of(getpid());
    return !self.empty() && program_of(pid) == self;
}

void sample_one(Tracked &t, double now, bool late, double warm_up)
{
    if (not_yet_exec(t.pid))
        return;
    long rss = 0, anon = 0;
    if (!memory_of(t.pid, rss, anon))
        return;
    t.samples++;
    // The warm-up counts from the first successful sample of this process, not from the start of
    // the soak, so a restarted daemon gets its own.
    if (t.first == 0)
        t.first = now;
    t.last = now;
    bool warm = now - t.first >= warm_up;
    t.rss_end = rss;
    if (t.rss_start < 0)
        t.rss_start = rss;
    t.rss_max = std::max(t.rss_max, rss);
    t.anon_end = anon;
    if (t.anon_start < 0)
        t.anon_start = anon;
    t.anon_max = std::max(t.anon_max, anon);
    // The baseline takes samples after the warm-up and before the last quarter. In a 400 s run, a
    // daemon first sampled at 290 s is warm only at 310 s, when the last quarter has begun; it
    // gets no baseline, and its memory is not judged.
    if (warm && !late)
        t.anon_base_max = std::max(t.anon_base_max, anon);
    if (late && t.anon_base_max >= 0)
        t.anon_late_max = std::max(t.anon_late_max, anon);
    if (faults_waits_in_its_loop(t.pid)) {
        int fds = faults_fd_count(t.pid);
        // Asked again after counting: if the process woke meanwhile, the count may include
        // descriptors it holds only briefly, so it is dropped.
        if (fds >= 0 && faults_waits_in_its_loop(t.pid)) {
            t.fd_end = fds;
            if (t.fd_start < 0)
                t.fd_start = fds;
            t.fd_max = std::max(t.fd_max, fds);
            // The first count after the warm-up becomes the base and stays. fd_max is updated
            // before it, so it is never below the base.
            if (warm && t.fd_base < 0)
                t.fd_base = fds;
        }
    }
    long sw = process_sleeps(t.pid);
    // Any change in the count is progress and restarts the clock. A judged process whose count
    // stands still for more than STUCK_S is reported once, unless it is waiting in accept().
    if (sw != t.switches) {
        t.switches = sw;
        t.switches_moved = now;
    } else if (t.judged && !t.stuck_reported && now - t.switches_moved > STUCK_S &&
               !waits_for_work(t.pid)) {
        t.stuck_reported = true;
        soak_finding(t.role + " (pid " + std::to_string(t.pid) + ") made no progress for " +
                     std::to_string(static_cast<int>(now - t.switches_moved)) +
                     " s, blocked in system call " + std::to_string(faults_blocked_in(t.pid)));
    }
    long cpu = cpu_of(t.pid);
    // A window closes at the first sample at least STUCK_S after it opened, and a new one opens at
    // once. If the process vanished, cpu is -1: the share comes out negative, nothing is reported,
    // and the next sample starts afresh.
    if (t.cpu_since_ticks < 0 || now - t.cpu_since >= STUCK_S) {
        if (t.cpu_since_ticks >= 0 && t.judged && !t.spin_reported) {
            // Ticks used, turned into seconds, over elapsed seconds: 2850 ticks at 100 per second
            // in a 30 s window are 28.5 / 30 = 0.95, above SPIN_SHARE.
            double share =
                static_cast<double>(cpu - t.cpu_since_ticks) / clock_ticks() / (now - t.cpu_since);
            if (share > SPIN_SHARE) {
                t.spin_reported = true;
                soak_finding(t.role + " (pid " + std::to_string(t.pid) + ") kept a processor " +
                             std::to_string(static_cast<int>(share * 100)) + "% busy for " +
                             std::to_string(static_cast<int>(now - t.cpu_since)) + " s");
            }
        }
        t.cpu_since = now;
        t.cpu_since_ticks = cpu;
    }
    t.cpu_ticks = cpu;
}

void count_processes(double now)
{
    const DaemonInstance *nuvd = peers_nuvd();
    int children = 0;
    if (nuvd != nullptr) {
        // Counts only direct children of the current nuvd listener; the comparison adds 1 for each
        // match.
        for (pid_t p : faults_processes(NUVD_COMM))
            children += parent_of(p) == nuvd->pid;
    }
    g_max_children = std::max(g_max_children, children);
    int timers = static_cast<int>(peers_program_processes(NUVD_COMM).size() +
                                  peers_program_processes(NUVREV_COMM).size());
    g_max_timers = std::max(g_max_timers, timers);
    std::vector<pid_t> now_zombies;
    for (pid_t p : faults_pids()) {
        if (faults_state(p) == 'Z')
            now_zombies.push_back(p);
    }
    g_max_zombies = std::max(g_max_zombies, static_cast<int>(now_zombies.size()));
    std::vector<Zombie> kept;
    for (pid_t p : now_zombies) {
        // A zombie seen before keeps its first time and its reported mark, so it is reported once.
        // Only pids that are zombies now are kept, so a reaped one is forgotten and a later zombie
        // with the same pid starts anew.
        Zombie z{p, now, false};
        for (const Zombie &old : zombies) {
            if (old.pid == p)
                z = old;
        }
        if (!z.reported && now - z.since > ZOMBIE_S) {
            z.reported = true;
            soak_finding("a zombie, pid " + std::to_string(p) + ", for more than " +
                         std::to_string(static_cast<int>(ZOMBIE_S)) + " s");
        }
        kept.push_back(z);
    }
    zombies = kept;
}

} // namespace

void resources_sample(double run_start, double run_length)
{
    double now = soak_mono();
    // The warm-up is a quarter of the run, at most 20 s: a 40 s run has 10 s and its last quarter
    // begins at 30 s; a 600 s run has 20 s and 450 s. run_start must come from the same clock as
    // soak_mono().
    double warm_up = std::min(20.0, run_length * 0.25);
    bool late = now - run_start >= run_length * 0.75;
    for (const DaemonInstance &d : g_nuvd_runs) {
        if (d.ended == 0)
            sample_one(tracked_for("nuvd listener #" + std::to_string(d.number), d.pid, true), now,
                       late, warm_up);
    }
    for (const DaemonInstance &d : g_nuvrev_runs) {
        if (d.ended == 0)
            sample_one(tracked_for("nuvrev main #" + std::to_string(d.number), d.pid, true), now,
                       late, warm_up);
        if (d.listener > 0 && d.listener_ended == 0)
            sample_one(
                tracked_for("nuvrev listener #" + std::to_string(d.number), d.listener, true), now,
                late, warm_up);
    }
    // Peers are passed as not judged: their figures reach the report, but they cause no findings
    // about growth, standstill or spinning.
    if (g_bmc.pid > 0)
        sample_one(tracked_for("bmcsim", g_bmc.pid, false), now, late, warm_up);
    if (g_master.pid > 0)
        sample_one(tracked_for("snmpd (the BMC's master)", g_master.pid, false), now, late,
                   warm_up);
    if (peers_trapd() > 0)
        sample_one(tracked_for("snmptrapd", peers_trapd(), false), now, late, warm_up);
    count_processes(now);
}

// Adds findings each time it runs, so a second call would repeat them.
void resources_judge()
{
    for (const Tracked &t : g_tracked) {
        if (!t.judged)
            continue;
        // The bound itself still passes: with a base of 10, a highest count of 12 is accepted and
        // 13 is a finding.
        if (t.fd_base >= 0 && t.fd_max > t.fd_base + FD_SLACK)
            soak_finding(t.role + ": descriptors rose from " + std::to_string(t.fd_base) + " to " +
                         std::to_string(t.fd_max) + " (bound: +" + std::to_string(FD_SLACK) + ")");
        // Comes after the descriptor check, so sanitizer builds are still held to that bound and
        // skip only the memory one.
        if (g_opt.sanitized || t.anon_base_max < 0 || t.anon_late_max < 0)
            continue;
        if (t.anon_late_max > t.anon_base_max + RSS_SLACK_KB)
            soak_finding(t.role + ": anonymous resident memory rose from " +
                         std::to_string(t.anon_base_max) + " KiB to " +
                         std::to_string(t.anon_late_max) + " KiB in the last quarter (bound: +" +
                         std::to_string(RSS_SLACK_KB) + " KiB)");
    }
}
