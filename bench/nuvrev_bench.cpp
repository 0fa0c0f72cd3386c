// The reverse daemon's performance figures, measured inside the sandbox.
//
// bmcsim plays the BMC and sends one notification many times on the trap
// channel, as fast as the host takes it (its queue waits for room, so
// nothing is lost on the channel). The shipped nuvrev re-sends each as an
// SNMPv1 trap to one or three destinations, UDP sinks of this program that
// count the datagrams. The reference is net-snmp's snmptrapd forwarding the
// same notification, sent to it as SNMPv2c traps, to the same sinks; its
// input is kept lossless by a window of traps in flight.
//
// Figures: traps per second through each, with one and three destinations;
// the peak resident memory of nuvrev's two processes, and the main
// process's resident memory after 10,000 and after all traps.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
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

#include "tests/support/bmcsim_harness.h"
#include "tests/support/sandbox_log.h"
#include "tests/unit/nuvrev_pdu_builder.h"

namespace
{

constexpr const char *TRAPD_CONF = "/tmp/bench/snmptrapd.conf";
constexpr uint16_t TRAPD_PORT = 1162;
constexpr long RSS_EARLY_TRAPS = 10000;
const std::string ENTERPRISE = "1.3.6.1.4.1.232";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The host's system log during the runs: a datagram socket at /dev/log in
// place of the sandbox's capture, as a syslog daemon would read it; it
// counts the messages and remembers whether the session has connected.
struct LogSink {
    int fd = -1;
    std::atomic<long> messages{0};
    std::atomic<long> sending{0};
    std::atomic<long> connected{0};
    std::atomic<bool> stop{false};
    std::thread th;

