/*
 * Runs the peers that the tests put around the daemon, and keeps what they saw. A thread in RevBmc
 * plays the BMC end of the channel 15 socket, and mutex m guards the connection, policy and record
 * that it shares with the test's own calls. TrapSink and NuvrevRun each fork a child process; the
 * first reads its results back by parsing the log that snmptrapd writes. Tests poll this state
 * with wait_until instead of being notified. NuvrevTest::start_all brings the peers up before the
 * daemon, and TearDown stops the daemon first.
 */
#include "tests/system/nuvrev_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/channel_peer.h"
#include "utils/byte_order.h"

namespace
{

constexpr const char *CHANNEL_15 = "/vmfs/devices/char/vmkdriver/vrkzo-d0ccb15";
constexpr const char *TRAPD_LOG = "/tmp/nuvrev-trapd.log";
constexpr const char *TRAPD_CONF = "/tmp/nuvrev-trapd.conf";
constexpr const char *AGENT_SOCKET = "/opt/qeld/sockets/agentx/nuvd";

std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Yields at most `max_parts` parts, the last taking the rest with its separators: "a|b|c" with 2
// gives "a" and "b|c". An empty string gives one empty part, not none.
std::vector<std::string> split(const std::string &s, const std::string &sep, size_t max_parts)
{
    std::vector<std::string> parts;
    size_t from = 0;
    while (parts.size() + 1 < max_parts) {
        size_t at = s.find(sep, from);
        if (at == std::string::npos)
            break;
        parts.push_back(s.substr(from, at - from));
        from = at + sep.size();
    }
    parts.push_back(s.substr(from));
    return parts;
}

} // namespace

long long nuvrev_now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool nuvrev_file_exists(const char *path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path, &st) == 0;
}

void nuvrev_touch(const char *path)
{
    // Without O_TRUNC, a file that exists keeps its content.
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        close(fd);
}

// A field that does not lie wholly in the packet reads as 0, so callers may test short packets
// without a size check: offset 4 needs 6 bytes.
uint16_t pkt_u16(const Bytes &p, size_t off)
{
    return p.size() >= off + 2 ? get_le16(p.data() + off) : 0;
}

uint32_t pkt_u32(const Bytes &p, size_t off)
{
    return p.size() >= off + 4 ? get_le32(p.data() + off) : 0;
}

// ---- RevBmc

std::vector<Bytes> RevBmc::default_answers(const Bytes &request)
{
    // The 16 bytes of the header cover the fields read below, at offsets 2, 4 and 8. Other
    // commands are recorded but get no answer.
    if (request.size() < 16 || pkt_u16(request, 4) != NUV_HELLO)
        return {};
    uint16_t operation = pkt_u16(request, 8);
    if (operation == NUV_HELLO_BYE)
        return {bmc_rev_answer(0, 0, 0, 4084)};
    // A greeting answer needs more than a header; a connect answer does not.
    return {bmc_rev_answer(pkt_u16(request, 2), 0, 0, operation == NUV_HELLO_REV ? 20 : 16)};
}

bool RevBmc::start()
{
    // bind fails on a path that exists, so a socket file left by an earlier run has to go first.
    unlink(CHANNEL_15);
    // SEQPACKET keeps message boundaries: one receive is one packet. CLOEXEC keeps the descriptors
    // out of the programs started later, where a copy would hold the connection open after
    // hangup() closes it.
    listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, CHANNEL_15);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        listen(listen_fd, 8) != 0 || pipe2(wake, O_CLOEXEC) != 0)
        return false;
    th = std::thread([this] { run(); });
    return true;
}

void RevBmc::stop()
{
    // A second call, such as the destructor's after TearDown, ends here. The byte in the pipe
    // wakes the thread from poll, and the join comes before the closes because run() uses these
    // descriptors. The packets and counters stay readable afterwards.
    if (!th.joinable())
        return;
    char b = 'q';
    if (write(wake[1], &b, 1) != 1)
        return;
    th.join();
    close(listen_fd);
    close(wake[0]);
    close(wake[1]);
    if (conn >= 0)
        close(conn);
    conn = -1;
    unlink(CHANNEL_15);
}

// The policy runs on the BMC thread with m held, so it must not call back into methods that take
// the lock, such as send() or packets(). A new policy applies from the next packet taken.
void RevBmc::set_policy(Policy p)
{
    std::lock_guard<std::mutex> lock(m);
    policy = std::move(p);
}

