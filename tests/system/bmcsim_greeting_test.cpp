// The emulator's answers to the forward greeting (SNMP_HELLO) and the
// reverse greeting (NUV_HELLO) as the host sees them through the sim
// driver: lengths, seqno windows, answers in several parts, faults.
#include "tests/system/bmcsim_system.h"

#include <algorithm>

namespace
{

using BmcsimGreeting = BmcsimTest;

// True when the reply to `show` holds `line` as a whole line. A line that merely contains the text
// does not match, so callers must give it exactly as printed, such as "greeted 0".
bool show_has(const BmcsimRun &bmc, const std::string &line)
{
    std::vector<std::string> r = bmcsim_ctl(bmc, "show");
    return std::find(r.begin(), r.end(), line) != r.end();
}

// The answers to one request, read until none comes for 300 ms.
std::vector<Bytes> answers(int fd, const Bytes &req)
{
    // A request without an answer gives an empty vector, so the callers assert the size before
    // they index into it.
    EXPECT_EQ(kzo_driver_write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::vector<Bytes> out;
    for (;;) {
        // The first answer gets the longer wait; once one has come, the short wait decides that no
        // further part follows.
        Bytes r = read_packet(fd, out.empty() ? 20 : 3);
        if (r.empty())
            return out;
        out.push_back(r);
    }
}

TEST_F(BmcsimGreeting, ForwardHelloAndByeAreEchoedInTwelveBytes)
{
    start();
    int fd = claim(0);
    ASSERT_GE(fd, 0);
    // pktsize 12, seqno echoed, cmdno 0x8093, svc 13, errcode 0.
    EXPECT_EQ(to_hex(bmc_exchange(fd, fwd_hello(0x1234, 1))), "0c00341293800d0000000000");
    // The state is read after the answer has arrived, so the greeting has been handled by then;
    // operation 2 below takes the line away again.
    EXPECT_TRUE(show_has(bmc, "greeted 0"));
    EXPECT_EQ(to_hex(bmc_exchange(fd, fwd_hello(0xffff, 2))), "0c00ffff93800d0000000000");
    EXPECT_FALSE(show_has(bmc, "greeted 0"));
    // An operation the BMC does not know: errcode 1.
    EXPECT_EQ(to_hex(bmc_exchange(fd, fwd_hello(9, 7))), "0c00090093800d0001000000");
    // Too short to be a greeting: no answer.
    Bytes cut = slice(fwd_hello(10, 1), 0, 10);
    ASSERT_EQ(kzo_driver_write(fd, cut.data(), cut.size()), 10);
    EXPECT_TRUE(read_packet(fd, 3).empty());
    kzo_driver_close(fd);

    // Silence alone does not show that the cut packet arrived. The log does: seqno 10 is used by
    // no other packet of this test, so it picks out the right event.
    BmcsimEvent e = bmcsim_wait_event(
        bmc, [](const BmcsimEvent &ev) { return ev.dir == "in" && ev.seqno == 10; }, 10000);
    EXPECT_EQ(e.service, "hello");
    EXPECT_NE(e.note.find("shorter than 12"), std::string::npos) << e.note;
}

TEST_F(BmcsimGreeting, ForwardFaultsApplyThroughTheCommandFilter)
{
    start();
    struct Case {
        const char *fault;
        const char *answer; // expected hex, "" for none
        bool hangup;
        int min_ms;
    };
    // The request carries seqno 0x0105, bytes 05 01. A bare "seqno" answers one higher, 06 01,
    // while "seqno 3" puts 3 in its place. "short 8" cuts the answer after 8 bytes but leaves 12
    // in its pktsize field. The delay of 200 ms is checked against 190 to leave some slack.
    const Case cases[] = {
        {"drop", "", false, 0},
        {"seqno", "0c00060193800d0000000000", false, 0},
        {"seqno 3", "0c00030093800d0000000000", false, 0},
        {"errcode 5", "0c00050193800d0005000000", false, 0},
        {"short 8", "0c00050193800d00", false, 0},
        {"delay 200", "0c00050193800d0000000000", false, 190},
        {"hangup", "", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case claims the channel anew, since the hang-up case ends the connection.
        int fd = claim(3);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(bmcsim_fault(bmc, std::string("3 ") + c.fault, SNMP_HELLO));
        // Another command on the same channel is not touched.
        Bytes status(8, 0);
        put_le16(&status[0], 8);
        put_le16(&status[4], 0x0002);
        // The fault is already set here, so a full status answer shows that the filter spares
        // other commands. Reading it also keeps it from being taken for the greeting's answer
        // below.
        EXPECT_EQ(bmc_exchange(fd, status).size(), 100u);

        long long t0 = monotonic_ms();
        Bytes req = fwd_hello(0x0105, 1);
        ASSERT_EQ(kzo_driver_write(fd, req.data(), req.size()), 12);
        // Both "drop" and "hangup" give an empty packet; this flag tells them apart.
        bool closed = false;
        Bytes r = read_packet(fd, std::string(c.answer).empty() ? 3 : 20, &closed);
        EXPECT_EQ(to_hex(r), c.answer);
        EXPECT_EQ(closed, c.hangup);
        EXPECT_GE(monotonic_ms() - t0, c.min_ms);
        // "cleared 1" shows that the fault was still set after its use, and that no earlier case
        // left one behind. Without the clearing, the faults would pile up on channel 3.
        EXPECT_EQ(bmcsim_ctl(bmc, "fault clear"), (std::vector<std::string>{"cleared 1", "ok"}));
        kzo_driver_close(fd);
    }
}

// An injected packet goes ahead of the answer (the request's own, or none
// with a drop), in the order the faults were set, and only for the
// requests the filter names.
TEST_F(BmcsimGreeting, InjectedPacketsOvertakeTheAnswer)
{
    start();
    int fd = claim(2);
    ASSERT_GE(fd, 0);
    Bytes first = channel_packet(SNMP_AGENTX, 0, 0, 4, {1, 12, 0, 0});
    Bytes second = channel_packet(TLNK_OVL_LOG, 9, 2, 0, {'o', 'k'});
    ASSERT_TRUE(bmcsim_fault(bmc, "2 inject " + to_hex(first) + " once", NUV_HELLO, 3));
    ASSERT_TRUE(bmcsim_fault(bmc, "2 inject " + to_hex(second) + " once", NUV_HELLO, 3));
    std::vector<std::string> list = bmcsim_ctl(bmc, "fault list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], "2 inject " + to_hex(first) + " once cmd 0x0193 op 3");

    // The greeting is not touched; the connect's answer comes behind both.
    std::vector<Bytes> r = answers(fd, rev_hello(5, 1));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(get_le16(&r[0][4]), HELLO_RESPONSE_REV);
    r = answers(fd, rev_hello(0, 3));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], first);
    EXPECT_EQ(r[1], second);
    EXPECT_EQ(get_le16(&r[2][4]), HELLO_RESPONSE_REV);

    // With a drop, the injected packet alone.
    ASSERT_TRUE(bmcsim_fault(bmc, "2 inject " + to_hex(first) + " once", NUV_HELLO, 3));
    ASSERT_TRUE(bmcsim_fault(bmc, "2 drop once", NUV_HELLO, 3));
    r = answers(fd, rev_hello(0, 3));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], first);
    kzo_driver_close(fd);

    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "fault 2 inject")) << "no packet";
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "fault 2 inject 0g"));
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "fault 2 inject " + std::string(2 * 4097, '0')));
}

