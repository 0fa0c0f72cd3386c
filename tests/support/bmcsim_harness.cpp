/*
 * Runs the emulator and an snmpd master as child processes and gives tests a way to drive and
 * observe them. Both start functions fork, exec, then poll until the child is reachable or has
 * ended; a pid of -1 in the run structure means there is nothing left to signal or reap. Requests
 * travel over a Unix stream socket, one connection each, and the answer counts only once its
 * closing line has arrived. Events take another path: the log file is read again from its
 * beginning at each look, so the waiting functions keep no position between calls.
 */
#include "tests/support/bmcsim_harness.h"

#include "tests/support/wait.h"
#include "tools/json/json_text.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The start function only looks for these options and never adds them to the command line, so both
// paths must equal the ones bmcsim uses by itself.
constexpr const char *DEFAULT_CTL = "/tmp/bmcsim/ctl";
constexpr const char *DEFAULT_EVENTS = "/tmp/bmcsim/events.jsonl";
// A start under load, in the sanitizer build, takes well under a second.
constexpr int START_WAIT_MS = 20000;

// Accepts both "--ctl PATH" and "--ctl=PATH"; the first match wins. A name that is the last
// argument has no value after it and so yields the fallback.
std::string option_value(const std::vector<std::string> &args, const std::string &name,
                         const char *fallback)
{
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == name && i + 1 < args.size())
            return args[i + 1];
        if (args[i].rfind(name + "=", 0) == 0)
            return args[i].substr(name.size() + 1);
    }
    return fallback;
}
} // namespace

const char *bmcsim_program()
{
    return BMCSIM_PATH;
}

bool bmcsim_start(BmcsimRun &run, const std::vector<std::string> &args)
{
    // Drops whatever pid the structure held, so a running emulator has to be stopped before its
    // structure is reused.
    run = BmcsimRun{};
    run.ctl = option_value(args, "--ctl", DEFAULT_CTL);
    run.events = option_value(args, "--events", DEFAULT_EVENTS);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(bmcsim_program()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bmcsim_program(), argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process; the parent then sees an ended child and need not wait out the
        // time limit.
        _exit(127);
    }
    run.pid = pid;
    bool ended = false;
    bool up = wait_until(
        [&] {
            int status = 0;
            // WNOHANG makes this a poll. Once it returns the pid, the child is reaped and its
            // number may be reused, which is why the pid is cleared below and not passed to
            // bmcsim_stop.
            ended = waitpid(pid, &status, WNOHANG) == pid;
            return ended || bmcsim_ctl_ok(run, "show");
        },
        START_WAIT_MS);
    if (ended) {
        run.pid = -1;
        return false;
    }
    if (!up)
        bmcsim_stop(run);
    return up;
}

