// The tests' wait: true as soon as the event is there, false only once the
// deadline has passed.
#include "tests/support/wait.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

// Checks the waiting helpers against real threads, sockets and processes. wait_until() must notice
// a condition that another thread changes and keep to its deadline; wait_consumed() must tell when
// sent data no longer waits at the peer; wait_process_sleeps() must tell a process that keeps
// starting new waits from one blocked in a single wait.
TEST(WaitUntil, SeesAnEventThatComesWhileItWaits)
{
    // Atomic because one thread writes it while the other polls it.
    std::atomic<bool> done{false};
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 10s));
    other.join();
}

TEST(WaitUntil, GivesUpOnlyAfterTheDeadline)
{
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_until(
        [&] {
            calls++;
            return false;
        },
        50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // A second call shows that the condition is polled again and not asked just once.
    EXPECT_GE(calls, 2);
}

TEST(WaitUntil, AskedOnceWhenTheEventIsThere)
{
    int calls = 0;
    // With a deadline of 0 ms the condition must be asked before the time is looked at.
    EXPECT_TRUE(wait_until(
        [&] {
            calls++;
            return true;
        },
        0ms));
    EXPECT_EQ(calls, 1);
}

TEST(WaitConsumed, TrueOnceThePeerHasReadEverything)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char buf[1000] = {};
    ASSERT_EQ(send(sv[0], buf, sizeof(buf), 0), 1000);
    EXPECT_FALSE(wait_consumed(sv[0], 20)) << "nothing has been read yet";
    std::thread reader([&] {
        size_t got = 0;
        // A stream socket may hand over the 1000 bytes in parts, so the reader adds them up.
        while (got < sizeof(buf)) {
            ssize_t n = recv(sv[1], buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    });
    EXPECT_TRUE(wait_consumed(sv[0]));
    reader.join();
    close(sv[0]);
    close(sv[1]);
}

TEST(WaitConsumed, TrueWhenThePeerHasLeftWithoutReading)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(send(sv[0], "abc", 3, 0), 3);
    // Closing throws away the 3 unread bytes, so nothing is left to wait for.
    close(sv[1]);
    EXPECT_TRUE(wait_consumed(sv[0]));
    close(sv[0]);
}

// A process that goes round a loop of short waits, and one that waits once
// for good.
TEST(WaitProcessSleeps, CountsTheRoundsOfALoopOfWaits)
{
    pid_t looping = fork();
    ASSERT_GE(looping, 0);
    if (looping == 0) {
        for (;;)
            usleep(1000);
    }
    pid_t stuck = fork();
    ASSERT_GE(stuck, 0);
    if (stuck == 0) {
        pause();
        _exit(0);
    }
    EXPECT_TRUE(wait_process_sleeps(looping, 20));
    EXPECT_TRUE(wait_until([&] { return process_sleeps(stuck) >= 1; }, 10000));
    EXPECT_FALSE(wait_process_sleeps(stuck, 5, 100)) << "one wait, never woken";
    for (pid_t p : {looping, stuck}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    // This needs the waitpid() above: a killed child that is not reaped keeps its process entry.
    EXPECT_EQ(process_sleeps(looping), -1) << "gone";
}

} // namespace
