// The library core against the BMC emulator, over the sim channel transport,
// inside the sandbox: the supported-platform check and its cache file, and
// the NVRAM variables, with the bytes read back from the emulator's event
// log and the messages from the captured system log.
#include "tests/support/bmcsim_harness.h"
#include "tests/support/sandbox_log.h"
#include "utils/debug_log.h"
#include "utils/kzo_channel.h"
#include "utils/kzo_request.h"
#include "utils/nvram.h"
#include "utils/supported.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A missing file reads as "", the same as an empty one, so tests that need the file to be absent
// ask stat() instead.
std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void touch(const char *path)
{
    FILE *f = fopen(path, "w");
    if (f != nullptr)
        fclose(f);
}

std::vector<std::string> texts_since_mark()
{
    syslog_sync();
    std::vector<std::string> out;
    for (const SyslogLine &l : syslog_since_mark())
        out.push_back(l.text);
    return out;
}

int count(const std::vector<std::string> &texts, const std::string &part)
{
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string &t) {
        return t.find(part) != std::string::npos;
    }));
}

// Each test calls start() itself, since the emulator's arguments differ from test to test;
// TearDown() runs after a failed assertion too, so the emulator is stopped then as well.
class UtilsBmcsimTest : public ::testing::Test
{
  protected:
    void start(const std::vector<std::string> &args = {})
    {
        ASSERT_TRUE(bmcsim_start(bmc, args));
        touch(DEBUG_SWITCH_FILE);
        touch("/tmp/qelAll.text");
        debug_log_refresh();
        syslog_sync();
        // Comes last, so that what was logged during start-up lies before the mark and isn't
        // counted by the test.
        syslog_mark();
    }
    void TearDown() override
    {
        if (bmc.pid > 0)
            bmcsim_stop(bmc);
    }

    // Host-to-BMC packets seen so far.
    std::vector<BmcsimEvent> packets_in()
    {
        // The event log covers the emulator's run so far and syslog_mark() doesn't shorten it, so
        // sizes add up across calls: tests compare totals or take a difference.
        std::vector<BmcsimEvent> out;
        for (const BmcsimEvent &e : bmcsim_events(bmc)) {
            if (e.event == "packet" && e.dir == "in")
                out.push_back(e);
        }
        return out;
    }

    int claims()
    {
        int n = 0;
        for (const BmcsimEvent &e : bmcsim_events(bmc))
            n += e.event == "claim";
        return n;
    }

    // The hex of a KCS request without its message ID (bytes 2 and 3).
    static std::string without_msg_id(const std::string &hex)
    {
        // Bytes 2 and 3 are hex digits 4 to 7, so "1400", four digits and "0000" become
        // "1400....0000". Text under 8 digits is returned unchanged, because substr(8) would throw
        // past its end.
        return hex.size() < 8 ? hex : hex.substr(0, 4) + "...." + hex.substr(8);
    }

    // Asks the emulator rather than the library under test, so stored values are checked
    // independently. A good reply is two lines, the hex and "ok"; otherwise the result is
    // "(none)", which no hex text can equal.
    std::string nvram(const std::string &name)
    {
        std::vector<std::string> r = bmcsim_ctl(bmc, "nvram get " + name);
        if (r.size() != 2 || r[1] != "ok")
            return "(none)";
        return r[0];
    }

    BmcsimRun bmc;
};

TEST_F(UtilsBmcsimTest, SupportedCheckCreatesTheCacheThenTrustsIt)
{
    start();
    EXPECT_EQ(system_is_supported(), 1);
    EXPECT_EQ(read_file(KZO_STATUS_FILE), "Kzo5\r\n");
    std::vector<BmcsimEvent> in = packets_in();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].hex, "0800adde02000000");
    EXPECT_EQ(in[0].channel, 4);
    std::vector<std::string> texts = texts_since_mark();
    EXPECT_EQ(count(texts, "Kzo5: 2.10 (2019/5/17)"), 1);
    EXPECT_EQ(count(texts, "utils: returning system supported flag = [1]."), 1);

    // Packets alone wouldn't show a channel that was claimed and left unused, so claims are
    // compared too: the second check must answer from the file without either.
    int claims_before = claims();
    syslog_mark();
    EXPECT_EQ(system_is_supported(), 1);
    EXPECT_EQ(claims(), claims_before);
    EXPECT_EQ(packets_in().size(), 1u);
    texts = texts_since_mark();
    EXPECT_EQ(count(texts, "utils: Read from file Kzo status [5]"), 1);
    EXPECT_EQ(count(texts, "returning"), 0);
}

TEST_F(UtilsBmcsimTest, GenerationFourIsRecordedAndThenAnsweredFromTheFile)
{
    start({"--generation", "4"});
    EXPECT_EQ(system_is_supported(), 0);
    EXPECT_EQ(read_file(KZO_STATUS_FILE), "Kzo4\r\n");
    // The emulator becomes generation 5, but the file decides.
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "set generation 5"));
    // Asking the emulator would now give 1; the 0 and the unchanged packet count show that the
    // file answered.
    EXPECT_EQ(system_is_supported(), 0);
    EXPECT_EQ(packets_in().size(), 1u);
}

