// The reverse daemon's performance figures, measured inside the sandbox.
//
// bmcsim plays the BMC and sends one notification many times on the trap
// channel, as fast as the host takes it (its queue waits for room, so
// nothing is lost on the channel). The shipped nuvrev re-sends each as an
// SNMPv1 trap to one or three destinations, UDP sinks of this program that
// count the datagrams and compare each with the expected bytes.
//
// The reference is the floor program (trap_floor.c): it reads the same
// channel, fed by the same notifications, and makes only the system calls
// that the daemon must make per trap, sending the daemon's own datagram.
// Rounds of the two alternate, so that both see the same machine; each
// round starts its program afresh, and its CPU time (the kernel's count of
// the main process's time on a processor) and its rate are taken over the
// traps of that round alone. Optionally, net-snmp's snmptrapd forwarding
// the same notification is measured too (the figures of an earlier target).
//
// Figures: traps per second and CPU time per trap of each, their ratios per
// round and the medians; every datagram and every "Sending trap" line is
// checked; the peak resident memory of nuvrev's two processes (the
// listener's after it has re-sent one trap of the agent), against their
// targets.
//
// With --side PROGRAM (nuvrev or the floor) one round of that program runs,
// measured once the other benchmarks of a barrier directory are ready too
// (bench/run_floor.sh starts the daemon and the floor so, each in its own
// sandbox), and prints one line of figures; with --callgrind the program
// runs under callgrind and the line gives its instructions per trap.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmpIPBaseDomain.h>
#include <net-snmp/library/snmpUDPDomain.h>
// clang-format on

#include "bench/round_barrier.h"
#include "bench/strace_count.h"
#include "nuvrev/trap_decode.h"
#include "nuvrev/trap_send.h"
#include "proxy/snmp_config.h"
#include "tests/support/agentx_pdu.h"
#include "tests/support/bmcsim_harness.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox_log.h"
#include "utils/daemon_files.h"

namespace
{

constexpr const char *TRAPD_CONF = "/tmp/bench/snmptrapd.conf";
constexpr const char *CHANNEL = "/vmfs/devices/char/vmkdriver/vrkzo-d0ccb15";
constexpr uint16_t TRAPD_PORT = 1162;
constexpr long RSS_EARLY_TRAPS = 10000;
constexpr int MIN_ROUNDS = 3;
const std::string ENTERPRISE = "1.3.6.1.4.1.232";
const std::string TRAP_OID = ENTERPRISE + ".0.11";
const char *const HOST_ADDRESS = "192.0.2.7";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string dest_address(int i)
{
    return "127.0.0." + std::to_string(i + 1);
}

std::string sending_line(int i)
{
    return "nuvrev: Sending trap [" + TRAP_OID + "] to dest [" + dest_address(i) + "] ...\n";
}

// The host's system log during the runs: a datagram socket at /dev/log in
// place of the sandbox's capture, as a syslog daemon would read it. It
// counts the messages, checks every "Sending trap" line (priority daemon
// and info, a time stamp, "qeld[PID]: ", the text of one destination), and
// notes the lines that tell a program is ready.
struct LogSink {
    int fd = -1;
    std::atomic<long> messages{0};
    std::atomic<long> sending{0};
    std::atomic<long> bad_lines{0};
    std::atomic<long> connected{0};
    std::atomic<long> floor_ready{0};
    std::atomic<bool> stop{false};
    std::set<std::string> lines;
    std::string bad_example;
    std::thread th;

    bool open_at(const char *path)
    {
        for (int i = 0; i < 3; i++)
            lines.insert(sending_line(i));
        rename(path, "/dev/log.sandbox");
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 16 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            return false;
        chmod(path, 0666);
        th = std::thread([this] { run(); });
        return true;
    }
    // "<30>Mmm dd hh:mm:ss qeld[PID]: TEXT"
    bool well_formed(const char *m, size_t n)
    {
        const size_t stamp = 4 + 16;
        if (n < stamp || memcmp(m, "<30>", 4) != 0 || m[4 + 15] != ' ')
            return false;
        std::string rest(m + stamp, n - stamp);
        if (rest.rfind("qeld[", 0) != 0)
            return false;
        size_t close = rest.find("]: ");
        if (close == std::string::npos || close == 5)
            return false;
        for (size_t i = 5; i < close; i++) {
            if (rest[i] < '0' || rest[i] > '9')
                return false;
        }
        return lines.count(rest.substr(close + 3)) == 1;
    }
    void run()
    {
        char buf[2048];
        // Spins like the UDP sinks.
        while (!stop) {
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT)) > 0) {
                buf[n] = '\0';
                messages++;
                if (strstr(buf, "Sending trap") != nullptr) {
                    sending++;
                    if (!well_formed(buf, static_cast<size_t>(n)) && bad_lines++ == 0)
                        bad_example.assign(buf, static_cast<size_t>(n));
                } else if (strstr(buf, "[nuvd]: BMC Reverse Proxy Connected.") != nullptr) {
                    connected++;
                } else if (strstr(buf, "trap_floor: channel claimed") != nullptr) {
                    floor_ready++;
                }
            }
        }
    }
    void close_all()
    {
        stop = true;
        if (th.joinable())
            th.join();
        close(fd);
    }
};

