// The supported-platform check and its status cache file, against the
// in-process BMC on the script driver. Runs inside the sandbox (it writes
// /opt/qeld/tmp/kzostatus).
#include "tests/support/script_driver.h"
#include "tests/unit/utils_fake_bmc.h"
#include "tests/unit/utils_test_log.h"
#include "utils/supported.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

// Checks how system_is_supported() decides between its cache file and the BMC. A root-owned file
// with a readable status line settles the answer without a channel being opened; otherwise the BMC
// is asked, and a good answer is written to the file for the next call. In the results here
// generation 5 gives 1 and the other generations give 0, as does a failed query, which leaves no
// file. The fixture puts a FakeBmc behind the script driver and removes the cache, so a test
// starts with nothing recorded and then sets the BMC, the script or the file before it calls.
std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_cache(const std::string &bytes, uid_t owner)
{
    // The temporary stream is destroyed at the end of this statement, so the bytes are on file
    // before the owner changes.
    std::ofstream(KZO_STATUS_FILE, std::ios::binary | std::ios::trunc) << bytes;
    // Giving the file to another user needs root. A failed assertion leaves just this helper, not
    // the test that called it.
    ASSERT_EQ(chown(KZO_STATUS_FILE, owner, 0), 0);
}

bool cache_exists()
{
    struct stat st;
    return stat(KZO_STATUS_FILE, &st) == 0;
}

class SupportedTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        script_reset();
        // Offers channels 0 to 15, so that a test can also take every one of them away.
        script_offer_range(0, 15);
        bmc.attach();
        // A cache left behind would answer the first check, and the BMC would not be asked.
        unlink(KZO_STATUS_FILE);
        debug_everything();
        log_mark();
    }
    void TearDown() override
    {
        script_reset();
        unlink(KZO_STATUS_FILE);
    }

    // Answers with generation 5 unless a test changes it. It also counts the status queries, which
    // shows whether an answer came from the cache.
    FakeBmc bmc;
};