    bool open_at(const char *path)
    {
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
    void run()
    {
        char buf[2048];
        // Spins like the UDP sinks.
        while (!stop) {
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT)) > 0) {
                buf[n] = '\0';
                messages++;
                if (strstr(buf, "Sending trap") != nullptr)
                    sending++;
                else if (strstr(buf, "[nuvd]: BMC Reverse Proxy Connected.") != nullptr)
                    connected++;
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

// The UDP sinks: port 162 of 127.0.0.1, .2 and .3, counting datagrams.
struct Sinks {
    int fds[3] = {-1, -1, -1};
    std::atomic<long> count{0};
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
        pollfd p[3];
        for (int i = 0; i < 3; i++)
            p[i] = {fds[i], POLLIN, 0};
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
    bool wait_for(long n, double timeout_s)
    {
        Clock::time_point t = Clock::now();
        long last = -1;
        Clock::time_point moved = t;
        while (count < n) {
            long c = count;
            if (c != last) {
                last = c;
                moved = Clock::now();
            }
            if (seconds_since(moved) > timeout_s)
                return false;
            sleep_ms(1);
        }
        return true;
    }
};

// The test notification: uptime, trap OID and four bindings of a typical
// hardware event.
std::vector<uint8_t> notification()
{
    NuvrevPdu b;
    b.uptime(123456)
        .trap_oid(ENTERPRISE + ".0.11")
        .octets(4, ENTERPRISE + ".2.1.0", "Fan 2 in system board failed")
        .number(2, ENTERPRISE + ".2.2.0", 3)
        .number(65, ENTERPRISE + ".2.3.0", 42)
        .octets(64, ENTERPRISE + ".2.4.0", std::string("\xc0\x00\x02\x07", 4));
    return b.pdu();
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char part[3];
    for (uint8_t b : bytes) {
        snprintf(part, sizeof(part), "%02x", b);
        s += part;
    }
    return s;
}

std::string targets(int dests)
{
    std::string t;
    for (int i = 1; i <= dests; i++)
        t += (i > 1 ? ";" : "") + std::string("127.0.0.") + std::to_string(i) + "@162 public";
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

void reap(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

long status_kib(pid_t pid, const char *field)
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

struct NuvrevFigures {
    double rate = 0;
    bool lossless = false;
    long main_hwm = -1, listener_hwm = -1, rss_early = -1, rss_late = -1;
};

// One run of the shipped nuvrev with `dests` destinations and `traps` traps.
NuvrevFigures run_nuvrev(int dests, long traps)
{
    NuvrevFigures f;
    std::ofstream("/etc/vmware/snmp.xml")
        << "<config><snmpSettings><enable>true</enable><targets>" << targets(dests)
        << "</targets></snmpSettings></config>\n";
    sandbox_write_out("localcli.network_ip_interface_ipv4_get",
                      "Name  IPv4 Address\n----  ------------\nvmk0  192.0.2.7\n");
    BmcsimRun sim;
    if (!bmcsim_start(sim, {"--var", "RZHVM6=01", "--events", "/dev/null"})) {
        fprintf(stderr, "bmcsim did not start\n");
        return f;
    }
    Sinks sinks;
    if (!sinks.open_all()) {
        fprintf(stderr, "sinks: %s\n", strerror(errno));
        return f;
    }
    long connected = g_log.connected;
    pid_t daemon = spawn({NUVREV_PATH}, "/tmp/bench/nuvrev.log");
    Clock::time_point begun = Clock::now();
    while (g_log.connected == connected && seconds_since(begun) < 10)
        sleep_ms(5);
    if (g_log.connected == connected) {
        fprintf(stderr, "nuvrev did not connect\n");
        reap(daemon);
        return f;
    }
    pid_t listener = child_of(daemon);
    long expected = traps * dests;
    long sending = g_log.sending;
    Clock::time_point start = Clock::now();
    if (!bmcsim_ctl_ok(sim, "notify 15 " + hex(notification()) + " count " + std::to_string(traps) +
                                " quiet")) {
        fprintf(stderr, "bmcsim refused the notifications\n");
        reap(daemon);
        return f;
    }
    sinks.wait_for(RSS_EARLY_TRAPS * dests, 30);
    f.rss_early = status_kib(daemon, "VmRSS:");
    f.lossless = sinks.wait_for(expected, 5);
    f.rate = static_cast<double>(sinks.count / dests) / seconds_since(start);
    f.rss_late = status_kib(daemon, "VmRSS:");
    f.main_hwm = status_kib(daemon, "VmHWM:");
    f.listener_hwm = status_kib(listener, "VmHWM:");
    if (!f.lossless)
        fprintf(stderr, "nuvrev: %ld of %ld datagrams arrived\n", sinks.count.load(), expected);
    sleep_ms(100);
    if (g_log.sending - sending != expected)
        fprintf(stderr, "nuvrev: %ld \"Sending trap\" lines for %ld datagrams\n",
                g_log.sending - sending, expected);
    reap(daemon);
    reap(listener);
    bmcsim_stop(sim);
    sinks.close_all();
    return f;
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
    for (int i = 1; i <= dests; i++)
        conf << "forward default udp:127.0.0." << i << ":162\n";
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

} // namespace

int main(int argc, char **argv)
{
    long traps = 100000;
    int runs = 3;
    int only = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--traps") == 0)
            traps = strtol(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--runs") == 0)
            runs = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--dests") == 0)
            only = atoi(argv[i + 1]);
    }
    if (traps < RSS_EARLY_TRAPS || runs < 1) {
        fprintf(stderr, "usage: nuvrev_bench [--traps N (>= 10000)] [--runs R] [--dests 1|3]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    mkdir("/tmp/bench", 0700);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    snmp_disable_log();
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);

    if (!g_log.open_at("/dev/log")) {
        fprintf(stderr, "no system log stand-in: %s\n", strerror(errno));
        return 1;
    }
    int failures = 0;
    printf("%ld traps per run; nuvrev: median of %d runs; snmptrapd: the best lossless window "
           "of traps in flight\n\n",
           traps, runs);
    for (int dests : {1, 3}) {
        if (only != 0 && dests != only)
            continue;
        std::vector<NuvrevFigures> all;
        for (int r = 0; r < runs; r++)
            all.push_back(run_nuvrev(dests, traps));
        std::sort(all.begin(), all.end(),
                  [](const NuvrevFigures &a, const NuvrevFigures &b) { return a.rate < b.rate; });
        bool lossless =
            std::all_of(all.begin(), all.end(), [](const NuvrevFigures &f) { return f.lossless; });
        const NuvrevFigures &f = all[all.size() / 2];
        // The reference as installed (it logs every trap it receives), and
        // with its trap log turned off.
        double refs[2] = {0, 0};
        long windows[2] = {0, 0};
        for (int quiet = 0; quiet < 2; quiet++) {
            for (long window : {16L, 64L, 256L}) {
                bool ok = false;
                double rate = run_reference(dests, traps, window, quiet == 0, &ok);
                printf("  snmptrapd%s, %d destination(s), window %ld: %.0f traps/s%s\n",
                       quiet ? " without trap log" : "", dests, window, rate,
                       ok ? "" : " (lost traps)");
                if (ok && rate > refs[quiet]) {
                    refs[quiet] = rate;
                    windows[quiet] = window;
                }
            }
        }
        printf("  nuvrev, %d destination(s):", dests);
        for (const NuvrevFigures &x : all)
            printf(" %.0f", x.rate);
        printf(" traps/s%s\n", lossless ? "" : " (lost traps)");
        printf("%d destination(s): nuvrev %.0f traps/s %s; snmptrapd %.0f traps/s (window %ld), "
               "ratio %.2f; snmptrapd without trap log %.0f traps/s (window %ld), ratio %.2f\n",
               dests, f.rate, lossless ? "lossless" : "LOSSY", refs[0], windows[0],
               refs[0] > 0 ? f.rate / refs[0] : 0, refs[1], windows[1],
               refs[1] > 0 ? f.rate / refs[1] : 0);
        long main_hwm = 0, listener_hwm = 0;
        for (const NuvrevFigures &x : all) {
            main_hwm = std::max(main_hwm, x.main_hwm);
            listener_hwm = std::max(listener_hwm, x.listener_hwm);
        }
        printf("  nuvrev peak resident memory: main %ld KiB, listener %ld KiB; main resident "
               "after %ld traps %ld KiB, after %ld traps %ld KiB\n\n",
               main_hwm, listener_hwm, RSS_EARLY_TRAPS, f.rss_early, traps, f.rss_late);
        failures += lossless ? 0 : 1;
    }
    g_log.close_all();
    return failures == 0 ? 0 : 1;
}
