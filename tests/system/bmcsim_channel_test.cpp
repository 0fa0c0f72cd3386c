// Claiming channels of the emulator through the sim driver: grants, refusals,
// release on close, channels held by other software or not offered.
#include "tests/system/bmcsim_system.h"

#include "utils/kzo_request.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using BmcsimChannels = BmcsimTest;

// Child process: claims `n`, reports success on the pipe, holds the channel
// until the parent writes one byte, then closes it and exits.
void child_hold(int n, int report_fd, int release_fd)
{
    int fd = claim(n);
    char ok = fd >= 0 ? 'y' : 'n';
    if (write(report_fd, &ok, 1) != 1)
        _exit(2);
    char c;
    if (read(release_fd, &c, 1) != 1)
        _exit(3);
    if (fd >= 0)
        kzo_driver_close(fd);
    _exit(fd >= 0 ? 0 : 1);
}

TEST_F(BmcsimChannels, SecondProcessIsRefusedUntilTheHolderCloses)
{
    start();
    int report[2];
    int release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        child_hold(9, report[1], release[0]);
    char ok = 0;
    ASSERT_EQ(read(report[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y') << "the first claim of a free channel failed";

    long long t0 = monotonic_ms();
    errno = 0;
    int fd = claim(9);
    long long took = monotonic_ms() - t0;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_LT(took, 500) << "the refusal took " << took << " ms";

    // Other channels stay free meanwhile.
    int other = claim(8);
    EXPECT_GE(other, 0);
    kzo_driver_close(other);

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fd = claim(9);
    EXPECT_GE(fd, 0) << "the claim right after the holder's close failed";
    kzo_driver_close(fd);
    for (int p : {report[0], report[1], release[0], release[1]})
        close(p);

    std::vector<BmcsimEvent> ev = bmcsim_events(bmc);
    int grants = 0;
    int refusals = 0;
    int releases = 0;
    for (const BmcsimEvent &e : ev) {
        if (e.channel != 9)
            continue;
        grants += e.event == "grant";
        refusals += e.event == "refuse";
        releases += e.event == "release";
    }
    EXPECT_EQ(grants, 2);
    EXPECT_EQ(refusals, 1);
    EXPECT_GE(releases, 1);
}

TEST_F(BmcsimChannels, EveryClaimFailsWhenAllChannelsAreHeld)
{
    // 0-7 held by this host, 8-15 by other software.
    start({"--held", "8-15"});
    std::vector<int> held;
    for (int n = 0; n < 8; n++) {
        int fd = claim(n);
        ASSERT_GE(fd, 0) << "channel " << n;
        held.push_back(fd);
    }
    for (int n = 0; n < 16; n++) {
        errno = 0;
        EXPECT_EQ(claim(n), -1) << "channel " << n;
        EXPECT_EQ(errno, EBUSY) << "channel " << n;
    }
    // Released by the control socket, channel 12 is free again.
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "release 12"));
    int fd = claim(12);
    EXPECT_GE(fd, 0);
    kzo_driver_close(fd);
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "hold 3")) << "hold of a host-held channel";
    for (int h : held)
        kzo_driver_close(h);
}

TEST_F(BmcsimChannels, ChannelsNotOfferedHaveNoSocket)
{
    start({"--channels", "0-3,7"});
    struct stat st {
    };
    for (int n = 0; n < 16; n++) {
        bool offered = n <= 3 || n == 7;
        EXPECT_EQ(stat(channel_device(n).c_str(), &st) == 0, offered) << "channel " << n;
        int fd = claim(n);
        EXPECT_EQ(fd >= 0, offered) << "channel " << n;
        if (fd >= 0)
            kzo_driver_close(fd);
    }
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "hold 5"));
}

TEST_F(BmcsimChannels, ExitRemovesSocketsAndThePresenceNode)
{
    struct stat st {
    };
    start();
    EXPECT_EQ(stat("/vmfs/devices/vrkzo-d0ccb0", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    stop();
    EXPECT_NE(stat("/vmfs/devices/vrkzo-d0ccb0", &st), 0);
    for (int n = 0; n < 16; n++)
        EXPECT_NE(stat(channel_device(n).c_str(), &st), 0) << "channel " << n;
    EXPECT_NE(stat(bmc.ctl.c_str(), &st), 0);

    start({"--no-presence"});
    EXPECT_NE(stat("/vmfs/devices/vrkzo-d0ccb0", &st), 0);
    EXPECT_TRUE(bmcsim_ctl_ok(bmc, "quit"));
    int status = 0;
    EXPECT_EQ(waitpid(bmc.pid, &status, 0), bmc.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    bmc.pid = -1;
    EXPECT_NE(stat(channel_device(0).c_str(), &st), 0);
}

TEST_F(BmcsimChannels, HangupClosesTheHoldersConnectionAndFreesTheChannel)
{
    start();
    int fd = claim(4);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "hangup 5")) << "hang-up of a channel without holder";
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "hangup 4"));
    bool closed = false;
    EXPECT_TRUE(read_packet(fd, 5, &closed).empty());
    EXPECT_TRUE(closed);
    kzo_driver_close(fd);
    fd = claim(4);
    EXPECT_GE(fd, 0);
    kzo_driver_close(fd);
}