LogSink g_log;

// The UDP sinks: port 162 of 127.0.0.1, .2 and .3, counting datagrams and
// those that differ from the expected bytes.
struct Sinks {
    int fds[3] = {-1, -1, -1};
    std::vector<uint8_t> expected;
    std::atomic<long> count{0};
    std::atomic<long> differ{0};
    std::atomic<bool> stop{false};
    std::thread th;

    bool open_all()
    {
        for (int i = 0; i < 3; i++) {
            fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int size = 16 << 20;
            setsockopt(fds[i], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(162);
            a.sin_addr.s_addr = htonl(0x7f000001 + i);
            if (bind(fds[i], reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
                return false;
        }
        th = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        mmsghdr msgs[64];
        iovec iov[64];
        static char bufs[64][2048];
        // The sinks spin instead of sleeping in poll, so that a datagram
        // costs its sender no wake-up of a sleeping reader.
        while (!stop) {
            for (int i = 0; i < 3; i++) {
                for (int k = 0; k < 64; k++) {
                    iov[k] = {bufs[k], sizeof(bufs[k])};
                    msgs[k] = {};
                    msgs[k].msg_hdr.msg_iov = &iov[k];
                    msgs[k].msg_hdr.msg_iovlen = 1;
                }
                int n = recvmmsg(fds[i], msgs, 64, MSG_DONTWAIT, nullptr);
                for (int k = 0; k < n; k++) {
                    if (expected.empty())
                        continue;
                    if (msgs[k].msg_len != expected.size() ||
                        memcmp(bufs[k], expected.data(), expected.size()) != 0)
                        differ++;
                }
                if (n > 0)
                    count += n;
            }
        }
    }
    void close_all()
    {
        stop = true;
        if (th.joinable())
            th.join();
        for (int fd : fds)
            close(fd);
    }
    // Waits until `n` datagrams have come; false when the count stood still
    // for `timeout_s`.
    bool wait_for(long n, double timeout_s)
    {
        long last = -1;
        Clock::time_point moved = Clock::now();
        while (count < n) {
            long c = count;
            if (c != last) {
                last = c;
                moved = Clock::now();
            }
            if (seconds_since(moved) > timeout_s)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
};

// Bindings of the test notification (--bindings).
int g_bindings = 4;
// Measuring starts once `g_together` benchmarks are ready in this
// directory (none: at once).
std::string g_barrier;
int g_together = 2;
// Peak resident memory allowed, KiB.
constexpr long MAIN_PEAK_MAX_KIB = 5120;
constexpr long LISTENER_PEAK_MAX_KIB = 3277;

// The test notification: uptime, trap OID and g_bindings bindings, those of
// a typical hardware event in turn (a text, an integer, a counter, an
// address).
std::vector<uint8_t> notification()
{
    AgentxPdu b;
    b.uptime(123456).trap_oid(TRAP_OID);
    for (int k = 0; k < g_bindings; k++) {
        std::string tail = "." + std::to_string(k);
        switch (k % 4) {
        case 0:
            b.octets(4, ENTERPRISE + ".2.1" + tail, "Fan 2 in system board failed");
            break;
        case 1:
            b.number(2, ENTERPRISE + ".2.2" + tail, 3);
            break;
        case 2:
            b.number(65, ENTERPRISE + ".2.3" + tail, 42);
            break;
        default:
            b.octets(64, ENTERPRISE + ".2.4" + tail, std::string("\xc0\x00\x02\x07", 4));
        }
    }
    return b.pdu();
}

// callgrind_control's order `what` (-z: set the counters to zero, -d: dump
// them) to `pid`.
bool callgrind_order(pid_t pid, const char *what)
{
    std::string command =
        std::string("callgrind_control ") + what + " " + std::to_string(pid) + " 2>&1 | grep -q OK";
    return system(command.c_str()) == 0;
}

// The instructions of the newest dump of `pid` (callgrind's "totals:").
long long callgrind_dumped(pid_t pid)
{
    long long total = -1;
    for (int n = 1; n < 100; n++) {
        std::ifstream in("/tmp/bench/cg." + std::to_string(pid) + "." + std::to_string(n));
        if (!in)
            break;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("totals: ", 0) == 0)
                total = atoll(line.c_str() + 8);
        }
    }
    return total;
}

// The datagram that the daemon sends for the notification, as its own
// sender builds it.
std::vector<uint8_t> expected_datagram()
{
    trap_send_init();
    snprintf(host_ipaddress, sizeof(host_ipaddress), "%s", HOST_ADDRESS);
    std::vector<uint8_t> pdu = notification();
    DecodedTrap trap;
    trap_decode(pdu.data(), pdu.size(), &trap);
    TrapPdu built = trap_pdu_build(trap);
    if (!built)
        return {};
    return trap_message_build(built.get(), "public").bytes;
}

std::string targets(int dests)
{
    std::string t;
    for (int i = 0; i < dests; i++)
        t += (i > 0 ? ";" : "") + dest_address(i) + "@162 public";
    return t;
}

pid_t spawn(const std::vector<std::string> &args, const char *log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Ends a program: SIGTERM (a profiler around it then writes its data), and
// SIGKILL when it is still there after 10 s.
void reap(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    Clock::time_point sent = Clock::now();
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (seconds_since(sent) > 10) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        sleep_ms(1);
    }
}

// The number after `field` in /proc/PID/status (KiB for the memory lines),
// or -1.
long status_number(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return strtol(line.c_str() + strlen(field) + 1, nullptr, 10);
    }
    return -1;
}

pid_t child_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

// A process's time on a processor so far, in nanoseconds, its user and
// system shares in clock ticks, its minor page faults and its context
// switches.
struct CpuTime {
    double ns = 0;
    long user = 0;
    long system = 0;
    long faults = 0;
    long switches = 0;
};

CpuTime cpu_time(pid_t pid)
{
    CpuTime t;
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    sched >> t.ns;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = all.rfind(')');
    if (paren != std::string::npos) {
        std::istringstream fields(all.substr(paren + 2));
        std::string f;
        // Fields 3 to 9, minflt (10), 11 to 13, then utime (14) and
        // stime (15).
        for (int i = 3; i <= 9; i++)
            fields >> f;
        fields >> t.faults;
        for (int i = 11; i <= 13; i++)
            fields >> f;
        fields >> t.user >> t.system;
    }
    t.switches = status_number(pid, "voluntary_ctxt_switches:") +
                 status_number(pid, "nonvoluntary_ctxt_switches:");
    return t;
}

struct Round {
    double rate = 0;       // traps per second
    double cpu_us = 0;     // CPU time per trap
    double user_share = 0; // of the CPU time, the part in user mode
    double faults = 0;     // minor page faults per trap
    double switches = 0;   // context switches per trap
    bool delivered = false;
    long differ = 0;    // datagrams unlike the expected bytes
    long bad_lines = 0; // "Sending trap" lines unlike the expected ones
    long lines = 0;     // "Sending trap" lines
    long main_hwm = -1, listener_hwm = -1, rss_early = -1, rss_late = -1;
    double instructions = -1; // per trap, under callgrind
};

struct Setup {
    std::vector<std::string> daemons;
    bool trace = false;     // one more run of each daemon under strace -c
    bool callgrind = false; // the program under callgrind
    std::string floor;
    std::vector<uint8_t> datagram;
    BmcsimRun sim;
};

// Feeds `traps` notifications to the program `pid` (already holding the
// channel) and measures it until every datagram has come.
Round measure(Setup &s, pid_t pid, int dests, long traps, bool sample_memory)
{
    Round r;
    Sinks sinks;
    sinks.expected = s.datagram;
    if (!sinks.open_all()) {
        fprintf(stderr, "sinks: %s\n", strerror(errno));
        return r;
    }
    long expected = traps * dests;
    long sending = g_log.sending;
    long bad = g_log.bad_lines;
    if ((!g_barrier.empty() && !round_barrier_wait(g_barrier, g_together)) ||
        (s.callgrind && !callgrind_order(pid, "-z"))) {
        fprintf(stderr, "not measured: the other side never came, or callgrind did not answer\n");
        sinks.close_all();
        return r;
    }
    CpuTime before = cpu_time(pid);
    Clock::time_point start = Clock::now();
    if (!bmcsim_ctl_ok(s.sim, "notify 15 " + to_hex(notification()) + " count " +
                                  std::to_string(traps) + " quiet")) {
        fprintf(stderr, "bmcsim refused the notifications\n");
        sinks.close_all();
        return r;
    }
    if (sample_memory && traps > RSS_EARLY_TRAPS) {
        sinks.wait_for(RSS_EARLY_TRAPS * dests, 30);
        r.rss_early = status_number(pid, "VmRSS:");
    }
    r.delivered = sinks.wait_for(expected, 5);
    double elapsed = seconds_since(start);
    CpuTime after = cpu_time(pid);
    if (s.callgrind && callgrind_order(pid, "-d"))
        r.instructions = static_cast<double>(callgrind_dumped(pid)) / static_cast<double>(traps);
    r.rate = static_cast<double>(sinks.count / dests) / elapsed;
    r.cpu_us = (after.ns - before.ns) / 1000.0 / static_cast<double>(traps);
    long ticks = (after.user - before.user) + (after.system - before.system);
    r.user_share = ticks > 0 ? static_cast<double>(after.user - before.user) / ticks : 0;
    r.faults = static_cast<double>(after.faults - before.faults) / static_cast<double>(traps);
    r.switches = static_cast<double>(after.switches - before.switches) / static_cast<double>(traps);
    if (sample_memory) {
        r.rss_late = status_number(pid, "VmRSS:");
        r.main_hwm = status_number(pid, "VmHWM:");
    }
    if (!r.delivered)
        fprintf(stderr, "  %ld of %ld datagrams arrived\n", sinks.count.load(), expected);
    // The log lines of the last sends may still be on their way.
    Clock::time_point wait = Clock::now();
    while (g_log.sending - sending < expected && seconds_since(wait) < 2)
        sleep_ms(1);
    r.lines = g_log.sending - sending;
    r.bad_lines = g_log.bad_lines - bad;
    r.differ = sinks.differ;
    sinks.close_all();
    return r;
}

// Sends the notification once through the agent trap socket, so that the
// listener re-sends its first trap; false unless every destination got it.
bool listener_trap(const Setup &s, int dests)
{
    Sinks sinks;
    sinks.expected = s.datagram;
    if (!sinks.open_all())
        return false;
    long sending = g_log.sending;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, AGENT_TRAP_SOCKET);
    std::vector<uint8_t> pdu = notification();
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
              send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pdu.size()) &&
              sinks.wait_for(dests, 5) && sinks.differ == 0;
    close(fd);
    sinks.close_all();
    // Its log lines are not counted in the next round.
    Clock::time_point wait = Clock::now();
    while (g_log.sending - sending < dests && seconds_since(wait) < 2)
        sleep_ms(1);
    return ok;
}

