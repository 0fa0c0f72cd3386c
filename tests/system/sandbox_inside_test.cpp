// The sandbox as a command inside it sees it: the capture of the system log,
// the stand-ins, the private directories, the network and the capabilities.
#include "tests/support/sandbox_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// As the system logs: identity "qeld", LOG_PID, LOG_DAEMON, the text as "%s".
void log_as_system(int level, const std::string &text)
{
    openlog("qeld", LOG_PID, LOG_DAEMON);
    syslog(level, "%s", text.c_str());
    // Closing after every message makes the next call connect to /dev/log afresh, also in a forked
    // child.
    closelog();
}

// Sends the bytes as one datagram without syslog(), which would add a priority and a timestamp of
// its own. That lets a test leave these parts out. Returns true only if the whole message was
// taken.
bool send_to_dev_log(const std::string &msg)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    ssize_t n =
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(fd);
    return n == static_cast<ssize_t>(msg.size());
}

// The one captured line since the mark, or a failure.
SyslogLine only_line()
{
    // Without the sync a message just sent might not be in the capture yet. The checks are EXPECTs
    // because the function returns a value.
    EXPECT_TRUE(syslog_sync());
    std::vector<SyslogLine> lines = syslog_since_mark();
    EXPECT_EQ(lines.size(), 1u);
    // With no line at all the caller gets an empty SyslogLine, so its comparisons fail instead of
    // reading from an empty vector.
    return lines.empty() ? SyslogLine{} : lines.back();
}

// Reads until the end instead of asking for the size first, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
    std::string data;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    fclose(f);
    return data;
}

// The stand-ins must be in place before a test dares to call them.
bool is_standin(const std::string &path)
{
    return read_file(path).find("# nuv-sandbox stand-in\n") != std::string::npos;
}

// Returns the exit status of the shell command, or -1 if it was ended by a signal or could not be
// started.
int run(const std::string &command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(SandboxSyslog, SystemMessagesKeepIdentityPidFacilityAndLevel)
{
    const struct {
        int level;
        const char *name;
    } cases[] = {{LOG_INFO, "info"}, {LOG_ALERT, "alert"}, {LOG_ERR, "err"}};
    for (const auto &c : cases) {
        // A fresh mark for every case, because only_line() expects exactly one line since the last
        // mark.
        syslog_mark();
        log_as_system(c.level, std::string("proxy_bmc(): level ") + c.name);
        SyslogLine line = only_line();
        EXPECT_EQ(line.facility, "daemon");
        EXPECT_EQ(line.level, c.name);
        EXPECT_EQ(line.ident, "qeld");
        EXPECT_EQ(line.pid, getpid());
        EXPECT_EQ(line.text, std::string("proxy_bmc(): level ") + c.name);
        EXPECT_EQ(line.raw, "daemon." + std::string(c.name) + " qeld[" + std::to_string(getpid()) +
                                "]: proxy_bmc(): level " + c.name);
    }
}

TEST(SandboxSyslog, TextIsEscapedAndComesBackUnchanged)
{
    // One newline at the very end is dropped and any other is written as \n. Backslashes are
    // doubled, so a backslash that was sent cannot be mistaken for the start of an escape. Control
    // bytes become \x and two digits, while the UTF-8 bytes stay as they are.
    const struct {
        std::string sent;
        std::string captured; // TEXT as it stands in the file
        std::string text;     // what the reader gives back
    } cases[] = {
        {"100% done %s %n", "100% done %s %n", "100% done %s %n"},
        {"first\nsecond", "first\\nsecond", "first\nsecond"},
        {"trailing newline\n", "trailing newline", "trailing newline"},
        {"two newlines\n\n", "two newlines\\n", "two newlines\n"},
        {"back\\slash", "back\\\\slash", "back\\slash"},
        {"tab\there\x1b[0m\x7f", "tab\\x09here\\x1b[0m\\x7f", "tab\there\x1b[0m\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto &c : cases) {
        syslog_mark();
        log_as_system(LOG_INFO, c.sent);
        SyslogLine line = only_line();
        EXPECT_EQ(line.raw, "daemon.info qeld[" + std::to_string(getpid()) + "]: " + c.captured)
            << c.captured;
        EXPECT_EQ(line.text, c.text) << c.captured;
    }
}

TEST(SandboxSyslog, LongMessageIsWhole)
{
    // The system formats into 512 bytes: 511 characters is its longest text.
    std::string text(511, 'x');
    // Puts 'a' at 0, 'b' at 50 and so on up to 'k' at 500, so a lost or moved piece in the middle
    // shows, not just a wrong length.
    for (size_t i = 0; i < text.size(); i += 50)
        text[i] = static_cast<char>('a' + i / 50);
    syslog_mark();
    log_as_system(LOG_INFO, text);
    EXPECT_EQ(only_line().text, text);
}

TEST(SandboxSyslog, MessagesWithoutTimestampPidOrPriorityAreAccepted)
{
    // The number in angle brackets is facility * 8 + level: 30 = 3 * 8 + 6 is daemon.info, and 165
    // = 20 * 8 + 5 is local4.notice. Without one the message counts as user.notice, like <13>. A
    // timestamp is dropped, and a message without a tag has an empty identity before the colon.
    const struct {
        std::string sent;
        std::string raw;
    } cases[] = {
        {"<30>Dec  5 01:02:03 tagged[42]: with everything",
         "daemon.info tagged[42]: with everything"},
        {"<27>nodate[7]: no timestamp", "daemon.err nodate[7]: no timestamp"},
        {"<14>Jan 12 23:59:59 nopid: no pid", "user.info nopid: no pid"},
        {"<9>kernelish: alert", "user.alert kernelish: alert"},
        {"no priority at all", "user.notice : no priority at all"},
        {"<13>tail[3]: newline ended\n", "user.notice tail[3]: newline ended"},
        {"<165>local4[1]: facility local4", "local4.notice local4[1]: facility local4"},
    };
    for (const auto &c : cases) {
        syslog_mark();
        ASSERT_TRUE(send_to_dev_log(c.sent));
        EXPECT_EQ(only_line().raw, c.raw) << c.sent;
    }
    // A terminating NUL is framing, not text.
    syslog_mark();
    // The std::string keeps the appended NUL, so 18 bytes are sent: 17 of text and the terminator.
    ASSERT_TRUE(send_to_dev_log(std::string("<13>nul[3]: ended", 17) + '\0'));
    EXPECT_EQ(only_line().raw, "user.notice nul[3]: ended");
}

TEST(SandboxSyslog, OtherProcessesAreCapturedInOrderBeforeSync)
{
    syslog_mark();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 50; i++)
            log_as_system(LOG_INFO, "child message " + std::to_string(i));
        // _exit() keeps the child from running the test program's exit handlers and from flushing
        // output buffers copied from the parent.
        _exit(0);
    }
    int status;
    // The child has to be finished before the sync, so that its 50 messages were sent before the
    // capture is asked to catch up.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(syslog_sync());
    std::vector<SyslogLine> lines = syslog_since_mark();
    ASSERT_EQ(lines.size(), 50u);
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(lines[i].text, "child message " + std::to_string(i));
        EXPECT_EQ(lines[i].pid, child);
    }
}

