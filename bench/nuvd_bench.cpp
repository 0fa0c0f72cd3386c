// The forward daemon's performance figures, measured inside the sandbox.
//
// The benchmark plays the BMC's AgentX master: bmcsim bridges the channel
// that nuvd greets to this program's master socket, and a real sub-agent
// (net-snmp's snmpd -X) connects to nuvd's agent socket. Every request is
// a Get-PDU for sysDescr.0, sent by the master and answered by the
// sub-agent through bmcsim's channel and nuvd.
//
// Figures: the connection child's CPU time per request and answer, the
// sequential rate, the median latency through nuvd beside that of the same
// sub-agent connected straight to the master, and the peak resident
// memory of the listener and of the connection child.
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
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/agentx_master.h"
#include "tests/support/bmcsim_harness.h"

namespace
{

constexpr const char *AGENT_SOCKET = "/opt/qeld/sockets/agentx/bmc";
constexpr const char *MASTER_SOCKET = "/tmp/bench/master.sock";
constexpr const char *DIRECT_SOCKET = "/tmp/bench/direct.sock";
constexpr const char *OBJECT = "1.3.6.1.2.1.1.1.0"; // sysDescr.0

struct Options {
    int requests = 10000; // back to back: cost and rate
    int spaced = 1000;    // 20 ms apart: latency
    int spacing_ms = 20;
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

// Nanoseconds the process has run on a CPU.
long long cpu_ns(pid_t pid)
{
    long long ns = -1;
    std::istringstream(read_file("/proc/" + std::to_string(pid) + "/schedstat")) >> ns;
    return ns;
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
    std::ofstream(conf) << "persistentDir " << dir << "\n";
    return spawn({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", conf, "-X", "-x", socket},
                 dir + "/log");
}

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        int v = atoi(argv[i + 1]);
        if (k == "--requests")
            o.requests = v;
        else if (k == "--spaced")
            o.spaced = v;
        else if (k == "--spacing-ms")
            o.spacing_ms = v;
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: nuvd_bench [--requests N] [--spaced N] [--spacing-ms MS]\n");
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
    pid_t nuvd = spawn({NUVD_PATH}, "/tmp/bench/nuvd.log");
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
    double t0 = now_s();
    int done = 0;
    while (done < o.requests && master_get(m, OBJECT, 5000) >= 0)
        done++;
    double elapsed = now_s() - t0;
    long long cpu1 = cpu_ns(child);
    std::vector<long> through = spaced_gets(m, o);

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
    printf("child CPU per request:        %.1f us (target <= 30)\n",
           done > 0 ? static_cast<double>(cpu1 - cpu0) / 1000.0 / done : -1.0);
    printf("sequential rate:              %.1f requests/s (target >= 95)\n",
           elapsed > 0 ? done / elapsed : 0.0);
    printf("median latency, %d ms apart:  %ld us through nuvd (%zu), %ld us direct (%zu)\n",
           o.spacing_ms, median(through), through.size(), median(straight), straight.size());
    printf("added latency (median):       %ld us\n", median(through) - median(straight));
    printf("peak RSS:                     listener %ld KiB, child %ld KiB (target < 3072)\n",
           peak_kib(nuvd), peak_kib(child));

    master_close(direct);
    master_close(m);
    stop(sub2);
    stop(sub);
    stop(nuvd);
    bmcsim_stop(bmc);
    return 0;
}
