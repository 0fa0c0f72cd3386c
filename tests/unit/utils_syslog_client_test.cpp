// The system-log client sends what the C library's openlog(), syslog(pri,
// "%s", text), closelog() send, byte for byte: both are captured in turn on
// a socket of the test's own at /dev/log (the sandbox's capture is set
// aside for the case).
#include "utils/syslog_client.h"

#include <cerrno>
#include <ctime>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

constexpr const char *CAPTURE_ASIDE = "/dev/log.capture";
constexpr int WAIT_MS = 5000;

// The current second on `clock`. syslog() stamps with time(), whose second
// is the kernel's coarse one: it may still show the second before
// CLOCK_REALTIME's for up to a clock tick.
time_t now_seconds(clockid_t clock = CLOCK_REALTIME)
{
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec;
}

// The time stamp syslog() writes for `t`.
std::string stamp_of(time_t t)
{
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof(text), "%h %e %T ", &local);
    return text;
}

class SyslogClientTest : public ::testing::Test
{
  protected:
    int sock = -1;
    int listener = -1;

    void SetUp() override { ASSERT_EQ(rename(SYSLOG_SOCKET, CAPTURE_ASIDE), 0) << errno; }
    void TearDown() override
    {
        if (sock >= 0)
            close(sock);
        if (listener >= 0)
            close(listener);
        unlink(SYSLOG_SOCKET);
        rename(CAPTURE_ASIDE, SYSLOG_SOCKET);
        setlogmask(LOG_UPTO(LOG_DEBUG));
    }

    // A socket of `type` at /dev/log.
    int bind_log(int type)
    {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, SYSLOG_SOCKET);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << errno;
        if (type == SOCK_STREAM) {
            EXPECT_EQ(listen(fd, 4), 0);
        }
        return fd;
    }

    // The next message on the datagram socket, or "" after WAIT_MS.
    std::string next_datagram()
    {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) != 1)
            return "";
        char buf[8192];
        ssize_t n = recv(sock, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    // Everything one connection to the stream socket carried.
    std::string next_stream()
    {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) != 1)
            return "";
        int c = accept(listener, nullptr, nullptr);
        std::string all;
        char buf[8192];
        for (;;) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, WAIT_MS) != 1)
                break;
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            all.append(buf, static_cast<size_t>(n));
        }
        close(c);
        return all;
    }

    static void glibc_write(int facility, int priority, const std::string &text)
    {
        openlog("qeld", LOG_PID, facility);
        syslog(priority, "%s", text.c_str());
        closelog();
    }

    // Writes `text` through the C library and then through the client, and
    // compares the two messages: equal but for the time stamp, each stamp
    // that of a second within the calls; wholly equal when the stamps are.
    void expect_same(int facility, int priority, const std::string &text, bool stream = false)
    {
        time_t from = now_seconds(CLOCK_REALTIME_COARSE);
        glibc_write(facility, priority, text);
        std::string theirs = stream ? next_stream() : next_datagram();
        syslog_client_write("qeld", facility, priority, text.c_str());
        std::string ours = stream ? next_stream() : next_datagram();
        time_t to = now_seconds();
        ASSERT_FALSE(theirs.empty());
        ASSERT_FALSE(ours.empty());
        size_t at = theirs.find('>');
        ASSERT_NE(at, std::string::npos);
        ASSERT_GE(ours.size(), at + 17);
        std::string their_stamp = theirs.substr(at + 1, 16);
        std::string our_stamp = ours.substr(at + 1, 16);
        auto within = [&](const std::string &s) {
            for (time_t t = from; t <= to; t++) {
                if (s == stamp_of(t))
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(within(their_stamp)) << their_stamp;
        EXPECT_TRUE(within(our_stamp)) << our_stamp;
        EXPECT_EQ(ours.substr(0, at + 1) + ours.substr(at + 17),
                  theirs.substr(0, at + 1) + theirs.substr(at + 17));
        if (our_stamp == their_stamp) {
            EXPECT_EQ(ours, theirs);
        }
    }
};

TEST_F(SyslogClientTest, DatagramsAreTheCLibrarys)
{
    sock = bind_log(SOCK_DGRAM);
    std::string controls;
    for (int c = 1; c < 32; c++)
        controls += static_cast<char>(c);
    controls += "\x7f\x80\xfe\xff";
    struct Case {
        const char *label;
        int priority;
        std::string text;
    } cases[] = {
        {"the trap line", LOG_INFO,
         "nuvrev: Sending trap [1.3.6.1.4.1.232.0.11] to dest [127.0.0.1] ...\n"},
        {"an error", LOG_ERR, "bmc_recv ERROR: errno is [0x5a]"},
        {"an alert with a percent sign", LOG_ALERT, "The host is being rebooted due to %s %n.\n"},
        {"empty", LOG_INFO, ""},
        {"the longest cut message", LOG_INFO, std::string(511, 'a')},
        {"beyond both buffers", LOG_ALERT, std::string(3000, 'b') + "\n"},
        {"control and high bytes", LOG_INFO, controls},
        {"a facility of its own", LOG_LOCAL3 | LOG_WARNING, "local3"},
        {"debug", LOG_DEBUG, "debug"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        expect_same(LOG_DAEMON, c.priority, c.text);
    }
}

// A stream socket at /dev/log: both find it out (the datagram socket is
// refused) and send the message with its terminating zero.
TEST_F(SyslogClientTest, StreamSocketGetsTheMessageAndItsZero)
{
    listener = bind_log(SOCK_STREAM);
    expect_same(LOG_DAEMON, LOG_INFO, "over a stream\n", true);
    expect_same(LOG_DAEMON, LOG_ERR, "and again", true);
}

// The process's log mask leaves out what it leaves out for syslog().
TEST_F(SyslogClientTest, LogMaskIsHonoured)
{
    sock = bind_log(SOCK_DGRAM);
    setlogmask(LOG_UPTO(LOG_ERR));
    syslog_client_write("qeld", LOG_DAEMON, LOG_INFO, "masked");
    syslog_client_write("qeld", LOG_DAEMON, LOG_ERR, "admitted");
    std::string got = next_datagram();
    EXPECT_NE(got.find("admitted"), std::string::npos) << got;
    setlogmask(255);
    syslog_client_write("qeld", LOG_DAEMON, LOG_DEBUG, "all open");
    got = next_datagram();
    EXPECT_NE(got.find("all open"), std::string::npos) << got;
}

// Failures are ignored and errno is left alone, with the log there or not.
TEST_F(SyslogClientTest, ErrnoIsKept)
{
    errno = EXDEV;
    syslog_client_write("qeld", LOG_DAEMON, LOG_INFO, "no log socket");
    EXPECT_EQ(errno, EXDEV);
    sock = bind_log(SOCK_DGRAM);
    errno = ENOTTY;
    syslog_client_write("qeld", LOG_DAEMON, LOG_INFO, "a log socket");
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_NE(next_datagram().find("a log socket"), std::string::npos);
}

} // namespace
