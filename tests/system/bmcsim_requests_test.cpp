// The BMC's own requests: event-log lines and shutdown orders sent by the
// control commands, as the host receives them, and the host's replies as
// the event log records them.
#include "tests/system/bmcsim_system.h"

namespace
{

using BmcsimRequests = BmcsimTest;

// A packet the BMC starts: pktsize, seqno, cmdno, svc 13, then `rest` (the
// bytes from offset 8).
std::string expected(uint16_t pktsize, uint16_t seqno, uint16_t cmdno, const Bytes &rest)
{
    // Bytes 0-7 are the header, each field low byte first; pktsize 31 becomes 1f00. The size is a
    // parameter and not computed from `rest`, because one case asks for a pktsize that differs
    // from the real length.
    Bytes p(8, 0);
    put_le16(&p[0], pktsize);
    put_le16(&p[2], seqno);
    put_le16(&p[4], cmdno);
    put_le16(&p[6], 13);
    p.insert(p.end(), rest.begin(), rest.end());
    return to_hex(p);
}

Bytes text(const std::string &s)
{
    // Copies by the string's own length, so a NUL byte inside or at the end is kept; the shutdown
    // cases need that.
    return Bytes(s.begin(), s.end());
}

Bytes cat2(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(BmcsimRequests, LogLinesCarryTheTextAndTheLengthAsAsked)
{
    start();
    int fd = claim(4);
    ASSERT_GE(fd, 0);
    struct Case {
        const char *request;
        std::string packet;
    };
    // The order of the cases matters. The first two lines take seqno 0 and 1, the explicit 65535
    // leaves the counter alone, and the next line gets 2. The plain sizes are 16 header bytes plus
    // the text: 15 characters give 31. Asking for len 3000 changes only the length word
    // (b80b0000), while pktsize stays 16 + 5 = 21.
    const Case cases[] = {
        // Inner blanks and % kept; length = text length; seqno counts from 0.
        {"log 4 hello  %d world",
         expected(31, 0, TLNK_OVL_LOG,
                  cat2(from_hex("0f00000000000000"), text("hello  %d world")))},
        {"log 4 len 3000 short",
         expected(21, 1, TLNK_OVL_LOG, cat2(from_hex("b80b000000000000"), text("short")))},
        {"log 4 seqno 65535 pktsize 99 -- len is a word",
         expected(99, 65535, TLNK_OVL_LOG,
                  cat2(from_hex("0d00000000000000"), text("len is a word")))},
        {"log 4 hex 41 00 42", expected(19, 2, TLNK_OVL_LOG, from_hex("0300000000000000410042"))},
        {"log 4", expected(16, 3, TLNK_OVL_LOG, from_hex("0000000000000000"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(bmcsim_ctl_ok(bmc, c.request));
        EXPECT_EQ(to_hex(read_packet(fd)), c.packet);
    }
    // Refused are a channel that this test did not claim, a length of 70000 and half a hex byte.
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "log 5 nobody holds it"));
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "log 4 len 70000 x"));
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "log 4 hex 4"));
    kzo_driver_close(fd);
}

TEST_F(BmcsimRequests, ShutdownOrdersAndTheHostsRepliesAreRecorded)
{
    start();
    int fd = claim(2);
    ASSERT_GE(fd, 0);
    struct Case {
        const char *request;
        std::string packet;
    };
    // Here the reason's closing NUL is sent and counted: 18 letters + 1 + 16 = 35. `noterm` leaves
    // it out (5 + 16 = 21), and an empty reason is the lone NUL (17). The time is a signed 32-bit
    // value, so -5 travels as fbffffff.
    const Case cases[] = {
        {"shutdown 2 1 12 maintenance window",
         expected(35, 0, TLNK_SHUTDOWN,
                  cat2(from_hex("010000000c000000"), text(std::string("maintenance window", 19))))},
        {"shutdown 2 seqno 41 0 -5 power cut",
         expected(26, 41, TLNK_SHUTDOWN,
                  cat2(from_hex("00000000fbffffff"), text(std::string("power cut", 10))))},
        {"shutdown 2 noterm 2 0 abort",
         expected(21, 1, TLNK_SHUTDOWN, cat2(from_hex("0200000000000000"), text("abort")))},
        {"shutdown 2 3 0", expected(17, 2, TLNK_SHUTDOWN, from_hex("030000000000000000"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(bmcsim_ctl_ok(bmc, c.request));
        EXPECT_EQ(to_hex(read_packet(fd)), c.packet);
    }
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "shutdown 2 1"));
    // 4294967296 is 2^32, one more than 32 bits can hold.
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "shutdown 2 1 4294967296 x"));

    // The host's replies: recorded, checked, never answered.
    struct Reply {
        Bytes bytes;
        const char *service;
        const char *note;
    };
    // The last order went out with seqno 2, so its reply must carry 3; 7 is recorded with a note.
    // The log replies get no seqno note, only one about their size: 12 bytes instead of 16.
    const Reply replies[] = {
        {from_hex("0c00030095810d0000000000"), "shutdown-reply", ""},
        {from_hex("0c00070095810d0000000000"), "shutdown-reply", "seqno 7, expected 3"},
        {from_hex("1000090095800d000000000000000000"), "log-reply", ""},
        {from_hex("0c000a0095800d0000000000"), "log-reply",
         "reply with pktsize 12 and length 12, expected 16"},
    };
    for (const Reply &r : replies) {
        SCOPED_TRACE(to_hex(r.bytes));
        ASSERT_EQ(kzo_driver_write(fd, r.bytes.data(), r.bytes.size()),
                  static_cast<ssize_t>(r.bytes.size()));
        std::string hex = to_hex(r.bytes);
        // The four replies differ in their bytes, so the hex text finds exactly the event of this
        // one.
        BmcsimEvent e = bmcsim_wait_event(
            bmc, [&](const BmcsimEvent &ev) { return ev.dir == "in" && ev.hex == hex; }, 10000);
        EXPECT_EQ(e.service, r.service);
        EXPECT_EQ(e.note, r.note);
    }
    EXPECT_TRUE(read_packet(fd, 2).empty()) << "a reply was answered";
    kzo_driver_close(fd);
}

} // namespace