// A status query with its seqno: each one is logged as a packet of its own.
Bytes status_query(uint16_t seqno)
{
    Bytes p(8, 0);
    put_le16(&p[0], 8);
    put_le16(&p[2], seqno);
    put_le16(&p[4], 0x0002);
    return p;
}

// True once a packet waits on `fd`, without reading it.
bool packet_waits(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1 && (p.revents & POLLIN);
}

// The host greets, leaves the answer unread, and writes its farewell and
// more packets right before it closes: the emulator, stopped meanwhile so
// that all of it is queued at once, then reads the host's close as a reset
// ahead of those packets, and must read them all before it frees the channel.
TEST_F(BmcsimChannels, PacketsWrittenRightBeforeACloseWithAnswersUnreadAreAllRead)
{
    start();
    int fd = claim(9);
    ASSERT_GE(fd, 0);
    Bytes hello = fwd_hello(1, 1);
    ASSERT_EQ(kzo_driver_write(fd, hello.data(), hello.size()), 12);
    ASSERT_TRUE(packet_waits(fd)) << "no answer to the greeting";

    ASSERT_EQ(kill(bmc.pid, SIGSTOP), 0);
    std::vector<Bytes> sent = {fwd_hello(2, 2)};
    for (uint16_t seqno = 3; seqno < 8; seqno++)
        sent.push_back(status_query(seqno));
    for (const Bytes &p : sent)
        ASSERT_EQ(kzo_driver_write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
    kzo_driver_close(fd);
    ASSERT_EQ(kill(bmc.pid, SIGCONT), 0);

    BmcsimEvent released = bmcsim_wait_event(
        bmc, [](const BmcsimEvent &e) { return e.channel == 9 && e.event == "release"; }, 10000);
    ASSERT_EQ(released.event, "release") << "the channel was not freed";
    std::vector<std::string> read_in;
    for (const BmcsimEvent &e : bmcsim_events(bmc)) {
        if (e.event == "release")
            break;
        if (e.channel == 9 && e.event == "packet" && e.dir == "in")
            read_in.push_back(e.hex);
    }
    std::vector<std::string> expected = {to_hex(hello)};
    for (const Bytes &p : sent)
        expected.push_back(to_hex(p));
    EXPECT_EQ(read_in, expected);
    fd = claim(9);
    EXPECT_GE(fd, 0) << "the channel stays held after its holder's close";
    kzo_driver_close(fd);
}

// The other way round: the emulator sends a packet, then hangs up while two
// requests of the host are unread on its side. The host's driver reads the
// packet before it reports the end.
TEST_F(BmcsimChannels, HostReadsWhatTheEmulatorSentBeforeItsHangUp)
{
    start();
    int fd = claim(9);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "log 9 sent before the hang-up"));
    ASSERT_TRUE(packet_waits(fd)) << "no log line";
    ASSERT_TRUE(bmcsim_fault(bmc, "9 hangup", KZO_CMD_STATUS));

    ASSERT_EQ(kill(bmc.pid, SIGSTOP), 0);
    for (uint16_t seqno : {1, 2}) {
        Bytes q = status_query(seqno);
        ASSERT_EQ(kzo_driver_write(fd, q.data(), q.size()), 8);
    }
    ASSERT_EQ(kill(bmc.pid, SIGCONT), 0);
    ASSERT_EQ(bmcsim_wait_event(
                  bmc, [](const BmcsimEvent &e) { return e.event == "hangup"; }, 10000)
                  .event,
              "hangup");

    std::vector<uint8_t> buf(KZO_DRIVER_BUFSIZE, 0);
    int r = kzo_driver_read(fd, buf.data());
    ASSERT_GT(r, 16) << "errno " << errno;
    EXPECT_EQ(get_le16(&buf[4]), TLNK_OVL_LOG);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&buf[16]), static_cast<size_t>(r) - 16),
              "sent before the hang-up");
    errno = 0;
    r = kzo_driver_read(fd, buf.data());
    EXPECT_LE(r, 0) << "nothing else was sent";
    kzo_driver_close(fd);
}

} // namespace