bool RevBmc::send(const Bytes &packet)
{
    std::lock_guard<std::mutex> lock(m);
    return conn >= 0 && ::send(conn, packet.data(), packet.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(packet.size());
}

// Only a connection that the daemon ended counts in closes(); one closed here, or replaced by a
// new claim, does not.
void RevBmc::hangup()
{
    std::lock_guard<std::mutex> lock(m);
    if (conn >= 0) {
        close(conn);
        conn = -1;
    }
}

int RevBmc::connections()
{
    std::lock_guard<std::mutex> lock(m);
    return conn_no;
}

int RevBmc::closes()
{
    std::lock_guard<std::mutex> lock(m);
    return closed;
}

std::vector<RevBmc::Packet> RevBmc::packets()
{
    std::lock_guard<std::mutex> lock(m);
    return got;
}

std::vector<RevBmc::Packet> RevBmc::controls()
{
    std::vector<Packet> all = packets();
    std::vector<Packet> c;
    for (const Packet &p : all) {
        if (pkt_u16(p.bytes, 4) == NUV_HELLO)
            c.push_back(p);
    }
    return c;
}

// `pred` gets a copy of the record and runs without the lock, so it may call the other methods.
bool RevBmc::wait(const std::function<bool(const std::vector<Packet> &)> &pred, int timeout_ms)
{
    return wait_until([&] { return pred(packets()); }, timeout_ms);
}

bool RevBmc::wait_connected(int n, int timeout_ms)
{
    return wait(
        [n](const std::vector<Packet> &ps) {
            for (const Packet &p : ps) {
                if (p.connection == n && pkt_u16(p.bytes, 4) == NUV_HELLO &&
                    pkt_u16(p.bytes, 8) == NUV_HELLO_CONNECT)
                    return true;
            }
            return false;
        },
        timeout_ms);
}

// Takes one message of the current connection, or sees that it has gone.
void RevBmc::take(int fd, std::vector<uint8_t> &buf)
{
    ssize_t n = peer_recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    std::lock_guard<std::mutex> lock(m);
    // The test may have hung up between the poll and this lock; what was read then belongs to no
    // current connection and is dropped.
    if (fd != conn)
        return;
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        close(conn);
        conn = -1;
        closed++;
        return;
    }
    Bytes request(buf.begin(), buf.begin() + n);
    // Recording and answering happen under one lock, so a test that sees a packet in packets()
    // knows its answers have already been sent.
    got.push_back({conn_no, request});
    for (const Bytes &answer : policy(request))
        ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
}

void RevBmc::run()
{
    std::vector<uint8_t> buf(8192);
    for (;;) {
        pollfd p[3] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(m);
            // While there is no connection this is -1, an entry that poll ignores.
            p[2].fd = conn;
        }
        if (poll(p, 3, 100) < 0 && errno != EINTR)
            return;
        if (p[0].revents)
            return;
        // What the current connection sent comes before a new claim.
        if (p[2].fd >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            // One message a pass, then a new poll: packets still queued on the old connection are
            // recorded under its number before a claim raises conn_no.
            take(p[2].fd, buf);
            continue;
        }
        if (p[1].revents & POLLIN) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The grant goes out before fd becomes `conn`, so no packet from send() can reach
                // the daemon ahead of it.
                uint8_t grant = 1;
                ::send(fd, &grant, 1, MSG_NOSIGNAL);
                std::lock_guard<std::mutex> lock(m);
                if (conn >= 0)
                    close(conn);
                conn = fd;
                conn_no++;
            }
        }
    }
}

// ---- TrapSink

bool TrapSink::start(bool ipv6, const std::string &more)
{
    std::string listen = "udp:127.0.0.1:162,udp:127.0.0.2:162,udp:127.0.0.3:162";
    if (ipv6)
        listen += ",udp6:[::1]:162";
    if (!more.empty())
        listen += "," + more;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // snmptrapd reads it.
    std::ofstream(TRAPD_CONF) << "disableAuthorization yes\n"
                                 "doNotRetainNotificationLogs yes\n";
    // A log from an earlier run would satisfy the wait below at once and add its traps to this
    // test's.
    unlink(TRAPD_LOG);
    pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // With -f it stays in the foreground, so `pid` is the process that stop() signals. The -F
        // format fixes the field order that traps() relies on; change both together.
        execlp("snmptrapd", "snmptrapd", "-f", "-Lf", TRAPD_LOG, "-C", "-c", TRAPD_CONF, "-m", "",
               "-M", "/nonexistent", "-On", "-n", "-F", "TRAP|%s|%b|%N|%a|%w|%q|%T|%P|%V~~%v\n",
               listen.c_str(), static_cast<char *>(nullptr));
        // _exit skips the exit handlers and buffered output copied from the test process. A failed
        // exec shows in the parent as a wait that times out.
        _exit(127);
    }
    return wait_until(
        [] { return read_file(TRAPD_LOG).find("NET-SNMP version") != std::string::npos; }, 5000);
}

void TrapSink::stop()
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Parses the whole log anew at each call, so the result holds every complete trap since start(),
// in log order.
std::vector<LoggedTrap> TrapSink::traps()
{
    std::vector<LoggedTrap> out;
    std::istringstream in(read_file(TRAPD_LOG));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TRAP|", 0) != 0)
            continue;
        // Ten parts at most, so a '|' inside a binding's value stays in the last field.
        std::vector<std::string> f = split(line, "|", 10);
        if (f.size() < 10)
            continue;
        LoggedTrap t;
        t.raw = line;
        t.version = f[1];
        size_t arrow = f[2].find("->[");
        if (arrow != std::string::npos)
            t.to = f[2].substr(arrow + 3, f[2].find(']', arrow) - arrow - 3);
        t.enterprise = f[3];
        t.agent = f[4];
        t.generic = strtol(f[5].c_str(), nullptr, 10);
        std::string spec = f[6];
        // strtol would read ".42" as 0, so a leading dot goes first.
        if (!spec.empty() && spec[0] == '.')
            spec.erase(0, 1);
        t.specific = strtol(spec.c_str(), nullptr, 10);
        t.timestamp = strtol(f[7].c_str(), nullptr, 10);
        size_t c = f[8].find("community ");
        if (c != std::string::npos)
            t.community = f[8].substr(c + strlen("community "));
        std::string vbs = f[9];
        // A leading separator would otherwise become an empty first binding.
        if (vbs.rfind("~~", 0) == 0)
            vbs.erase(0, 2);
        if (!vbs.empty())
            t.bindings = split(vbs, "~~", SIZE_MAX);
        out.push_back(t);
    }
    return out;
}