// `args` as given, or under callgrind.
std::vector<std::string> program_args(const Setup &s, std::vector<std::string> args)
{
    if (s.callgrind)
        args.insert(args.begin(), {"/usr/bin/valgrind", "--tool=callgrind",
                                   "--callgrind-out-file=/tmp/bench/cg.%p"});
    return args;
}

// One round of the daemon: started afresh, connected, measured, killed.
// With `trace`, strace -c counts the main process's calls meanwhile.
Round run_nuvrev(Setup &s, const std::string &program, int dests, long traps,
                 StraceRun *trace = nullptr)
{
    long connected = g_log.connected;
    pid_t daemon = spawn(program_args(s, {program}), "/tmp/bench/nuvrev.log");
    Clock::time_point begun = Clock::now();
    while (g_log.connected == connected && seconds_since(begun) < (s.callgrind ? 60 : 10))
        sleep_ms(1);
    if (g_log.connected == connected) {
        fprintf(stderr, "nuvrev did not connect\n");
        reap(daemon);
        return {};
    }
    pid_t listener = child_of(daemon);
    pid_t strace = -1;
    const std::string summary = "/tmp/bench/strace-nuvrev.txt";
    if (trace != nullptr && (strace = strace_attach(daemon, summary)) < 0)
        fprintf(stderr, "strace did not attach to %d\n", daemon);
    Round r = measure(s, daemon, dests, traps, true);
    if (trace != nullptr)
        trace->calls = strace_detach(strace, summary);
    if (listener_trap(s, dests))
        r.listener_hwm = status_number(listener, "VmHWM:");
    else
        fprintf(stderr, "the listener's trap did not arrive\n");
    reap(daemon);
    reap(listener);
    return r;
}

