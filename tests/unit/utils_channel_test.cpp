// Claiming channels and the read, write and close operations, on the script
// driver.
#include "tests/support/script_driver.h"
#include "tests/unit/utils_test_log.h"
#include "utils/kzo_channel.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <poll.h>

namespace
{

// Drives the channel calls against a scripted driver. A test first sets which channels exist or
// are held and queues what reads and writes will give, then makes the calls and compares their
// results with the opens, reads, writes and closes the script recorded. Script and log outlive a
// single test, so the fixture resets the script before and after each one and marks the log, from
// which later checks read on.
class ChannelTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        script_reset();
        debug_everything();
        log_mark();
    }
    void TearDown() override { script_reset(); }
};

// Keeps the order given, so the result compares directly with script_open_attempts(), where order
// matters.
std::vector<std::string> paths(std::vector<int> numbers)
{
    std::vector<std::string> out;
    for (int n : numbers)
        out.push_back(script_channel_path(n));
    return out;
}

// Both ends are included: down(15, 5) gives eleven numbers. A start below the end gives none.
std::vector<int> down(int from, int to)
{
    std::vector<int> out;
    for (int n = from; n >= to; n--)
        out.push_back(n);
    return out;
}

// A channel in neither list is offered and free. The attempts end with the channel claimed, since
// the search stops there.
struct ClaimCase {
    const char *label;
    const char *name;
    std::vector<int> held;    // held by other software
    std::vector<int> missing; // not offered by the driver
    int expected;             // channel claimed
    std::vector<int> attempts;
};

TEST_F(ChannelTest, ClaimSearchLandsOnTheFirstFreeChannelBelowTheNamesStart)
{
    // The search starts at 4 without a name, at 9 when the name contains qobd and at 15 for the
    // other names here, then goes down one by one. With 15 to 5 held, qobd tries 9, 8, 7, 6 and 5
    // before it gets 4. A missing channel is passed over like a held one.
    const ClaimCase cases[] = {
        {"no name, 15..5 held", nullptr, down(15, 5), {}, 4, {4}},
        {"nuvd, 15..5 held", "nuvd", down(15, 5), {}, 4, down(15, 4)},
        {"qobd, 15..5 held", "qobd", down(15, 5), {}, 4, down(9, 4)},
        {"name containing qobd", "my-qobd-2", {9}, {}, 8, {9, 8}},
        {"nuvd, all free", "nuvd", {}, {}, 15, {15}},
        {"no name, 4 and 3 missing", nullptr, {}, {4, 3}, 2, {4, 3, 2}},
        {"other name, only 0 left", "agent", down(15, 2), {1}, 0, down(15, 0)},
    };
    for (const ClaimCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one test, so SetUp() alone would leave the channels and attempts of the
        // case before.
        script_reset();
        for (int n = 0; n <= 15; n++) {
            if (std::find(c.missing.begin(), c.missing.end(), n) == c.missing.end())
                script_offer(n);
        }
        for (int n : c.held)
            script_hold(n);
        int fd = kzo_chrdev(c.name);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(script_channel_of(fd), c.expected);
        EXPECT_EQ(script_open_attempts(), paths(c.attempts));
        closeMP(fd);
    }
}

TEST_F(ChannelTest, SecondClaimOfTheSameProcessLandsOneLower)
{
    script_offer_range(0, 15);
    int first = openMP();
    // The first claim is still open, so this search finds 4 taken and goes on to 3.
    int second = openMP();
    EXPECT_EQ(script_channel_of(first), 4);
    EXPECT_EQ(script_channel_of(second), 3);
    closeMP(second);
    closeMP(first);
    EXPECT_EQ(script_open_count(), 0);
    EXPECT_EQ(script_close_count(), 2);
}

TEST_F(ChannelTest, NamedClaimLogsTheDevicePathUnnamedClaimLogsNothing)
{
    script_offer_range(0, 15);
    int named = kzo_chrdev("nuvd");
    int unnamed = openMP();
    ASSERT_GE(named, 0);
    ASSERT_GE(unnamed, 0);
    closeMP(unnamed);
    closeMP(named);
    std::vector<LogLine> lines = log_since_mark();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[nuvd]: BMC device is /vmfs/devices/char/vmkdriver/vrkzo-d0ccb15");
}