TEST_F(SupportedTest, AbsentCacheAsksTheBmcAndRecordsGenerationFive)
{
    EXPECT_EQ(system_is_supported(), 1);
    EXPECT_EQ(read_file(KZO_STATUS_FILE), "Kzo5\r\n");
    EXPECT_EQ(bmc.status_queries, 1);
    ASSERT_EQ(script_writes().size(), 1u);
    EXPECT_EQ(script_writes()[0].data,
              (std::vector<uint8_t>{0x08, 0x00, 0xAD, 0xDE, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(script_writes()[0].channel, 4);
    // The channel opened for the query has been closed again.
    EXPECT_EQ(script_open_count(), 0);

    std::vector<LogLine> lines = log_since_mark();
    std::vector<std::string> texts;
    for (const LogLine &l : lines)
        texts.push_back(l.text);
    EXPECT_EQ(log_count(texts, "utils: File not Found.  Pulling info from Kzo..."), 1);
    EXPECT_EQ(log_count(texts, "utils: get kzoStatus Success.  kzoStatus.application is [5]"), 1);
    EXPECT_EQ(log_count(texts, "Generating file [/opt/qeld/tmp/kzostatus]..."), 1);
    EXPECT_EQ(log_count(texts, "utils: Detected Kzo5. System IS supported..."), 1);
    EXPECT_EQ(log_count(texts, "utils: returning system supported flag = [1]."), 1);
    // The version line is an error message: it appears with the switch off.
    debug_nothing();
    // Without this the second call would be answered from the file just written, and the version
    // line, which comes with a BMC answer, would not appear.
    unlink(KZO_STATUS_FILE);
    log_mark();
    EXPECT_EQ(system_is_supported(), 1);
    EXPECT_EQ(log_texts(), std::vector<std::string>{"Kzo5: 2.10 (2019/5/17)"});
}

TEST_F(SupportedTest, GenerationFourIsRecordedThenTrustedWithoutAChannel)
{
    bmc.generation = 4;
    EXPECT_EQ(system_is_supported(), 0);
    EXPECT_EQ(read_file(KZO_STATUS_FILE), "Kzo4\r\n");
    EXPECT_EQ(log_count(log_texts(), "utils: System is NOT supported..."), 1);

    // Open attempts are compared before and after rather than with 0, because the first call
    // already made some.
    size_t opens = script_open_attempts().size();
    log_mark();
    EXPECT_EQ(system_is_supported(), 0);
    EXPECT_EQ(script_open_attempts().size(), opens);
    EXPECT_EQ(bmc.status_queries, 1);
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, "utils: Read from file Kzo status [4]"), 1);
    // The closing "returning" line belongs to the BMC path; an answer from the cache ends without
    // it.
    EXPECT_EQ(log_count(texts, "returning"), 0);
}

// One content and owner of the cache file with the outcome expected. Since the fake BMC reports
// generation 5, a case that asks it expects result 1.
struct CacheCase {
    const char *label;
    std::string bytes;
    uid_t owner;
    int result;
    bool asks_bmc;
};

TEST_F(SupportedTest, CacheFileDecidesWhenRootOwnsIt)
{
    // A foreign "Kzo4" shows the owner check in the result itself: trusting the file would give 0,
    // asking the BMC gives 1. A foreign "Kzo5" gives 1 either way, so there asks_bmc makes the
    // difference. The huge number still counts as a status line, just not as generation 5, so the
    // answer is 0 without a query. The zero bytes need an explicit length, because a string built
    // from the literal alone would stop at the first zero and repeat the empty case.
    const CacheCase cases[] = {
        {"Kzo5 CR LF, root", "Kzo5\r\n", 0, 1, false},
        {"Kzo5 without line end", "Kzo5", 0, 1, false},
        {"Kzo4, root", "Kzo4\r\n", 0, 0, false},
        {"blank before the number", "Kzo 4\r\n", 0, 0, false},
        {"huge number", "Kzo99999999999999999999\r\n", 0, 0, false},
        {"Kzo4 owned by another user", "Kzo4\r\n", 1000, 1, true},
        {"Kzo5 owned by another user", "Kzo5\r\n", 1000, 1, true},
        // A first line that is no status line counts as no file at all.
        {"lower case", "kzo4\r\n", 0, 1, true},
        {"leading blank", " Kzo4\r\n", 0, 1, true},
        {"empty file", "", 0, 1, true},
        {"cut after the word", "Kzo", 0, 1, true},
        {"cut inside the word", "Kz", 0, 1, true},
        {"empty first line", "\r\nKzo4\r\n", 0, 1, true},
        {"zero bytes", std::string("\0\0\0\0", 4), 0, 1, true},
    };
    for (const CacheCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts with a clean script, so open attempts and queries from the case before
        // do not count in this one.
        script_reset();
        script_offer_range(0, 15);
        bmc.attach();
        bmc.status_queries = 0;
        write_cache(c.bytes, c.owner);
        log_mark();
        EXPECT_EQ(system_is_supported(), c.result);
        EXPECT_EQ(bmc.status_queries, c.asks_bmc ? 1 : 0);
        EXPECT_EQ(script_open_attempts().empty(), !c.asks_bmc);
        std::vector<std::string> texts = log_texts();
        if (c.asks_bmc) {
            EXPECT_EQ(read_file(KZO_STATUS_FILE), "Kzo5\r\n"); // rewritten
            EXPECT_EQ(log_count(texts, "utils: returning system supported flag = [1]."), 1);
            // The two reasons for asking the BMC are logged differently: a root-owned file without
            // a status line is named as such, while a file of another owner is treated as not
            // found.
            if (c.owner == 0) {
                EXPECT_EQ(log_count(texts, "utils: File [/opt/qeld/tmp/kzostatus] holds no Kzo "
                                           "status. Will pull info directly from kzo..."),
                          1);
                EXPECT_EQ(log_count(texts, "Read from file"), 0);
            } else {
                EXPECT_EQ(log_count(texts, "utils: File not Found.  Pulling info from Kzo..."), 1);
            }
        } else {
            // An answer from the cache does not rewrite the file, not even to add a missing line
            // end.
            EXPECT_EQ(read_file(KZO_STATUS_FILE), c.bytes); // untouched
            EXPECT_EQ(log_count(texts, "utils: Found file"), 1);
            EXPECT_EQ(log_count(texts, "returning"), 0);
        }
    }
}

TEST_F(SupportedTest, AllChannelsHeldIsZeroWithBothFailureMessages)
{
    for (int n = 0; n <= 15; n++)
        script_hold(n);
    // With debug messages off, the exact list below shows that both failures are reported as
    // errors: one by the channel layer, one by the caller.
    debug_nothing();
    log_mark();
    EXPECT_EQ(system_is_supported(), 0);
    EXPECT_FALSE(cache_exists());
    EXPECT_EQ(log_texts(), (std::vector<std::string>{
                               "kzo_chrdev: Failed: no available Varo Kzo channels",
                               "get kzoStatus Failed: openMP() failed.",
                           }));
}

TEST_F(SupportedTest, FailedTransactionIsZeroWithoutACacheFile)
{
    // EBADF is not retried, so a single scripted failure is enough to end the transaction.
    script_write_fails(4, EBADF);
    EXPECT_EQ(system_is_supported(), 0);
    EXPECT_FALSE(cache_exists());
    // The channel has to be closed on the failure path too, or repeated checks would use up the
    // channels.
    EXPECT_EQ(script_open_count(), 0);
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, " getResponse() for kzoStatus Failed!"), 1);
    EXPECT_EQ(log_count(texts, "utils: returning system supported flag = [0]."), 1);
}