// One round of the floor program; with `trace`, strace -c counts its calls
// meanwhile.
Round run_floor(Setup &s, int dests, long traps, StraceRun *trace = nullptr)
{
    long ready = g_log.floor_ready;
    std::vector<std::string> args = {s.floor, CHANNEL, to_hex(s.datagram), TRAP_OID};
    for (int i = 0; i < dests; i++)
        args.push_back(dest_address(i));
    // The channel of the daemon's last round may still be on its way out.
    pid_t floor = -1;
    Clock::time_point begun = Clock::now();
    while (g_log.floor_ready == ready && seconds_since(begun) < (s.callgrind ? 60 : 10)) {
        if (floor <= 0 || waitpid(floor, nullptr, WNOHANG) == floor)
            floor = spawn(program_args(s, args), "/tmp/bench/trap_floor.log");
        sleep_ms(1);
    }
    if (g_log.floor_ready == ready) {
        fprintf(stderr, "trap_floor did not claim the channel\n");
        reap(floor);
        return {};
    }
    pid_t strace = -1;
    const std::string summary = "/tmp/bench/strace-floor.txt";
    if (trace != nullptr && (strace = strace_attach(floor, summary)) < 0)
        fprintf(stderr, "strace did not attach to %d\n", floor);
    Round r = measure(s, floor, dests, traps, false);
    if (trace != nullptr)
        trace->calls = strace_detach(strace, summary);
    reap(floor);
    return r;
}

