// The forward daemon's performance figures, measured inside the sandbox.
//
// The benchmark plays the BMC's AgentX master: bmcsim bridges the channel
// that nuvd greets to this program's master socket, and a real sub-agent
// (net-snmp's snmpd -X) connects to nuvd's agent socket. Every request is
// a Get-PDU for one object of the sub-agent, sent by the master and answered by the
// sub-agent through bmcsim's channel and nuvd.
//
// Figures: the connection child's CPU time per request and answer, the
// sequential rate, the median latency through nuvd beside that of the same
// sub-agent connected straight to the master, and the peak resident
// memory of the listener and of the connection child, against their
// targets.
//
// The floor program (nuvd_floor.c) stands in a daemon's place when named as
// one (--daemon .../nuvd_floor, with the daemon's pause divisor): its
// connection child (with --single its accepting process) does what the
// daemon's does, with only the mandated calls and pauses. With --side PROGRAM one round of that
// program runs, after the other benchmarks of a barrier directory are ready too (bench/run_floor.sh
// starts the daemon and the floor so, each in its own sandbox), and prints
// one line of figures.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/agentx_master.h"
#include "bench/round_barrier.h"
#include "bench/strace_count.h"
#include "tests/support/bmcsim_harness.h"

namespace
{

constexpr const char *AGENT_SOCKET = "/opt/qeld/sockets/agentx/bmc";
constexpr const char *MASTER_SOCKET = "/tmp/bench/master.sock";
constexpr const char *DIRECT_SOCKET = "/tmp/bench/direct.sock";
// The call a connection child makes once per request: the pause after the
// answer was written to the BMC (nanosleep).
constexpr const char *NUVD_PER_REQUEST_CALL = "clock_nanosleep";
// An object that only the sub-agent serves.
constexpr const char *OBJECT = "1.3.6.1.4.1.99999.1.0";
// Peak resident memory allowed, KiB.
constexpr long LISTENER_PEAK_MAX_KIB = 2048;
constexpr long CHILD_PEAK_MAX_KIB = 1536;
// The channel devices of the emulator.
constexpr const char *CHANNEL_PREFIX = "/vmfs/devices/char/vmkdriver/vrkzo-d0ccb";

struct Options {
    int requests = 10000; // back to back: cost and rate
    std::string side;     // one round of this program, figures on one line
    std::string barrier;  // a directory: measure once `together` are ready
    int together = 2;
    int turn = -1;          // with a barrier: this side's place in the ring of turns
    int batch = 0;          // requests a turn (0: all at once)
    int warm = 0;           // requests at the start of each turn, not counted
    long divisor = 1;       // the floor's pauses: 10 ms / divisor
    bool single = false;    // the floor serves in its accepting process
    bool callgrind = false; // rounds: one more of each under callgrind
    int spaced = 1000;      // 20 ms apart: latency
    int spacing_ms = 20;
    std::vector<std::string> daemons; // the programs under test (default NUVD_PATH)
    int rounds = 0;                   // >0: rounds of each daemon in turn, cost only
    bool trace = false;               // rounds: one more of each under strace -c
};

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

pid_t spawn(const std::vector<std::string> &args, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        for (int i = 3; i < 1024; i++)
            close(i);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        setenv("MIBS", "", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

bool wait_path(const char *path, int timeout_ms)
{
    struct stat st;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (stat(path, &st) == 0)
            return true;
        sleep_ms(10);
    }
    return false;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A process whose parent is `parent`, or -1.
pid_t child_of(pid_t parent)
{
    DIR *d = opendir("/proc");
    pid_t found = -1;
    while (dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            found = pid;
    }
    if (d)
        closedir(d);
    return found;
}

// User plus system CPU time of the process, in nanoseconds (clock ticks).
long long cpu_ticks_ns(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = atoll(field.c_str());
        if (i == 15)
            stime = atoll(field.c_str());
    }
    return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

// Nanoseconds the process has run on a CPU.
long long cpu_ns(pid_t pid)
{
    long long ns = -1;
    std::istringstream(read_file("/proc/" + std::to_string(pid) + "/schedstat")) >> ns;
    return ns;
}

// Context switches of the process so far, voluntary and not.
long switches(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    long n = 0;
    for (const char *field : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
        size_t at = status.find(field);
        if (at != std::string::npos)
            n += atol(status.c_str() + at + strlen(field));
    }
    return n;
}

// Minor page faults of the process so far.
long minor_faults(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    long faults = -1;
    // Fields 3 (state) to 9, then minflt (10).
    if (paren != std::string::npos &&
        sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %ld", &faults) != 1)
        faults = -1;
    return faults;
}

// Peak resident memory in KiB.
long peak_kib(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

long median(std::vector<long> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<long> spaced_gets(AgentxMaster &m, const Options &o)
{
    std::vector<long> lat;
    for (int i = 0; i < o.spaced; i++) {
        long us = master_get(m, OBJECT, 5000);
        if (us < 0)
            break;
        lat.push_back(us);
        sleep_ms(o.spacing_ms);
    }
    return lat;
}

pid_t start_subagent(const std::string &socket, const std::string &name)
{
    std::string dir = "/tmp/bench/" + name;
    mkdir(dir.c_str(), 0700);
    std::string conf = dir + "/snmpd.conf";
    std::ofstream(conf) << "override ." << OBJECT << " octet_str \"bench\"\n";
    // Only the module of that object: a few registrations, not hundreds.
    return spawn(
        {"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", conf, "-I", "override", "-X", "-x", socket},
        dir + "/log");
}

// The machine's reference: CPU time per exchange of a process that only
// receives a 20-byte message on a socket pair, sends it back and pauses
// 10 ms, as nuvd pauses after each answer. In nanoseconds.
double echo_cost_ns(int exchanges)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return -1;
    pid_t echo = fork();
    if (echo == 0) {
        close(sv[0]);
        char buf[64];
        for (;;) {
            pollfd p{sv[1], POLLIN, 0};
            poll(&p, 1, -1);
            ssize_t n = recv(sv[1], buf, sizeof(buf), 0);
            if (n <= 0)
                _exit(0);
            send(sv[1], buf, static_cast<size_t>(n), 0);
            sleep_ms(10);
        }
    }
    close(sv[1]);
    char msg[20] = {};
    long long before = cpu_ns(echo);
    for (int i = 0; i < exchanges; i++) {
        send(sv[0], msg, sizeof(msg), 0);
        pollfd p{sv[0], POLLIN, 0};
        poll(&p, 1, -1);
        recv(sv[0], msg, sizeof(msg), 0);
    }
    long long after = cpu_ns(echo);
    close(sv[0]);
    waitpid(echo, nullptr, 0);
    return static_cast<double>(after - before) / exchanges;
}

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--strace" || k == "--callgrind" || k == "--single") {
            (k == "--strace" ? o.trace : k == "--single" ? o.single : o.callgrind) = true;
            i--;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        int v = atoi(argv[i + 1]);
        if (k == "--rounds")
            o.rounds = v;
        else if (k == "--requests")
            o.requests = v;
        else if (k == "--spaced")
            o.spaced = v;
        else if (k == "--spacing-ms")
            o.spacing_ms = v;
        else if (k == "--daemon")
            o.daemons.push_back(argv[i + 1]);
        else if (k == "--side")
            o.side = argv[i + 1];
        else if (k == "--barrier")
            o.barrier = argv[i + 1];
        else if (k == "--together")
            o.together = v;
        else if (k == "--turn")
            o.turn = v;
        else if (k == "--batch")
            o.batch = v;
        else if (k == "--warm")
            o.warm = v;
        else if (k == "--divisor")
            o.divisor = v;
        else
            return false;
    }
    if (o.divisor <= 0 || o.together <= 0 || o.batch < 0 || o.warm < 0 || o.turn >= o.together ||
        (o.turn >= 0 && o.barrier.empty()))
        return false;
    if (o.daemons.empty())
        o.daemons.push_back(NUVD_PATH);
    return o.rounds > 0 || !o.side.empty() || o.daemons.size() == 1;
}

bool is_floor(const std::string &program)
{
    return program.size() >= 10 && program.compare(program.size() - 10, 10, "nuvd_floor") == 0;
}

// Starts `program` as the host starts a daemon, or the floor with its
// socket, the channels and the pause divisor; under callgrind when asked.
pid_t program_start(const Options &o, const std::string &program, bool callgrind)
{
    std::vector<std::string> args;
    if (callgrind)
        args = {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/tmp/bench/cg.%p"};
    args.push_back(program);
    if (is_floor(program)) {
        args.push_back(AGENT_SOCKET);
        args.push_back(CHANNEL_PREFIX);
        args.push_back(std::to_string(o.divisor));
        if (o.single)
            args.push_back("single");
    }
    return spawn(args, "/tmp/bench/nuvd.log");
}

// The instructions that callgrind counted in `pid` over its whole life,
// read from the totals it writes when the process ends (a forked child is
// out of reach of callgrind_control); -1 when none came within 60 s.
long long callgrind_total(pid_t pid)
{
    std::string path = "/tmp/bench/cg." + std::to_string(pid);
    for (double start = now_s(); now_s() - start < 60; sleep_ms(10)) {
        std::string dump = read_file(path);
        size_t at = dump.find("\ntotals: ");
        if (at != std::string::npos)
            return atoll(dump.c_str() + at + 9);
    }
    return -1;
}

// One round of `program`: started afresh with a new sub-agent, its
// relaying process (a daemon's connection child, the floor itself)
// measured over `requests` back to back, then stopped.
struct NuvdRound {
    double cpu_us = -1;                     // on CPU per request
    double rate = 0;                        // requests per second
    double switches = -1;                   // context switches per request
    double faults = -1;                     // minor page faults per request
    long long instructions = -1;            // of the relaying process's life, under callgrind
    long listener_kib = -1, child_kib = -1; // peak resident memory
};

struct RoundTools {
    StraceRun *trace = nullptr; // system calls of the relaying process
    bool callgrind = false;     // its instructions per request
    std::string barrier;        // measure once the others are ready
    int together = 2;
    int turn = -1; // with a barrier: this side's place in the ring of turns
    int batch = 0; // requests a turn
    int warm = 0;  // requests at the start of each turn, not counted
};

// Runs `requests` requests in batches of `batch` (all at once for 0), each
// in this side's turn of the ring, behind `warm` requests at the start of
// each turn that are not counted (they refill what the other sides
// displaced); the relaying process's time on a processor, its context
// switches and the time taken are counted over the batches alone. The
// number of requests answered.
int nuvd_batches(AgentxMaster &m, pid_t child, int requests, int slow, const RoundTools &tools,
                 long long *cpu, long *switched, long *faulted, double *busy_s)
{
    RoundTurns turns;
    if (tools.turn >= 0 && !round_turns_open(tools.barrier, tools.turn, tools.together, &turns))
        return 0;
    int batch = tools.batch > 0 ? tools.batch : requests;
    int done = 0;
    bool ok = true;
    *cpu = 0;
    *switched = 0;
    *faulted = 0;
    *busy_s = 0;
    for (int start = 0; start < requests; start += batch) {
        // A side that failed still hands the turns on, so that the others
        // finish their rounds.
        ok = round_turn_wait(&turns) && ok;
        for (int i = 0; ok && i < tools.warm; i++)
            ok = master_get(m, OBJECT, 5000 * slow) >= 0;
        long long cpu0 = cpu_ns(child);
        long switches0 = switches(child);
        long faults0 = minor_faults(child);
        double t0 = now_s();
        for (int i = start; ok && i < std::min(requests, start + batch); i++) {
            ok = master_get(m, OBJECT, 5000 * slow) >= 0;
            done += ok;
        }
        *busy_s += now_s() - t0;
        *cpu += cpu_ns(child) - cpu0;
        *switched += switches(child) - switches0;
        *faulted += minor_faults(child) - faults0;
        round_turn_pass(turns);
    }
    round_turns_close(&turns);
    return done;
}

NuvdRound nuvd_round(AgentxMaster &m, const Options &o, const std::string &program, int requests,
                     const RoundTools &tools)
{
    NuvdRound r;
    pid_t nuvd = program_start(o, program, tools.callgrind);
    int slow = tools.callgrind ? 10 : 1;
    pid_t sub = -1;
    if (wait_path(AGENT_SOCKET, 5000 * slow)) {
        sub = start_subagent(AGENT_SOCKET, "through");
        if (master_accept(m, 30000 * slow, 500 * slow)) {
            pid_t child = is_floor(program) && o.single ? nuvd : child_of(nuvd);
            for (int i = 0; i < 100; i++)
                master_get(m, OBJECT, 5000 * slow); // warm up
            const std::string summary = "/tmp/bench/strace-nuvd.txt";
            bool together =
                tools.barrier.empty() || round_barrier_wait(tools.barrier, tools.together);
            pid_t strace = tools.trace != nullptr ? strace_attach(child, summary) : -1;
            long long cpu = 0;
            long switched = 0;
            long faulted = 0;
            double elapsed = 0;
            int done = together ? nuvd_batches(m, child, requests, slow, tools, &cpu, &switched,
                                               &faulted, &elapsed)
                                : 0;
            if (tools.trace != nullptr)
                tools.trace->calls = strace_detach(strace, summary);
            if (done == requests) {
                r.cpu_us = static_cast<double>(cpu) / 1000.0 / done;
                r.rate = done / elapsed;
                r.switches = static_cast<double>(switched) / done;
                r.faults = static_cast<double>(faulted) / done;
            }
            r.listener_kib = child == nuvd ? -1 : peak_kib(nuvd);
            r.child_kib = peak_kib(child);
            // The agent's hang-up ends the relaying process.
            stop(sub);
            if (tools.callgrind)
                r.instructions = callgrind_total(child);
        }
    }
    stop(sub);
    stop(nuvd);
    if (m.fd >= 0)
        close(m.fd);
    m.fd = -1;
    m.in.clear();
    m.session = 0;
    return r;
}

double median_of(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of every daemon in turn: the CPU time per request of each, and
// of each against the first, taken per round.
int run_rounds(AgentxMaster &m, const Options &o)
{
    size_t n = o.daemons.size();
    for (size_t d = 0; d < n; d++)
        printf("nuvd%zu: %s\n", d + 1, o.daemons[d].c_str());
    printf("%d rounds of %d requests back to back\n  round", o.rounds, o.requests);
    for (size_t d = 0; d < n; d++)
        printf("  | nuvd%zu us/request  requests/s%s", d + 1, d > 0 ? "  CPU ratio" : "");
    printf("\n");
    std::vector<std::vector<double>> cpu(n), rate(n), ratio(n);
    bool ok = true;
    for (int r = 0; r < o.rounds; r++) {
        printf("  %5d", r + 1);
        std::vector<NuvdRound> got;
        for (size_t d = 0; d < n; d++)
            got.push_back(nuvd_round(m, o, o.daemons[d], o.requests, RoundTools{}));
        for (size_t d = 0; d < n; d++) {
            ok = ok && got[d].cpu_us > 0;
            cpu[d].push_back(got[d].cpu_us);
            rate[d].push_back(got[d].rate);
            printf("  | %16.1f  %10.1f", got[d].cpu_us, got[d].rate);
            if (d > 0) {
                ratio[d].push_back(got[0].cpu_us > 0 ? got[d].cpu_us / got[0].cpu_us : 0);
                printf("  %9.3f", ratio[d].back());
            }
        }
        printf("\n");
    }
    printf("  median");
    for (size_t d = 0; d < n; d++) {
        printf("  | %16.1f  %10.1f", median_of(cpu[d]), median_of(rate[d]));
        if (d > 0)
            printf("  %9.3f", median_of(ratio[d]));
    }
    printf("\n");
    for (size_t d = 1; d < n; d++)
        printf("connection child CPU per request, nuvd%zu / nuvd1: %.3f (median of the rounds' "
               "ratios)\n",
               d + 1, median_of(ratio[d]));
    if (o.trace) {
        std::vector<StraceRun> runs;
        for (size_t d = 0; d < n; d++) {
            StraceRun t;
            t.name = "nuvd" + std::to_string(d + 1);
            RoundTools tools;
            tools.trace = &t;
            nuvd_round(m, o, o.daemons[d], o.requests, tools);
            runs.push_back(t);
        }
        ok = strace_compare(runs, "request", NUVD_PER_REQUEST_CALL, {"openat"}) && ok;
    }
    if (o.callgrind) {
        // Two runs of each, of N and 2N requests: the instructions of the
        // start, the warm-up and the end are the same in both.
        printf("  user instructions per request (callgrind, runs of %d and %d requests):",
               o.requests, 2 * o.requests);
        for (size_t d = 0; d < n; d++) {
            RoundTools tools;
            tools.callgrind = true;
            NuvdRound a = nuvd_round(m, o, o.daemons[d], o.requests, tools);
            NuvdRound b = nuvd_round(m, o, o.daemons[d], 2 * o.requests, tools);
            bool counted = a.instructions > 0 && b.instructions > a.instructions;
            printf("  nuvd%zu %.0f", d + 1,
                   counted ? static_cast<double>(b.instructions - a.instructions) / o.requests
                           : -1.0);
            ok = ok && counted;
        }
        printf("\n");
    }
    printf("%s\n", ok ? "every request answered" : "CHECKS FAILED");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr,
                "usage: nuvd_bench [--requests N] [--spaced N] [--spacing-ms MS] [--daemon PATH]\n"
                "       nuvd_bench --rounds R [--requests N] [--daemon PATH]... [--divisor D] "
                "[--strace] [--callgrind] [--single]\n"
                "       nuvd_bench --side PATH [--requests N] [--divisor D] [--barrier DIR "
                "[--together N [--turn T [--batch K [--warm W]]]]]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    mkdir("/tmp/bench", 0700);

    AgentxMaster m;
    if (!master_listen(m, MASTER_SOCKET)) {
        perror("master socket");
        return 1;
    }
    BmcsimRun bmc;
    if (!bmcsim_start(bmc, {"--agentx-master", MASTER_SOCKET, "--events", "/dev/null"})) {
        fprintf(stderr, "bmcsim did not start\n");
        return 1;
    }
    if (!o.side.empty()) {
        RoundTools tools;
        tools.barrier = o.barrier;
        tools.together = o.together;
        tools.turn = o.turn;
        tools.batch = o.batch;
        tools.warm = o.warm;
        NuvdRound r = nuvd_round(m, o, o.side, o.requests, tools);
        printf("side %s cpu_us %.3f rate %.1f switches %.3f faults %.3f listener_kib %ld child_kib "
               "%ld\n",
               o.side.c_str(), r.cpu_us, r.rate, r.switches, r.faults, r.listener_kib, r.child_kib);
        master_close(m);
        bmcsim_stop(bmc);
        return r.cpu_us > 0 ? 0 : 1;
    }
    if (o.rounds > 0) {
        int rc = run_rounds(m, o);
        master_close(m);
        bmcsim_stop(bmc);
        return rc;
    }
    pid_t nuvd = spawn({o.daemons[0]}, "/tmp/bench/nuvd.log");
    if (!wait_path(AGENT_SOCKET, 5000)) {
        fprintf(stderr, "nuvd did not listen\n");
        return 1;
    }
    pid_t sub = start_subagent(AGENT_SOCKET, "through");
    if (!master_accept(m, 30000, 500)) {
        fprintf(stderr, "no sub-agent session through nuvd (see /tmp/bench)\n");
        return 1;
    }
    pid_t child = child_of(nuvd);
    printf("session through nuvd: %d registrations, listener %d, child %d\n", m.registrations, nuvd,
           child);

    for (int i = 0; i < 100; i++)
        master_get(m, OBJECT, 5000); // warm up
    long long cpu0 = cpu_ns(child);
    long long ticks0 = cpu_ticks_ns(child);
    long long sub0 = cpu_ns(sub);
    double t0 = now_s();
    int done = 0;
    while (done < o.requests && master_get(m, OBJECT, 5000) >= 0)
        done++;
    double elapsed = now_s() - t0;
    long long cpu1 = cpu_ns(child);
    long long ticks1 = cpu_ticks_ns(child);
    long long sub1 = cpu_ns(sub);
    std::vector<long> through = spaced_gets(m, o);
    long listener_kib = peak_kib(nuvd);
    long child_kib = peak_kib(child);

    AgentxMaster direct;
    if (!master_listen(direct, DIRECT_SOCKET))
        return 1;
    pid_t sub2 = start_subagent(DIRECT_SOCKET, "direct");
    if (!master_accept(direct, 30000, 500)) {
        fprintf(stderr, "no direct sub-agent session\n");
        return 1;
    }
    std::vector<long> straight = spaced_gets(direct, o);

    printf("requests back to back:        %d of %d answered in %.2f s\n", done, o.requests,
           elapsed);
    double per = done > 0 ? 1000.0 * done : 1.0;
    printf("child CPU per request:        %.1f us user+system, %.1f us on CPU (target <= 30)\n",
           static_cast<double>(ticks1 - ticks0) / per, static_cast<double>(cpu1 - cpu0) / per);
    printf("sub-agent CPU per request:    %.1f us on CPU (for comparison)\n",
           static_cast<double>(sub1 - sub0) / per);
    printf("reference, echo pausing 10 ms: %.1f us on CPU per exchange\n",
           echo_cost_ns(300) / 1000.0);
    printf("sequential rate:              %.1f requests/s (target >= 95)\n",
           elapsed > 0 ? done / elapsed : 0.0);
    printf("median latency, %d ms apart:  %ld us through nuvd (%zu), %ld us direct (%zu)\n",
           o.spacing_ms, median(through), through.size(), median(straight), straight.size());
    printf("added latency (median):       %ld us\n", median(through) - median(straight));
    bool small = listener_kib > 0 && listener_kib <= LISTENER_PEAK_MAX_KIB && child_kib > 0 &&
                 child_kib <= CHILD_PEAK_MAX_KIB;
    printf("peak RSS:                     listener %ld KiB (at most %ld), child %ld KiB (at most "
           "%ld): %s\n",
           listener_kib, LISTENER_PEAK_MAX_KIB, child_kib, CHILD_PEAK_MAX_KIB,
           small ? "within" : "OVER");

    master_close(direct);
    master_close(m);
    stop(sub2);
    stop(sub);
    stop(nuvd);
    bmcsim_stop(bmc);
    return small ? 0 : 1;
}
