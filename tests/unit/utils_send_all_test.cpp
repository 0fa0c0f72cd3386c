// send_all on a real stream socket, against peers as they behave: one that
// reads slowly in small pieces (short counts), one that stops reading, one
// that has gone, and a signal in the middle of a wait.
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/clock.h"
#include "utils/send_all.h"

namespace
{

class SendAllTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    }
    void TearDown() override
    {
        for (int fd : sv) {
            if (fd >= 0)
                close(fd);
        }
    }
    // Reads everything until the end of the stream, `piece` bytes at a
    // time, and keeps it.
    void read_all(size_t piece)
    {
        std::vector<uint8_t> buf(piece);
        for (;;) {
            ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
            if (n <= 0)
                return;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    }

    int sv[2] = {-1, -1}; // [0] the daemon's end, [1] the agent's
    std::vector<uint8_t> got;
};

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

TEST_F(SendAllTest, SlowReaderGetsEveryByteInOrder)
{
    std::vector<uint8_t> data = pattern(300000);
    std::thread reader([&] { read_all(13); });
    // A generous limit: the reader is slow, never stopped.
    EXPECT_EQ(send_all(sv[0], data.data(), data.size(), 600000), static_cast<ssize_t>(data.size()));
    shutdown(sv[0], SHUT_WR);
    reader.join();
    EXPECT_EQ(got, data);
}

TEST_F(SendAllTest, PeerThatStopsReadingTimesOut)
{
    std::vector<uint8_t> data = pattern(1 << 20);
    long long before = clock_monotonic_us();
    errno = 0;
    EXPECT_EQ(send_all(sv[0], data.data(), data.size(), 5000), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The limit is the build's time: 5 s divided by the fast clock's divisor.
    EXPECT_GE(clock_monotonic_us() - before, 5000LL * 1000 / clock_divisor());
}

TEST_F(SendAllTest, PeerThatHasGoneFailsWithoutASignal)
{
    close(sv[1]);
    sv[1] = -1;
    std::vector<uint8_t> data = pattern(100);
    errno = 0;
    EXPECT_EQ(send_all(sv[0], data.data(), data.size(), 5000), -1);
    EXPECT_EQ(errno, EPIPE) << "and the process lives: no SIGPIPE";
}

TEST_F(SendAllTest, EmptySendIsDone)
{
    EXPECT_EQ(send_all(sv[0], "", 0, 0), 0);
}

void on_signal(int) {}

// A signal while the send waits for room: the wait goes on, the bytes all go.
TEST_F(SendAllTest, SignalDuringTheWaitIsTriedAgain)
{
    struct sigaction sa {
    };
    sa.sa_handler = on_signal; // no SA_RESTART: the wait is interrupted
    struct sigaction old {
    };
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    std::vector<uint8_t> data = pattern(200000);
    pthread_t self = pthread_self();
    std::thread reader([&] {
        // Signals while the sender fills its end and waits for room.
        for (int i = 0; i < 20; i++)
            pthread_kill(self, SIGUSR1);
        read_all(4096);
    });
    EXPECT_EQ(send_all(sv[0], data.data(), data.size(), 600000), static_cast<ssize_t>(data.size()));
    shutdown(sv[0], SHUT_WR);
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(got, data);
}

} // namespace