// One run of snmptrapd forwarding `traps` SNMPv2c traps to `dests` sinks,
// with at most `window` traps in flight.
double run_reference(int dests, long traps, long window, bool log_traps, bool *lossless)
{
    *lossless = false;
    std::ofstream conf(TRAPD_CONF);
    conf << "disableAuthorization yes\ndoNotRetainNotificationLogs yes\n";
    if (!log_traps)
        conf << "doNotLogTraps yes\n";
    for (int i = 0; i < dests; i++)
        conf << "forward default udp:" << dest_address(i) << ":162\n";
    conf.close();
    Sinks sinks;
    if (!sinks.open_all())
        return 0;
    pid_t trapd =
        spawn({"snmptrapd", "-f", "-Lf", "/tmp/bench/snmptrapd.log", "-C", "-c", TRAPD_CONF, "-m",
               "", "-M", "/nonexistent", "-n", "udp:127.0.0.1:" + std::to_string(TRAPD_PORT)},
              "/tmp/bench/snmptrapd.out");
    sleep_ms(500);

    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.version = SNMP_VERSION_2c;
    settings.community = reinterpret_cast<u_char *>(const_cast<char *>("public"));
    settings.community_len = 6;
    netsnmp_ep ep{};
    ep.a.sin.sin_family = AF_INET;
    ep.a.sin.sin_port = htons(TRAPD_PORT);
    ep.a.sin.sin_addr.s_addr = htonl(0x7f000001);
    netsnmp_transport *transport = netsnmp_udp_transport(&ep, 0);
    netsnmp_session *session =
        transport != nullptr ? snmp_add(&settings, transport, nullptr, nullptr) : nullptr;
    if (session == nullptr) {
        reap(trapd);
        sinks.close_all();
        return 0;
    }
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_TRAP2);
    auto add = [pdu](const char *name, u_char type, const void *value, size_t len) {
        std::vector<oid> o;
        for (const char *p = name; *p != '\0';) {
            char *end = nullptr;
            o.push_back(strtoul(p + 1, &end, 10));
            p = end;
        }
        snmp_pdu_add_variable(pdu, o.data(), o.size(), type, value, len);
    };
    u_long uptime = 123456;
    add(".1.3.6.1.2.1.1.3.0", ASN_TIMETICKS, &uptime, sizeof(uptime));
    oid trap_oid[] = {1, 3, 6, 1, 4, 1, 232, 0, 11};
    add(".1.3.6.1.6.3.1.1.4.1.0", ASN_OBJECT_ID, trap_oid, sizeof(trap_oid));
    std::string text = "Fan 2 in system board failed";
    add(".1.3.6.1.4.1.232.2.1.0", ASN_OCTET_STR, text.data(), text.size());
    long integer = 3;
    add(".1.3.6.1.4.1.232.2.2.0", ASN_INTEGER, &integer, sizeof(integer));
    u_long counter = 42;
    add(".1.3.6.1.4.1.232.2.3.0", ASN_COUNTER, &counter, sizeof(counter));
    uint8_t ip[4] = {192, 0, 2, 7};
    add(".1.3.6.1.4.1.232.2.4.0", ASN_IPADDRESS, ip, 4);

    Clock::time_point start = Clock::now();
    long sent = 0;
    bool stalled = false;
    while (sent < traps && !stalled) {
        while (sent < traps && sent - sinks.count / dests < window) {
            snmp_send(session, snmp_clone_pdu(pdu));
            sent++;
        }
        Clock::time_point wait = Clock::now();
        while (sent - sinks.count / dests >= window) {
            if (seconds_since(wait) > 5) {
                stalled = true;
                break;
            }
            std::this_thread::yield();
        }
    }
    *lossless = !stalled && sinks.wait_for(traps * dests, 5);
    double rate = static_cast<double>(sinks.count / dests) / seconds_since(start);
    if (!*lossless)
        fprintf(stderr, "snmptrapd: %ld of %ld datagrams arrived\n", sinks.count.load(),
                traps * dests);
    snmp_free_pdu(pdu);
    snmp_close(session);
    reap(trapd);
    sinks.close_all();
    return rate;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_reference(int dests, long traps)
{
    // As installed (it logs every trap it receives), and with its trap log
    // turned off; the best lossless window of traps in flight.
    for (int quiet = 0; quiet < 2; quiet++) {
        double best = 0;
        long best_window = 0;
        for (long window : {16L, 64L, 256L}) {
            bool ok = false;
            double rate = run_reference(dests, traps, window, quiet == 0, &ok);
            if (ok && rate > best) {
                best = rate;
                best_window = window;
            }
        }
        printf("  snmptrapd%s: %.0f traps/s (window %ld)\n", quiet ? " without trap log" : "", best,
               best_window);
    }
}