int bmcsim_stop(BmcsimRun &run)
{
    if (run.pid <= 0)
        return -1;
    kill(run.pid, SIGTERM);
    int status = 0;
    pid_t r;
    do {
        // Waits with no time limit; a signal caught by the test process only restarts the wait.
        r = waitpid(run.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    run.pid = -1;
    if (r < 0)
        return -1;
    // An emulator that SIGTERM itself ends gives 128 + 15 = 143, while one that handles the signal
    // and exits gives its own status.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

std::vector<std::string> bmcsim_ctl(const BmcsimRun &run, const std::string &request)
{
    std::vector<std::string> lines;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL too, so a length equal to the array's is already
    // refused.
    if (run.ctl.size() >= sizeof(sa.sun_path))
        return lines;
    memcpy(sa.sun_path, run.ctl.c_str(), run.ctl.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return lines;
    // The limit applies to each recv, not to the whole reply. When it expires, recv fails and the
    // request ends with an empty result.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out = request + "\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) != 0 ||
        send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        close(fd);
        return lines;
    }
    std::string in;
    char buf[4096];
    for (;;) {
        size_t nl;
        // One recv may bring several lines or part of one; the unfinished rest stays in the buffer
        // until more bytes arrive.
        while ((nl = in.find('\n')) != std::string::npos) {
            lines.push_back(in.substr(0, nl));
            in.erase(0, nl + 1);
            const std::string &l = lines.back();
            if (l == "ok" || l.rfind("error:", 0) == 0) {
                close(fd);
                return lines;
            }
        }
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        in.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    // The reply broke off before its final line, so the lines already read are dropped and callers
    // never take a partial reply for a whole one.
    lines.clear();
    return lines;
}

bool bmcsim_ctl_ok(const BmcsimRun &run, const std::string &request)
{
    std::vector<std::string> r = bmcsim_ctl(run, request);
    return !r.empty() && r.back() == "ok";
}

bool bmcsim_fault(const BmcsimRun &run, const std::string &what, uint16_t cmdno, int op)
{
    // With "3 drop", command 5 and operation 2 the request reads "fault 3 drop cmd 5 op 2"; a
    // negative operation leaves the last part out.
    std::string request = "fault " + what + " cmd " + std::to_string(cmdno);
    if (op >= 0)
        request += " op " + std::to_string(op);
    return bmcsim_ctl_ok(run, request);
}

std::string bmcsim_event_field(const std::string &line, const std::string &name)
{
    JsonMembers members;
    json_object_read(line, members);
    for (const auto &[n, v] : members) {
        if (n == name)
            return v;
    }
    return "";
}

namespace
{

long number_of(const std::string &v)
{
    return v.empty() ? -1 : strtol(v.c_str(), nullptr, 10);
}

} // namespace

// The members of an event line, each where it belongs (a line that is not
// a whole object gives what was read before the fault).
BmcsimEvent bmcsim_event_parse(const std::string &line)
{
    BmcsimEvent e;
    e.line = line;
    JsonMembers members;
    json_object_read(line, members);
    for (auto &[key, v] : members) {
        if (key == "event")
            e.event = v;
        else if (key == "dir")
            e.dir = v;
        else if (key == "channel")
            e.channel = static_cast<int>(number_of(v));
        else if (key == "len")
            e.len = number_of(v);
        else if (key == "pktsize")
            e.pktsize = number_of(v);
        else if (key == "seqno")
            e.seqno = number_of(v);
        else if (key == "cmdno")
            e.cmdno = number_of(v);
        else if (key == "svc")
            e.svc = number_of(v);
        else if (key == "errcode")
            e.errcode = number_of(v);
        else if (key == "hex")
            e.hex = std::move(v);
        else if (key == "service")
            e.service = v;
        else if (key == "note")
            e.note = v;
        else if (key == "fault")
            e.fault = v;
        else if (key == "state")
            e.state = v;
        else if (key == "pdu_type")
            e.pdu_type = number_of(v);
        else if (key == "packet_id")
            e.packet_id = number_of(v);
        else if (key == "session_id")
            e.session_id = number_of(v);
        else if (key == "conn")
            e.conn = number_of(v);
    }
    return e;
}

std::vector<BmcsimEvent> bmcsim_events(const BmcsimRun &run)
{
    std::vector<BmcsimEvent> events;
    std::ifstream in(run.events);
    std::string line;
    while (std::getline(in, line)) {
        // A line cut short while being written normally lacks its closing brace; it is skipped now
        // and picked up by a later read.
        if (!line.empty() && line.back() == '}')
            events.push_back(bmcsim_event_parse(line));
    }
    return events;
}

// The predicate may run many times, each time on the full list from the start of the log, so it
// should not count across calls.
bool bmcsim_wait_events(const BmcsimRun &run,
                        const std::function<bool(const std::vector<BmcsimEvent> &)> &pred,
                        int timeout_ms)
{
    return wait_until([&] { return pred(bmcsim_events(run)); }, timeout_ms);
}

BmcsimEvent bmcsim_wait_event(const BmcsimRun &run,
                              const std::function<bool(const BmcsimEvent &)> &pred, int timeout_ms)
{
    BmcsimEvent found;
    bmcsim_wait_events(
        run,
        [&](const std::vector<BmcsimEvent> &ev) {
            for (const BmcsimEvent &e : ev) {
                if (pred(e)) {
                    // Copied because the list lives only for the current poll.
                    found = e;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

bool snmp_master_start(SnmpMaster &m, const std::string &dir, int port,
                       const std::string &extra_conf)
{
    m = SnmpMaster{};
    m.dir = dir;
    m.socket = dir + "/agentx";
    m.port = port;
    m.log = dir + "/snmpd.log";
    mkdir(dir.c_str(), 0755);
    std::string conf = dir + "/snmpd.conf";
    {
        std::ofstream out(conf);
        out << "master agentx\n"
            << "agentXSocket " << m.socket << "\n"
            << "rocommunity public 127.0.0.1\n"
            << extra_conf;
    }
    // A socket file left by an earlier run would satisfy the check below before the new snmpd has
    // bound its own.
    unlink(m.socket.c_str());
    std::string listen = "udp:127.0.0.1:" + std::to_string(port);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int fd = open(m.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            // Sends both stdout and stderr to the log file, which is emptied at each start.
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execlp("snmpd", "snmpd", "-f", "-Lo", "-C", "-c", conf.c_str(), "-x", m.socket.c_str(),
               listen.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    m.pid = pid;
    bool ended = false;
    bool up = wait_until(
        [&] {
            int status = 0;
            struct stat st {
            };
            ended = waitpid(pid, &status, WNOHANG) == pid;
            return ended || (stat(m.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
        },
        START_WAIT_MS);
    if (ended) {
        m.pid = -1;
        return false;
    }
    if (!up)
        snmp_master_stop(m);
    return up;
}

void snmp_master_stop(SnmpMaster &m)
{
    if (m.pid <= 0)
        return;
    kill(m.pid, SIGTERM);
    int status = 0;
    while (waitpid(m.pid, &status, 0) < 0 && errno == EINTR) {
    }
    m.pid = -1;
}