struct CacheCase {
    const char *label;
    std::string bytes;
    uid_t owner;
    int result;
    size_t queries;
};

// The emulator answers as generation 5, so for a Kzo4 file the result tells who decided: 0 the
// file, 1 the BMC. For a Kzo5 file both give 1, and the packet count tells them apart.
TEST_F(UtilsBmcsimTest, CacheFileIsTrustedOnlyWhenRootOwnsIt)
{
    start();
    const CacheCase cases[] = {
        {"Kzo5 CR LF, root", "Kzo5\r\n", 0, 1, 0},
        {"Kzo4, root", "Kzo4\r\n", 0, 0, 0},
        {"Kzo4 owned by another user", "Kzo4\r\n", 1000, 1, 1},
        // No status line: as if there were no file.
        {"lower case", "kzo4\r\n", 0, 1, 1},
        {"leading blank", " Kzo4\r\n", 0, 1, 1},
        {"empty", "", 0, 1, 1},
        {"cut short", "Kz", 0, 1, 1},
    };
    for (const CacheCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the check reads it.
        std::ofstream(KZO_STATUS_FILE, std::ios::binary | std::ios::trunc) << c.bytes;
        // Set for each row, because truncating a file keeps its owner and a row must not inherit
        // the one before it. Giving the file to uid 1000 needs root.
        ASSERT_EQ(chown(KZO_STATUS_FILE, c.owner, 0), 0);
        size_t before = packets_in().size();
        EXPECT_EQ(system_is_supported(), c.result);
        EXPECT_EQ(packets_in().size() - before, c.queries);
        EXPECT_EQ(read_file(KZO_STATUS_FILE), c.queries ? "Kzo5\r\n" : c.bytes);
    }
}

// A status answer cut short is no answer: nothing is recorded that would
// outlive it, and the next check asks the BMC again.
TEST_F(UtilsBmcsimTest, ShortStatusAnswerOnceIsAFailedQueryAndNotRecorded)
{
    start();
    ASSERT_TRUE(bmcsim_fault(bmc, "all short 16 once", KZO_CMD_STATUS));
    EXPECT_EQ(system_is_supported(), 0);
    struct stat st;
    // stat() has to fail here: if the failed query's 0 were recorded, the next check would take it
    // from the file instead of asking again.
    EXPECT_NE(stat(KZO_STATUS_FILE, &st), 0);
    std::vector<std::string> texts = texts_since_mark();
    EXPECT_EQ(count(texts, " getResponse() for kzoStatus Failed!"), 1);
    EXPECT_EQ(count(texts, "kzoStatus Success"), 0);

    syslog_mark();
    EXPECT_EQ(system_is_supported(), 1);
    EXPECT_EQ(read_file(KZO_STATUS_FILE), "Kzo5\r\n");
    EXPECT_EQ(packets_in().size(), 2u);
    EXPECT_EQ(count(texts_since_mark(), "Kzo5: 2.10 (2019/5/17)"), 1);
}

// With channels 0 to 15 held there is none to claim, so the check fails before a packet is sent
// and, as after a failed query, leaves no file.
TEST_F(UtilsBmcsimTest, AllChannelsHeldIsNotSupportedWithBothMessages)
{
    start({"--held", "0-15"});
    EXPECT_EQ(system_is_supported(), 0);
    struct stat st;
    EXPECT_NE(stat(KZO_STATUS_FILE, &st), 0);
    std::vector<std::string> texts = texts_since_mark();
    EXPECT_EQ(count(texts, "kzo_chrdev: Failed: no available Varo Kzo channels"), 1);
    EXPECT_EQ(count(texts, "get kzoStatus Failed: openMP() failed."), 1);
    EXPECT_TRUE(packets_in().empty());
}

TEST_F(UtilsBmcsimTest, MissingRevModeIsCreatedThenReadAndWritten)
{
    start();
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(nvram("RZHVM6"), "00");
    std::vector<BmcsimEvent> in = packets_in();
    ASSERT_EQ(in.size(), 2u);
    // Get of "RZHVM6" into one byte on channel 4, then the set of 0 on 3.
    EXPECT_EQ(without_msg_id(in[0].hex), "1400....00000100d802040100525a48564d3600");
    EXPECT_EQ(in[0].channel, 4);
    EXPECT_EQ(without_msg_id(in[1].hex), "1500....00000100d802050100525a48564d360000");
    EXPECT_EQ(in[1].channel, 3);
    EXPECT_EQ(in[1].seqno, in[0].seqno + 1);
    std::vector<std::string> texts = texts_since_mark();
    EXPECT_EQ(count(texts, "utils: getRevModeConfig(): GetEV Success! EV Not Found. Creating EV, "
                           "disabled."),
              1);

    EXPECT_EQ(getRevModeConfig(), 0); // now from the stored value
    // Two from the creation and one new get: the variable exists now, so it isn't set again.
    EXPECT_EQ(packets_in().size(), 3u);
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "nvram set RZHVM6 01"));
    EXPECT_EQ(getRevModeConfig(), 1);
}