// The rounds of one destination count; false when a check failed.
// The figures of one program over the rounds of a case.
struct Series {
    std::string name;
    std::vector<double> rate, cpu, user_share, faults, switches, rate_ratio, cpu_ratio;
    long main_hwm = 0, listener_hwm = 0, rss_early = -1, rss_late = -1;
};

// Checks one round's deliveries and log lines; false (and says why) when
// one fails.
bool round_checked(const Round &x, const std::string &who, int round, long expected)
{
    if (x.delivered && x.differ == 0 && x.bad_lines == 0 && x.lines == expected)
        return true;
    fprintf(stderr,
            "  round %d, %s: %s, %ld datagrams unlike the expected, %ld of %ld \"Sending trap\" "
            "lines, %ld unlike the expected\n",
            round, who.c_str(), x.delivered ? "delivered" : "NOT ALL DELIVERED", x.differ, x.lines,
            expected, x.bad_lines);
    if (x.bad_lines != 0)
        fprintf(stderr, "  for example: %s\n", g_log.bad_example.c_str());
    return false;
}

// The rounds of one destination count; false when a check failed. Each
// round runs every daemon and then the floor: each run follows a run of
// another program (a program that follows a run of its own goes faster on
// this machine).
bool run_case(Setup &s, int dests, long traps, int rounds, bool reference)
{
    printf("%d destination(s), %ld traps per round, %d rounds\n", dests, traps, rounds);
    printf("  round   floor traps/s  us/trap");
    for (size_t d = 0; d < s.daemons.size(); d++)
        printf("  | nuvrev%zu traps/s  us/trap  rate ratio  CPU ratio", d + 1);
    printf("\n");
    Series floor;
    floor.name = "floor";
    std::vector<Series> daemons(s.daemons.size());
    bool ok = true;
    for (int r = 0; r < rounds; r++) {
        std::vector<Round> got;
        for (const std::string &d : s.daemons)
            got.push_back(run_nuvrev(s, d, dests, traps));
        Round f = run_floor(s, dests, traps);
        ok = round_checked(f, "floor", r + 1, traps * dests) && ok;
        floor.rate.push_back(f.rate);
        floor.cpu.push_back(f.cpu_us);
        floor.user_share.push_back(f.user_share);
        floor.faults.push_back(f.faults);
        floor.switches.push_back(f.switches);
        printf("  %5d   %13.0f  %7.1f", r + 1, f.rate, f.cpu_us);
        for (size_t d = 0; d < got.size(); d++) {
            const Round &n = got[d];
            Series &x = daemons[d];
            ok = round_checked(n, "nuvrev" + std::to_string(d + 1), r + 1, traps * dests) && ok;
            double rr = f.rate > 0 ? n.rate / f.rate : 0;
            double cr = f.cpu_us > 0 ? n.cpu_us / f.cpu_us : 0;
            printf("  | %15.0f  %7.1f  %10.2f  %9.2f", n.rate, n.cpu_us, rr, cr);
            x.rate.push_back(n.rate);
            x.cpu.push_back(n.cpu_us);
            x.user_share.push_back(n.user_share);
            x.faults.push_back(n.faults);
            x.switches.push_back(n.switches);
            x.rate_ratio.push_back(rr);
            x.cpu_ratio.push_back(cr);
            x.main_hwm = std::max(x.main_hwm, n.main_hwm);
            x.listener_hwm = std::max(x.listener_hwm, n.listener_hwm);
            if (r == 0) {
                x.rss_early = n.rss_early;
                x.rss_late = n.rss_late;
            }
        }
        printf("\n");
    }
    printf("  median  %13.0f  %7.1f", median(floor.rate), median(floor.cpu));
    for (const Series &x : daemons)
        printf("  | %15.0f  %7.1f  %10.2f  %9.2f", median(x.rate), median(x.cpu),
               median(x.rate_ratio), median(x.cpu_ratio));
    printf("\n");
    printf("  floor: %.0f %% of its CPU time in user mode; per trap %.3f page faults, %.2f context "
           "switches\n",
           100 * median(floor.user_share), median(floor.faults), median(floor.switches));
    for (size_t d = 0; d < daemons.size(); d++) {
        const Series &x = daemons[d];
        printf("%d destination(s), nuvrev%zu (%s): nuvrev / floor: rate %.2f (at least 0.85), CPU "
               "per trap %.2f (at most 1.2); %.0f traps/s, %.1f us a trap (%.0f %% in user "
               "mode)\n",
               dests, d + 1, s.daemons[d].c_str(), median(x.rate_ratio), median(x.cpu_ratio),
               median(x.rate), median(x.cpu), 100 * median(x.user_share));
        bool small = x.main_hwm > 0 && x.main_hwm <= MAIN_PEAK_MAX_KIB && x.listener_hwm > 0 &&
                     x.listener_hwm <= LISTENER_PEAK_MAX_KIB;
        ok = ok && small;
        printf("  per trap %.3f page faults, %.2f context switches; peak resident memory: main %ld "
               "KiB (at most %ld), listener %ld KiB (at most %ld): %s",
               median(x.faults), median(x.switches), x.main_hwm, MAIN_PEAK_MAX_KIB, x.listener_hwm,
               LISTENER_PEAK_MAX_KIB, small ? "within" : "OVER");
        if (x.rss_early >= 0)
            printf("; main resident after %ld traps %ld KiB, after %ld traps %ld KiB",
                   RSS_EARLY_TRAPS, x.rss_early, traps, x.rss_late);
        printf("\n");
    }
    // Two builds of the daemon side by side: the CPU time of each per trap
    // against the first's, taken per round.
    for (size_t d = 1; d < daemons.size(); d++) {
        std::vector<double> ratio;
        for (size_t r = 0; r < daemons[d].cpu.size(); r++)
            ratio.push_back(daemons[0].cpu[r] > 0 ? daemons[d].cpu[r] / daemons[0].cpu[r] : 0);
        printf("%d destination(s): CPU per trap, nuvrev%zu / nuvrev1: %.3f (median of the rounds' "
               "ratios)\n",
               dests, d + 1, median(ratio));
    }
    if (s.trace) {
        std::vector<StraceRun> runs;
        for (size_t d = 0; d < s.daemons.size(); d++) {
            StraceRun t;
            t.name = "nuvrev" + std::to_string(d + 1);
            run_nuvrev(s, s.daemons[d], dests, traps, &t);
            runs.push_back(t);
        }
        StraceRun f;
        f.name = "floor";
        run_floor(s, dests, traps, &f);
        runs.push_back(f);
        ok = strace_compare(runs, "trap", "recvfrom") && ok;
    }
    printf("%s\n", ok ? "every trap delivered, every datagram and \"Sending trap\" line as expected"
                      : "CHECKS FAILED");
    if (reference)
        print_reference(dests, traps);
    printf("\n");
    return ok;
}