TEST_F(BmcsimGreeting, ReverseAnswersAreLongEnoughForEveryOperation)
{
    start();
    int fd = claim(5);
    ASSERT_GE(fd, 0);
    struct Case {
        uint16_t op;
        uint16_t seqno;
        bool connected_after;
    };
    // The order matters: operation 3 connects, a repeated operation 1 takes the connection down,
    // and operation 2 does so after the second connect.
    const Case cases[] = {
        {1, 0x2222, false}, {3, 0, true}, {1, 7, false}, {3, 0, true}, {2, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("operation " + std::to_string(c.op));
        std::vector<Bytes> r = answers(fd, rev_hello(c.seqno, c.op, 0x99));
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].size(), 4084u);
        // pktsize 4084, seqno echoed, cmdno 0x8193, svc 13, errcode 0,
        // idx 0, more 0, zeros after.
        Bytes head(16, 0);
        // Bytes 8 to 15 stay zero, which covers errcode, idx and more in the one comparison.
        put_le16(&head[0], 4084);
        put_le16(&head[2], c.seqno);
        put_le16(&head[4], HELLO_RESPONSE_REV);
        put_le16(&head[6], 13);
        EXPECT_EQ(to_hex(slice(r[0], 0, 16)), to_hex(head));
        EXPECT_TRUE(std::all_of(r[0].begin() + 16, r[0].end(), [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(show_has(bmc, "connected 5"), c.connected_after);
    }
    std::vector<Bytes> r = answers(fd, rev_hello(4, 9));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(get_le32(&r[0][8]), 1u) << "unknown operation";
    kzo_driver_close(fd);
}

TEST_F(BmcsimGreeting, ReverseSeqnoOffsetsAndAnswersInParts)
{
    // "2 hello" asks for two parts beyond the first, so a hello gets three. Offsets are kept per
    // operation and come from both the command line and the control socket.
    start({"--more", "2 hello", "--seqno-offset", "1 hello"});
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "seqno-offset 2 connect"));
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "seqno-offset 3 bye"));
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "more 33")) << "more than fits into the host's queue";
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "seqno-offset 1 greet"));
    int fd = claim(6);
    ASSERT_GE(fd, 0);

    // hello seqno 65535 + 1: three parts, idx 0..2, more 2..0.
    std::vector<Bytes> r = answers(fd, rev_hello(65535, 1));
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < r.size(); i++) {
        SCOPED_TRACE("part " + std::to_string(i));
        ASSERT_EQ(r[i].size(), 4084u);
        EXPECT_EQ(get_le16(&r[i][2]), 0) << "seqno 65535 + 1 wraps to 0";
        EXPECT_EQ(get_le16(&r[i][12]), i);
        // The count runs down as idx runs up: 2, 1, 0. Zero marks the last part.
        EXPECT_EQ(get_le16(&r[i][14]), 2 - i);
    }
    // Connect has its own offset, 0 + 2 = 2, and still one part, as the setting for hello does not
    // reach it.
    r = answers(fd, rev_hello(0, 3));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(get_le16(&r[0][2]), 2);

    // A once-fault spoils the first part only.
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "more 1 connect"));
    ASSERT_TRUE(bmcsim_fault(bmc, "6 errcode 4 once", NUV_HELLO));
    // The first part uses the fault up, so the second carries errcode 0 and ends the answer with
    // more 0.
    r = answers(fd, rev_hello(0, 3));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(get_le32(&r[0][8]), 4u);
    EXPECT_EQ(get_le32(&r[1][8]), 0u);
    EXPECT_EQ(get_le16(&r[1][14]), 0);

    // The farewell: out of the window, and cut short by a fault.
    r = answers(fd, rev_hello(0, 2));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(get_le16(&r[0][2]), 3);
    // The cut to 16 bytes leaves the header up to and including the more field, and none of the
    // zeros after it.
    ASSERT_TRUE(bmcsim_fault(bmc, "6 short 16 once", NUV_HELLO));
    r = answers(fd, rev_hello(0, 2));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 16u);

    // "more 0 bye" was never set, so `show` must list defaults next to the changed values.
    std::vector<std::string> show = bmcsim_ctl(bmc, "show");
    for (const char *line : {"more 2 hello", "more 0 bye", "more 1 connect", "seqno-offset 1 hello",
                             "seqno-offset 3 bye", "seqno-offset 2 connect"})
        EXPECT_NE(std::find(show.begin(), show.end(), line), show.end()) << line;
    kzo_driver_close(fd);
}

} // namespace