TEST_F(ChannelTest, AllHeldFailsAfterFiveSweepsWithOneMessage)
{
    struct {
        const char *name;
        int first;
    } cases[] = {{"nuvd", 15}, {nullptr, 4}, {"qobd", 9}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(no name)");
        script_reset();
        for (int n = 0; n <= 15; n++)
            script_hold(n);
        // A new mark for each case, so that the texts below hold this case's message alone.
        log_mark();
        EXPECT_EQ(kzo_chrdev(c.name), -1);
        std::vector<int> expected;
        // Each sweep starts again at the first channel and ends at 0: nuvd makes 5 times 16, or 80
        // attempts, qobd 50 and the unnamed claim 25.
        for (int sweep = 0; sweep < 5; sweep++) {
            std::vector<int> one = down(c.first, 0);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        EXPECT_EQ(script_open_attempts(), paths(expected));
        std::vector<std::string> texts = log_texts();
        EXPECT_EQ(texts,
                  std::vector<std::string>{"kzo_chrdev: Failed: no available Varo Kzo channels"});
    }
}

TEST_F(ChannelTest, CloseOfMinusOneDoesNothing)
{
    // -1 is what a failed kzo_chrdev() returns; it must not reach the driver's close.
    closeMP(-1);
    EXPECT_EQ(script_close_count(), 0);
}

TEST_F(ChannelTest, ReadMPCopiesExactlyTheAskedLength)
{
    script_offer(4);
    int fd = openMP();
    script_read_packet(4, std::vector<uint8_t>(40, 0xAB));
    std::vector<uint8_t> dest(64, 0x5A);
    // The result is the length of the packet and not of the copy: 40 comes back though 12 bytes
    // are copied, and the other 52 of the 64 keep their fill.
    EXPECT_EQ(readMP(fd, dest.data(), 12), 40);
    EXPECT_EQ(std::count(dest.begin(), dest.begin() + 12, 0xAB), 12);
    EXPECT_EQ(std::count(dest.begin() + 12, dest.end(), 0x5A), 52);
    EXPECT_EQ(script_read_count(), 1);
    closeMP(fd);
}

TEST_F(ChannelTest, FailedReadMPLeavesZerosForTheAskedLength)
{
    script_offer(4);
    int fd = openMP();
    script_read_fails(4, EIO);
    std::vector<uint8_t> dest(32, 0x5A);
    errno = 0;
    // The caller's old bytes are replaced even on failure, so only the -1 tells a failed read from
    // a packet of zeros. errno must still be the driver's after the copy.
    EXPECT_EQ(readMP(fd, dest.data(), 16), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(std::count(dest.begin(), dest.begin() + 16, 0), 16);
    EXPECT_EQ(std::count(dest.begin() + 16, dest.end(), 0x5A), 16);
    closeMP(fd);
}

TEST_F(ChannelTest, ReadLengthOutsideTheBounceBufferIsCut)
{
    script_offer(4);
    int fd = openMP();
    std::vector<uint8_t> packet(KZO_READ_BUFSIZE, 0x11);
    script_read_packet(4, packet);
    // The 64 bytes beyond the bounce buffer's size would show a copy that runs past it.
    std::vector<uint8_t> dest(KZO_READ_BUFSIZE + 64, 0x5A);
    EXPECT_EQ(readMP(fd, dest.data(), KZO_READ_BUFSIZE + 64), KZO_READ_BUFSIZE);
    EXPECT_EQ(std::count(dest.begin(), dest.begin() + KZO_READ_BUFSIZE, 0x11), KZO_READ_BUFSIZE);
    EXPECT_EQ(std::count(dest.begin() + KZO_READ_BUFSIZE, dest.end(), 0x5A), 64);

    script_read_packet(4, packet);
    uint8_t guard = 0x5A;
    // A negative length still takes the whole packet from the driver but copies nothing; turned
    // into an unsigned size it would overrun the single guard byte.
    EXPECT_EQ(readMP(fd, &guard, -1), KZO_READ_BUFSIZE);
    EXPECT_EQ(guard, 0x5A);
    closeMP(fd);
}

TEST_F(ChannelTest, ReadMPrGivesUpAfterTenEmptyReads)
{
    script_offer(4);
    int fd = openMP();
    script_read_empty(4, 10);
    script_read_packet(4, std::vector<uint8_t>(20, 0xAB)); // never reached
    std::vector<uint8_t> dest(20, 0x5A);
    // The ten empty reads use up all attempts, so the result is 0 and the queued packet stays
    // unread.
    EXPECT_EQ(readMPr(fd, dest.data(), 20), 0);
    EXPECT_EQ(std::count(dest.begin(), dest.end(), 0), 20);
    EXPECT_EQ(script_read_count(), 10);
    closeMP(fd);

    std::vector<std::string> texts = log_texts();
    for (int n = 10; n >= 1; n--) {
        EXPECT_EQ(log_count(texts, "readMPr() read from kzo retry [" + std::to_string(n) + "]..."),
                  1);
    }
    // 0xb is EAGAIN on Linux, logged here although the reads return 0 and not -1.
    EXPECT_EQ(log_count(texts, "readMPr() bytes from read [0] errno [0xb] ["), 10);
    EXPECT_EQ(log_count(texts, "]. Retrying..."), 10);
}

TEST_F(ChannelTest, ReadMPrStopsAtTheFirstPacket)
{
    script_offer(4);
    int fd = openMP();
    script_read_empty(4, 2);
    script_read_fails(4, EAGAIN);
    script_read_packet(4, {1, 2, 3, 4, 5});
    uint8_t dest[8] = {0};
    // Two empty reads and the EAGAIN failure are retried and the fourth read gets the packet. The
    // result is its full length, 5, though only the 3 bytes asked for are copied.
    EXPECT_EQ(readMPr(fd, dest, 3), 5);
    EXPECT_EQ(script_read_count(), 4);
    EXPECT_EQ(dest[0], 1);
    EXPECT_EQ(dest[2], 3);
    EXPECT_EQ(dest[3], 0);
    closeMP(fd);
    EXPECT_EQ(log_count(log_texts(), "readMPr() bytes from read [-1] errno [0xb]"), 1);
}

TEST_F(ChannelTest, ReadMPrReturnsTheLastFailure)
{
    script_offer(4);
    int fd = openMP();
    // Nine empty reads leave one attempt, so EIO arrives on the tenth and its -1 is returned in
    // place of the earlier 0.
    script_read_empty(4, 9);
    script_read_fails(4, EIO);
    uint8_t dest[4];
    EXPECT_EQ(readMPr(fd, dest, 4), -1);
    EXPECT_EQ(script_read_count(), 10);
    closeMP(fd);
}

TEST_F(ChannelTest, WriteMPIsOneWriteWithTheDriversResult)
{
    script_offer(4);
    int fd = openMP();
    const uint8_t packet[] = {9, 8, 7};
    EXPECT_EQ(writeMP(fd, packet, 3), 3);
    script_write_fails(4, EBUSY);
    errno = 0;
    EXPECT_EQ(writeMP(fd, packet, 3), -1);
    EXPECT_EQ(errno, EBUSY);
    // The failed write is recorded too: two calls make two records, so neither was retried.
    ASSERT_EQ(script_writes().size(), 2u);
    EXPECT_EQ(script_writes()[0].data, std::vector<uint8_t>(packet, packet + 3));
    closeMP(fd);
}

TEST_F(ChannelTest, ClaimedChannelCanBePolled)
{
    script_offer(4);
    int fd = openMP();
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    script_read_packet(4, {1, 2, 3});
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    uint8_t dest[3];
    // This takes the only packet, so the next poll() must find nothing to read.
    EXPECT_EQ(readMP(fd, dest, 3), 3);
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0);
    script_hangup(4);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    // poll() reports POLLHUP even though only POLLIN was asked for.
    EXPECT_TRUE(p.revents & POLLHUP);
    closeMP(fd);
}

} // namespace