struct ShortAnswerCase {
    const char *label;
    // Zero and no value differ: with 0 the BMC sends an empty packet, without a value it sends
    // none.
    std::optional<size_t> cut_to; // no value: no answer at all
    int busy_writes;              // writes refused with EBUSY first
};

// An answer that cannot hold the generation byte (offset 71) is a failed
// query: nothing is recorded, so the next check asks again.
TEST_F(SupportedTest, ShortAnswerFailsAndRecordsNothing)
{
    // Offsets start at 0, so a 71-byte answer ends at offset 70, just before the generation byte.
    // In the last case the length of 100 would be enough; it fails because ten refusals use up the
    // write tries and the BMC gets no request to answer.
    const ShortAnswerCase cases[] = {
        {"header only", 16, 0},
        {"one byte short of the generation", 71, 0},
        {"empty packet", 0, 0},
        {"no answer", std::nullopt, 0},
        // Every write refused: the read phase finds nothing to read.
        {"no answer after the busy retries", 100, 10},
    };
    for (const ShortAnswerCase &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(KZO_STATUS_FILE);
        bmc.silent = !c.cut_to.has_value();
        bmc.cut_to = c.cut_to;
        if (c.busy_writes > 0)
            script_write_fails(4, EBUSY, c.busy_writes);
        log_mark();
        EXPECT_EQ(system_is_supported(), 0);
        EXPECT_FALSE(cache_exists());
        std::vector<std::string> texts = log_texts();
        EXPECT_EQ(log_count(texts, " getResponse() for kzoStatus Failed!"), 1);
        EXPECT_EQ(log_count(texts, "kzoStatus Success"), 0);
        EXPECT_EQ(log_count(texts, "utils: returning system supported flag = [0]."), 1);
    }
    // The generation byte is the last one the record needs.
    bmc.silent = false;
    // 72 bytes reach exactly to offset 71, the shortest answer that succeeds. Together with the
    // 71-byte case this pins the limit from both sides.
    bmc.cut_to = 72;
    EXPECT_EQ(system_is_supported(), 1);
    EXPECT_EQ(read_file(KZO_STATUS_FILE), "Kzo5\r\n");
}

TEST_F(SupportedTest, ShortAnswerOnceThenTheNextCheckAsksAgain)
{
    bmc.cut_to = 8;
    EXPECT_EQ(system_is_supported(), 0);
    EXPECT_FALSE(cache_exists());
    bmc.cut_to.reset();
    EXPECT_EQ(system_is_supported(), 1);
    // The second query shows that the failure was not remembered: the check recovers as soon as
    // the BMC answers in full.
    EXPECT_EQ(bmc.status_queries, 2);
    EXPECT_EQ(read_file(KZO_STATUS_FILE), "Kzo5\r\n");
}

TEST_F(SupportedTest, GenerationIsASignedByte)
{
    // Read as unsigned, this byte would be recorded as 253 instead of -3.
    bmc.generation = -3;
    EXPECT_EQ(system_is_supported(), 0);
    EXPECT_EQ(read_file(KZO_STATUS_FILE), "Kzo-3\r\n");
}

TEST_F(SupportedTest, UnopenableCacheFallsBackToTheBmc)
{
    // A socket at the cache path: root owns it, but it opens neither for
    // reading nor for writing.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, KZO_STATUS_FILE);
    // bind() creates the file and fails if the path exists, so it relies on SetUp() having removed
    // the cache.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(system_is_supported(), 1);
    EXPECT_EQ(bmc.status_queries, 1);
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, "utils: Found file"), 1);
    EXPECT_EQ(log_count(texts, "utils: Failed to open file [/opt/qeld/tmp/kzostatus]. Will pull "
                               "info directly from kzo..."),
              1);
    // The answer still comes from the BMC when it cannot be recorded, and the log does not claim
    // that a file was generated.
    EXPECT_EQ(log_count(texts, "Generating file"), 0);
    EXPECT_EQ(log_count(texts, "utils: returning system supported flag = [1]."), 1);
    // Closing the socket leaves its name in the file system; TearDown() removes that.
    close(s);
}

} // namespace