TEST_F(UtilsBmcsimTest, IntervalIsWrittenAndReadLittleEndian)
{
    start();
    EXPECT_EQ(setIntervalEV(10, 0x100000E10ull), 0); // only the low 32 bits are kept
    // 0x100000E10 without bit 32 is 0xE10 = 3600, stored low byte first as 10 0e 00 00. Interval
    // 10 is kept in RZHVMA, A being 10 in hex.
    EXPECT_EQ(nvram("RZHVMA"), "100e0000");
    EXPECT_EQ(getIntervalEV(10), 3600);
    EXPECT_EQ(getIntervalEV(8), 0); // missing: created with 0
    EXPECT_EQ(nvram("RZHVM8"), "00000000");
    std::vector<BmcsimEvent> in = packets_in();
    ASSERT_GE(in.size(), 1u);
    EXPECT_EQ(without_msg_id(in[0].hex), "1800....00000100d802050400525a48564d4100100e0000");
}

TEST_F(UtilsBmcsimTest, StoredValueTooLongForTheDestinationIsWarned)
{
    start({"--var", "RZHVM6=0102"});
    // 0 although the first stored byte is 01: a value that doesn't fit isn't cut down to one byte.
    // The last check shows that it isn't overwritten with 0 either.
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(
        count(texts_since_mark(), "utils: OsGetEV():  WARNING: RZHVM6 2 bytes, buffer is 1 bytes"),
        1);
    EXPECT_EQ(nvram("RZHVM6"), "0102");
}

TEST_F(UtilsBmcsimTest, MessageIdsWrapAfterSixtyFour)
{
    start({"--var", "RZHVM6=01"});
    int fd = openMP();
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 65; i++) {
        // Preset to values that a good answer replaces, so the 0 in status and the 1 in value must
        // come from this round's call.
        uint8_t value = 0, status = 0xFF;
        uint64_t len = 0;
        ASSERT_EQ(OsGetEV(fd, "RZHVM6", &value, 1, &status, &len), 0) << i;
        ASSERT_EQ(status, 0);
        ASSERT_EQ(value, 1);
    }
    closeMP(fd);
    std::vector<BmcsimEvent> in = packets_in();
    ASSERT_EQ(in.size(), 65u);
    // 1 % 64 + 1 = 2, but 64 % 64 + 1 = 1: the IDs run from 1 to 64 and skip 0, so the 65th packet
    // carries 1 again.
    for (size_t i = 1; i < in.size(); i++)
        EXPECT_EQ(in[i].seqno, in[i - 1].seqno % 64 + 1) << i;
    EXPECT_EQ(in[0].seqno, 1); // this process's first exchange
    EXPECT_EQ(in[64].seqno, 1);
}

TEST_F(UtilsBmcsimTest, ShortAnswersAreRetriedThreeTimesThenZero)
{
    start({"--var", "RZHVM6=01", "--fault", "all short 10"});
    // The stored 01 would give 1, so this 0 comes from giving up. The fault has no "once" and hits
    // each try; the logged number is the tries left, 2, 1, 0, for three packets.
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(packets_in().size(), 3u);
    std::vector<std::string> texts = texts_since_mark();
    EXPECT_EQ(count(texts, "utils: getRevModeConfig(): retries [2]"), 1);
    EXPECT_EQ(count(texts, "utils: getRevModeConfig(): retries [1]"), 1);
    EXPECT_EQ(count(texts, "utils: getRevModeConfig(): retries [0]"), 1);
}

TEST_F(UtilsBmcsimTest, WrongMessageIdOnceIsRetriedAndThenRead)
{
    // 4660 is 0x1234, the ID in the "Received" line below. The fault applies once, so the second
    // packet gets a matching answer and a single retry is logged.
    start({"--var", "RZHVM6=01", "--fault", "all seqno 4660 once"});
    EXPECT_EQ(getRevModeConfig(), 1);
    EXPECT_EQ(packets_in().size(), 2u);
    std::vector<std::string> texts = texts_since_mark();
    EXPECT_EQ(count(texts, "utils: OsKcsExecCmd_TLNK(): KCS TLNK: Expected Cmd (0x2), Msg ID"), 1);
    EXPECT_EQ(
        count(texts, "utils: OsKcsExecCmd_TLNK(): KCS TLNK: Received Cmd (0x2), Msg ID (0x1234)"),
        1);
    EXPECT_EQ(count(texts, "utils: getRevModeConfig(): retries [2]"), 1);
}

} // namespace