TEST(SandboxSyslog, WaitForSeesOnlyNewerLines)
{
    log_as_system(LOG_INFO, "older needle");
    ASSERT_TRUE(syslog_sync());
    syslog_mark();
    // This wait is meant to run out, hence the short limit.
    EXPECT_FALSE(syslog_wait_for("older needle", 50));
    // The child logs once the parent is about to wait.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        // Blocks until the parent writes its byte, which keeps the message behind the mark and
        // behind the failed wait above.
        if (read(go[0], &c, 1) == 1)
            log_as_system(LOG_ALERT, "newer needle");
        _exit(0);
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    SyslogLine found;
    // The line may arrive before or after this call starts. It is newer than the mark either way
    // and has to be found.
    EXPECT_TRUE(syslog_wait_for("newer needle", 10000, &found));
    close(go[0]);
    close(go[1]);
    EXPECT_EQ(found.level, "alert");
    EXPECT_EQ(found.pid, child);
    waitpid(child, nullptr, 0);
}

TEST(SandboxSyslog, DevLogIsOpenToEveryUser)
{
    struct stat st;
    ASSERT_EQ(stat("/dev/log", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Sending to a Unix socket needs write permission on its file, so 0666 lets processes of any
    // user log.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // The capture itself cannot be written from inside.
    EXPECT_LT(open("/sandbox/syslog", O_WRONLY | O_APPEND), 0);
}

TEST(SandboxStandins, PowerCommandsOnlyRecordTheirCall)
{
    const char *const paths[] = {"/usr/sbin/reboot",   "/sbin/reboot",      "/usr/sbin/poweroff",
                                 "/sbin/poweroff",     "/bin/reboot",       "/usr/sbin/halt",
                                 "/usr/sbin/shutdown", "/usr/bin/systemctl"};
    for (const char *path : paths)
        ASSERT_TRUE(is_standin(path)) << path;
    EXPECT_EQ(run("reboot"), 0);
    EXPECT_EQ(run("reboot -f"), 0);
    EXPECT_EQ(run("poweroff"), 0);
    EXPECT_EQ(run("/sbin/poweroff --force now"), 0);
    EXPECT_EQ(run("/usr/sbin/reboot 'two words'"), 0);
    EXPECT_EQ(run("halt -p"), 0);
    // systemctl differs from the others: it reports failure, yet its call is recorded.
    EXPECT_NE(run("systemctl reboot 2>/dev/null"), 0);
    // A call is recorded as the command's base name and its arguments joined by spaces. Directory,
    // quotes and redirections are gone, so 'two words' looks like two arguments. The list is
    // compared whole, so the record has to be empty when the test starts.
    std::vector<std::string> expected = {
        "reboot",           "reboot -f", "poweroff",        "poweroff --force now",
        "reboot two words", "halt -p",   "systemctl reboot"};
    EXPECT_EQ(sandbox_calls(), expected);
}

TEST(SandboxStandins, HostToolsPrintThePreparedAnswer)
{
    ASSERT_TRUE(is_standin("/sbin/localcli"));
    ASSERT_TRUE(is_standin("/usr/bin/vsish"));
    // The answer's name is the tool, a dot and the arguments joined by underscores. "localcli
    // other call" has no such file and gets the general answer stored under "localcli".
    ASSERT_TRUE(sandbox_write_out("localcli.network_ip_interface_ipv4_get", "vmk0 10.0.0.5\n"));
    ASSERT_TRUE(sandbox_write_out("localcli", "fallback\n"));

    // pclose() gives only the shell's status, which is that of the last echo, so the tools' own
    // statuses are printed into the output as rc= lines.
    FILE *p = popen("localcli network ip interface ipv4 get; echo rc=$?; "
                    "/sbin/localcli other call; vsish -e get /hardware; echo rc=$?",
                    "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    // vsish has no answer prepared: it prints nothing and succeeds.
    EXPECT_EQ(out, "vmk0 10.0.0.5\nrc=0\nfallback\nrc=0\n");
    std::vector<std::string> expected = {"localcli network ip interface ipv4 get",
                                         "localcli other call", "vsish -e get /hardware"};
    EXPECT_EQ(sandbox_calls(), expected);
}

TEST(SandboxStandins, BootCapabilityIsGone)
{
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("CapBnd:\t");
    ASSERT_NE(at, std::string::npos);
    // "CapBnd:\t" is 8 characters long and the mask after it is 16 hexadecimal digits.
    unsigned long long bounding = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    // Bit 22 is CAP_SYS_BOOT. A capability missing from the bounding set cannot be regained by
    // executing another program, not even as root.
    EXPECT_EQ(bounding & (1ull << 22), 0u) << "CAP_SYS_BOOT still in the bounding set";
    // The process is still user 0, so the missing capability is not just the effect of running as
    // an ordinary user.
    EXPECT_EQ(geteuid(), 0u);
}

TEST(SandboxTree, PrivateDirectoriesAreWritable)
{
    const char *const dirs[] = {"/tmp",
                                "/opt/qeld/tmp",
                                "/opt/qeld/sockets",
                                "/vmfs/devices/char/vmkdriver",
                                "/etc/vmware",
                                "/etc/config/ent_mib",
                                "/var/db/esximg/bulletins",
                                "/etc",
                                "/usr/sbin",
                                "/var/log",
                                "/sandbox/out"};
    for (const char *dir : dirs) {
        std::string path = std::string(dir) + "/sandbox-probe";
        // O_EXCL makes the open fail if the name exists, so success means that a new file was
        // created in the directory.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0) {
            close(fd);
            EXPECT_EQ(unlink(path.c_str()), 0) << path;
        }
    }
    // The private trees start empty.
    EXPECT_EQ(access("/opt/qeld/tmp/kzostatus", F_OK), -1);
}

TEST(SandboxNetwork, UdpOverLoopbackToTheTrapPort)
{
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(162);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ports below 1024 normally need a privilege, so this also checks that the trap port can be
    // claimed in here. Binding before the send lets the datagram wait in the queue, and one thread
    // can play both ends.
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tx, 0);
    ASSERT_EQ(sendto(tx, "trap", 4, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 4);
    // Two seconds at most: a lost datagram fails the test instead of hanging it.
    timeval tv{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    sockaddr_in from{};
    // recvfrom() takes the size of the address buffer from `len` and writes the real size back,
    // which the reply then uses.
    socklen_t len = sizeof from;
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 4);
    EXPECT_EQ(std::string(buf, 4), "trap");
    // And back to the sender's port.
    ASSERT_EQ(sendto(rx, "ack", 3, 0, reinterpret_cast<sockaddr *>(&from), len), 3);
    setsockopt(tx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(recv(tx, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "ack");
    close(rx);
    close(tx);
}

TEST(SandboxNetwork, UnixStreamSocketUnderOptQeld)
{
    const char path[] = "/opt/qeld/sockets/probe";
    int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(srv, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    // bind() creates the socket file and fails if the path already exists.
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(srv, 1), 0);
    int cli = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connection is complete once it is in the listen queue, so connect() returns before
    // accept() is called and no second thread is needed.
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    int conn = accept(srv, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(write(cli, "pdu", 3), 3);
    char buf[8];
    ASSERT_EQ(read(conn, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "pdu");
    close(conn);
    close(cli);
    close(srv);
}