// One round of `program` (a daemon, or the floor when it is s.floor), and
// its figures on one line: "side PATH dests D bindings B cpu_us X rate R
// main_kib M listener_kib L instructions I checks ok", then with --strace
// its calls per trap ("calls poll 1.000 recvfrom 1.000 ...").
bool run_side(Setup &s, const std::string &program, int dests, long traps)
{
    bool floor = program == s.floor;
    StraceRun trace;
    StraceRun *t = s.trace ? &trace : nullptr;
    Round r = floor ? run_floor(s, dests, traps, t) : run_nuvrev(s, program, dests, traps, t);
    bool ok = round_checked(r, floor ? "floor" : "nuvrev", 1, traps * dests);
    printf("side %s dests %d bindings %d cpu_us %.3f rate %.0f main_kib %ld listener_kib %ld "
           "instructions %.0f checks %s\n",
           program.c_str(), dests, g_bindings, r.cpu_us, r.rate, r.main_hwm, r.listener_hwm,
           r.instructions, ok ? "ok" : "FAILED");
    if (s.trace) {
        auto per = trace.calls.find("recvfrom");
        double events = per == trace.calls.end() ? 0 : static_cast<double>(per->second);
        printf("calls");
        for (const auto &c : trace.calls)
            printf(" %s %.3f", c.first.c_str(), events > 0 ? c.second / events : 0.0);
        printf("\n");
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    long traps = 10000;
    int rounds = 5;
    int only = 0;
    bool reference = false;
    std::string side;
    Setup s;
    s.floor = TRAP_FLOOR_PATH;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--traps" && more)
            traps = strtol(argv[++i], nullptr, 10);
        else if (a == "--rounds" && more)
            rounds = atoi(argv[++i]);
        else if (a == "--dests" && more)
            only = atoi(argv[++i]);
        else if (a == "--daemon" && more)
            s.daemons.push_back(argv[++i]);
        else if (a == "--snmptrapd")
            reference = true;
        else if (a == "--strace")
            s.trace = true;
        else if (a == "--callgrind")
            s.callgrind = true;
        else if (a == "--bindings" && more)
            g_bindings = atoi(argv[++i]);
        else if (a == "--side" && more)
            side = argv[++i];
        else if (a == "--barrier" && more)
            g_barrier = argv[++i];
        else if (a == "--together" && more)
            g_together = atoi(argv[++i]);
        else
            rounds = 0;
    }
    if (s.daemons.empty())
        s.daemons.push_back(NUVREV_PATH);
    bool side_ok = only != 0 && traps > 0 && (s.callgrind || traps >= RSS_EARLY_TRAPS);
    if (g_bindings < 0 || g_together <= 0 ||
        (side.empty() ? traps < RSS_EARLY_TRAPS || rounds < MIN_ROUNDS || s.callgrind : !side_ok)) {
        fprintf(stderr, "usage: nuvrev_bench [--traps N (>= 10000)] [--rounds R (>= 3)] "
                        "[--dests 1|3] [--bindings B] [--daemon PATH]... [--snmptrapd] "
                        "[--strace]\n"
                        "       nuvrev_bench --side PATH --dests 1|3 [--traps N] [--bindings B] "
                        "[--barrier DIR [--together N]] [--strace | --callgrind]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    mkdir("/tmp/bench", 0700);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    snmp_disable_log();
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
    s.datagram = expected_datagram();
    if (s.datagram.empty()) {
        fprintf(stderr, "no datagram for the notification\n");
        return 1;
    }
    if (!g_log.open_at("/dev/log")) {
        fprintf(stderr, "no system log stand-in: %s\n", strerror(errno));
        return 1;
    }
    if (side.empty()) {
        for (size_t d = 0; d < s.daemons.size(); d++)
            printf("nuvrev%zu: %s\n", d + 1, s.daemons[d].c_str());
        printf("floor: %s\n\n", s.floor.c_str());
    }
    int failures = 0;
    for (int dests : {1, 3}) {
        if (only != 0 && dests != only)
            continue;
        std::ofstream("/etc/vmware/snmp.xml")
            << "<config><snmpSettings><enable>true</enable><targets>" << targets(dests)
            << "</targets></snmpSettings></config>\n";
        sandbox_write_out("localcli.network_ip_interface_ipv4_get",
                          std::string("Name  IPv4 Address\n----  ------------\nvmk0  ") +
                              HOST_ADDRESS + "\n");
        if (!bmcsim_start(s.sim, {"--var", "RZHVM6=01", "--events", "/dev/null"})) {
            fprintf(stderr, "bmcsim did not start\n");
            return 1;
        }
        if (side.empty())
            failures += run_case(s, dests, traps, rounds, reference) ? 0 : 1;
        else
            failures += run_side(s, side, dests, traps) ? 0 : 1;
        bmcsim_stop(s.sim);
    }
    g_log.close_all();
    return failures == 0 ? 0 : 1;
}