// Holds for `n` or more; a test that wants no extra traps has to check the size itself.
bool TrapSink::wait_count(size_t n, int timeout_ms)
{
    return wait_until([&] { return traps().size() >= n; }, timeout_ms);
}

// ---- NuvrevRun

bool NuvrevRun::start(const std::vector<std::string> &args)
{
    // Built before the fork, so that the child, copied from a process that may have other threads,
    // need not allocate memory before execv.
    std::vector<char *> argv = {const_cast<char *>(NUVREV_FAST_PATH)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execv(NUVREV_FAST_PATH, argv.data());
        _exit(127);
    }
    // True means only that the fork worked. If execv fails, the child ends with status 127, which
    // wait_exit() reports.
    return true;
}

bool NuvrevRun::wait_exit(int timeout_ms)
{
    // Already collected: true again if an exit was recorded, false if the daemon never started or
    // was ended by stop() alone.
    if (pid <= 0)
        return status >= 0;
    return wait_until(
        [this] {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) != pid)
                return false;
            // An end by signal maps above 128, as in a shell: SIGKILL, 9, gives 137.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid = -1;
            return true;
        },
        timeout_ms);
}

bool NuvrevRun::running()
{
    // This may collect an ended daemon, and then sets `status` and clears `pid`.
    return pid > 0 && !wait_exit(0);
}

std::string NuvrevRun::output()
{
    return read_file(out_path.c_str());
}

void NuvrevRun::stop()
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// ---- agent

int agent_connect(int timeout_ms)
{
    int fd = -1;
    wait_until(
        [&] {
            // Each try takes a new socket, since one whose connect failed cannot portably be used
            // again. The caller owns the descriptor returned, or gets -1 when the time runs out.
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strcpy(sa.sun_path, AGENT_SOCKET);
            if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0)
                return true;
            close(fd);
            fd = -1;
            return false;
        },
        timeout_ms);
    return fd;
}

bool agent_write(int fd, const Bytes &data)
{
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// ---- NuvrevTest

std::string NuvrevTest::snmp_xml(const std::string &targets, bool enabled)
{
    // `targets` goes in unescaped, so it must already be valid XML text.
    return std::string("<config>\n  <snmpSettings>\n    <enable>") + (enabled ? "true" : "false") +
           "</enable>\n    <port>161</port>\n    <targets>" + targets +
           "</targets>\n  </snmpSettings>\n</config>\n";
}

void NuvrevTest::write_snmp_xml(const std::string &text)
{
    std::ofstream("/etc/vmware/snmp.xml") << text;
}

void NuvrevTest::write_localcli(const std::string &vmk0)
{
    std::string out = "Name  IPv4 Address  IPv4 Netmask   IPv4 Broadcast  Address Type  DHCP DNS\n"
                      "----  ------------  -------------  --------------  ------------  --------\n"
                      "vmk1  10.0.0.5      255.0.0.0      10.255.255.255  STATIC        false\n";
    // An empty `vmk0` leaves that row out, so that the host lists vmk1 alone.
    if (!vmk0.empty())
        out += "vmk0  " + vmk0 + "     255.255.255.0  192.0.2.255     DHCP          true\n";
    ASSERT_TRUE(sandbox_write_out("localcli.network_ip_interface_ipv4_get", out));
}

void NuvrevTest::start_sim(const std::vector<std::string> &args)
{
    // Channel 15 is left out because RevBmc serves it.
    std::vector<std::string> all = {"--channels", "0-14"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(bmcsim_start(sim, all));
}

void NuvrevTest::start_all(const std::string &targets, const std::vector<std::string> &args)
{
    write_snmp_xml(snmp_xml(targets));
    write_localcli("192.0.2.7");
    // A failed ASSERT returns only from the function it stands in, so without this wrapper the
    // set-up would go on after start_sim() failed. Tests wrap start_all() for the same reason.
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_TRUE(bmc.start());
    ASSERT_TRUE(sink.start());
    ASSERT_TRUE(daemon.start(args));
    ASSERT_TRUE(bmc.wait_connected()) << daemon.output();
}

// Also runs after a failed set-up; the stops of the daemon, BMC and sink do nothing for a part
// that never started.
void NuvrevTest::TearDown()
{
    daemon.stop();
    bmc.stop();
    sink.stop();
    bmcsim_stop(sim);
}
