// The KCS pass-through, the OEM NVRAM command and the named settings, against
// the in-process BMC on the script driver.
#include "tests/support/named_cases.h"
#include "tests/support/script_driver.h"
#include "tests/unit/utils_fake_bmc.h"
#include "tests/unit/utils_test_log.h"
#include "utils/kzo_channel.h"
#include "utils/nvram.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// Each test starts with an empty script, channels 0 to 15 on offer and a new FakeBmc answering on
// them, so variables stored by one test are not seen by the next. The message id counter is not
// part of this reset: it lives in the process and carries on from test to test.
class NvramTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        script_reset();
        script_offer_range(0, 15);
        bmc.attach();
        debug_everything();
        // Log checks count the texts logged since the last mark. Tests that loop over cases set a
        // new mark per case, so that an expected count of 1 stays right.
        log_mark();
    }
    void TearDown() override { script_reset(); }

    // The data bytes (from offset 10) of the n-th KCS request.
    Bytes request_data(size_t n) const
    {
        // at() throws for a request that was never sent, which fails the test instead of reading
        // past the vector. The packet itself must hold at least its 10 header bytes.
        const Bytes &p = bmc.kcs_requests.at(n);
        return Bytes(p.begin() + 10, p.end());
    }

    FakeBmc bmc;
};

// The ASCII bytes of "RZHVM6" without the closing zero. The layout tests append that zero
// themselves, so it shows up in the expected packet.
const Bytes RZHVM6{0x52, 0x5A, 0x48, 0x56, 0x4D, 0x36};

// The first argument is taken by value, so it can be extended and returned while the caller's
// bytes stay as they were.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A get for a variable that is not stored is still a completed exchange: the call returns 0, and
// the absence shows in the status byte, 0x88. The data is 04, the destination size as 01 00, six
// name bytes and a zero, 10 bytes in all; with the 10 header bytes that makes 20.
TEST_F(NvramTest, GetRequestLayout)
{
    int fd = openMP();
    uint8_t value = 0;
    // Status and length start at values the call must overwrite, so a call that left them alone
    // would fail the checks below.
    uint8_t status = 0xFF;
    uint64_t len = 99;
    EXPECT_EQ(OsGetEV(fd, "RZHVM6", &value, 1, &status, &len), 0);
    closeMP(fd);
    EXPECT_EQ(status, 0x88);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(bmc.kcs_requests.size(), 1u);
    const Bytes &p = bmc.kcs_requests[0];
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(get_le16(p.data()), 20);
    EXPECT_EQ(get_le16(p.data() + 4), 0);
    EXPECT_EQ(get_le16(p.data() + 6), 1);
    // The net function sits in the upper six bits of this byte: 0x36 << 2 is 0xD8. The command
    // follows unshifted.
    EXPECT_EQ(p[8], 0xD8);
    EXPECT_EQ(p[9], 0x02);
    EXPECT_EQ(request_data(0), cat(cat({0x04, 0x01, 0x00}, RZHVM6), {0x00}));
    uint16_t id = get_le16(p.data() + 2);
    EXPECT_GE(id, 1);
    EXPECT_LE(id, 64);
}

// A set carries the value behind the name's closing zero, so a one-byte value makes the packet one
// byte longer than the matching get: 21 instead of 20.
TEST_F(NvramTest, SetRequestLayout)
{
    int fd = openMP();
    uint8_t value = 0;
    uint8_t status = 0xFF;
    EXPECT_EQ(OsSetEV(fd, "RZHVM6", &value, 1, &status), 0);
    closeMP(fd);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(bmc.kcs_requests.size(), 1u);
    EXPECT_EQ(get_le16(bmc.kcs_requests[0].data()), 21);
    EXPECT_EQ(request_data(0), cat(cat({0x05, 0x01, 0x00}, RZHVM6), {0x00, 0x00}));
    EXPECT_EQ(bmc.nvram["RZHVM6"], Bytes{0x00});
}

// The starting id depends on how many exchanges ran earlier in this process, so the test checks
// the steps and not absolute ids. 65 exchanges are needed to see a full cycle: whatever id comes
// first, the 65th repeats it.
TEST_F(NvramTest, MessageIdsRunOneToSixtyFourThenOneAgain)
{
    int fd = openMP();
    std::vector<int> ids;
    for (int i = 0; i < 65; i++) {
        uint8_t value = 0;
        uint8_t status = 0;
        uint64_t len = 0;
        ASSERT_EQ(OsGetEV(fd, "RZHVM6", &value, 1, &status, &len), 0);
        ids.push_back(get_le16(bmc.kcs_requests.back().data() + 2));
    }
    closeMP(fd);
    for (size_t i = 1; i < ids.size(); i++) {
        ASSERT_GE(ids[i], 1);
        ASSERT_LE(ids[i], 64);
        // The successor rule with its wrap: 5 gives 5 % 64 + 1 = 6, and 64 gives 0 + 1 = 1, so 0
        // never appears as an id.
        EXPECT_EQ(ids[i], ids[i - 1] % 64 + 1) << "exchange " << i;
    }
    EXPECT_EQ(ids[64], ids[0]);
    // A fresh process starts at 1, so its 65th exchange uses 1 again.
    if (ids[0] == 1) {
        EXPECT_EQ(ids[64], 1);
    }
}

// Each skew is added to one field of the BMC's answer, so a case spoils exactly one of the three
// fields the host compares.
struct MismatchCase {
    const char *label;
    int seqno_skew, netfn_skew, cmd_skew;
};

// An answer that does not belong to the request gives result 1, apart from the -1 of a failed
// transaction, and leaves the caller's length and completion code as they were.
TEST_F(NvramTest, MismatchedAnswerIsResultOneWithBothMessages)
{
    const MismatchCase cases[] = {
        {"message id", 1, 0, 0}, {"net function", 0, 1, 0}, {"command", 0, 0, 1}};
    int fd = openMP();
    for (const MismatchCase &c : cases) {
        SCOPED_TRACE(c.label);
        bmc.seqno_skew = c.seqno_skew;
        bmc.netfn_skew = c.netfn_skew;
        bmc.cmd_skew = c.cmd_skew;
        // Earlier cases left their requests here; clearing them makes index 0 this case's own
        // request, from which the id for the expected log lines is read.
        bmc.kcs_requests.clear();
        log_mark();
        Bytes data{0x04, 0x01, 0x00, 'X', 0x00};
        Bytes resp(8, 0xEE);
        uint16_t recv_len = 0x1234;
        uint8_t cc = 0x55;
        KcsRequest req{0x36, 0x02, data.data(), 5, resp.data(), 8, &recv_len, &cc};
        EXPECT_EQ(OsKcsExecCmd_TLNK(fd, req), 1);
        EXPECT_EQ(bmc.kcs_requests.size(), 1u); // not retried here
        EXPECT_EQ(recv_len, 0x1234);
        EXPECT_EQ(cc, 0x55);
        int id = get_le16(bmc.kcs_requests[0].data() + 2);
        char expected[128];
        snprintf(expected, sizeof(expected),
                 "utils: OsKcsExecCmd_TLNK(): KCS TLNK: Expected Cmd (0x2), Msg ID (0x%x)", id);
        // The log lines carry the command and the id but not the net function, so in the net
        // function case both lines show the same numbers.
        char received[128];
        snprintf(received, sizeof(received),
                 "utils: OsKcsExecCmd_TLNK(): KCS TLNK: Received Cmd (0x%x), Msg ID (0x%x)",
                 2 + c.cmd_skew, id + c.seqno_skew);
        std::vector<std::string> texts = log_texts();
        EXPECT_EQ(log_count(texts, expected), 1);
        EXPECT_EQ(log_count(texts, received), 1);
    }
    closeMP(fd);
}

// A write that fails is repeated once inside the same call. Whole packets are compared, so the
// second attempt must also keep the message id of the first. Each attempt logs its own result,
// here -1 and then 0.
TEST_F(NvramTest, FailedTransactionIsTriedOnceMoreWithTheSameBytes)
{
    int fd = openMP();
    Bytes data{0x04, 0x01, 0x00, 'X', 0x00};
    uint16_t recv_len = 0;
    uint8_t cc = 0;
    Bytes resp(8, 0);
    KcsRequest req{0x36, 0x02, data.data(), 5, resp.data(), 8, &recv_len, &cc};

    int ch = script_channel_of(fd);
    script_write_fails(ch, EBADF);
    EXPECT_EQ(OsKcsExecCmd_TLNK(fd, req), 0);
    ASSERT_EQ(script_writes().size(), 2u);
    EXPECT_EQ(script_writes()[0].data, script_writes()[1].data);
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, "utils: OsKcsExecCmd_TLNK(): bReVal from getResponse is [-1]"), 1);
    EXPECT_EQ(log_count(texts, "utils: OsKcsExecCmd_TLNK(): bReVal from getResponse is [0]"), 1);

    // Two failures use up both attempts, so the call gives -1. Failed writes are recorded as well,
    // which brings the total to 2 + 2 = 4.
    script_write_fails(ch, EBADF, 2);
    EXPECT_EQ(OsKcsExecCmd_TLNK(fd, req), -1);
    EXPECT_EQ(script_writes().size(), 4u);
    closeMP(fd);
}

// One cut answer and what the caller must see of it. recv_len is the number of data bytes that
// arrived, which can be larger than resp_size, the number that may be copied.
struct ShortCase {
    const char *label;
    size_t answer_len; // bytes of the answer the host receives
    uint16_t resp_size;
    int result;
    uint16_t recv_len;
    Bytes expected; // caller's buffer after the call (resp_size bytes)
};

// The completion code is the last of the 11 header bytes, so 10 bytes are too few to judge and
// give result 1 with the outputs untouched, while 11 are a success with no data. With 13 bytes, 13
// - 11 = 2 are reported although a one-byte buffer takes just the first. With 16, five are copied
// and the other three of the eight buffer bytes are zeroed; with no data at all the buffer is not
// even zeroed.
TEST_F(NvramTest, ShortAnswersCopyOnlyWhatArrivedAndWhatFits)
{
    // The whole answer is 18 bytes: 11 of header, then 00 00 03 00 A1 A2 A3.
    bmc.nvram["V"] = {0xA1, 0xA2, 0xA3};
    const Bytes untouched(16, 0xEE);
    const ShortCase cases[] = {
        {"header cut before the completion code", 10, 16, 1, 0xBEEF, untouched},
        {"five bytes", 5, 16, 1, 0xBEEF, untouched},
        {"completion code only", 11, 16, 0, 0, untouched},
        {"two data bytes, one-byte buffer", 13, 1, 0, 2, {0x00}},
        {"five data bytes, eight-byte buffer",
         16,
         8,
         0,
         5,
         {0x00, 0x00, 0x03, 0x00, 0xA1, 0x00, 0x00, 0x00}},
        {"whole answer, four-byte buffer", 18, 4, 0, 7, {0x00, 0x00, 0x03, 0x00}},
    };
    int fd = openMP();
    for (const ShortCase &c : cases) {
        SCOPED_TRACE(c.label);
        bmc.cut_to = c.answer_len;
        Bytes data{0x04, 0x10, 0x00, 'V', 0x00};
        // The filler 0xEE differs from the data and from the zero fill, so both a write past
        // resp_size and an unexpected zeroing can be seen.
        Bytes resp(c.resp_size + 16, 0xEE); // 16 guard bytes after the caller's size
        uint16_t recv_len = 0xBEEF;
        uint8_t cc = 0x55;
        KcsRequest req{0x36, 0x02, data.data(), 5, resp.data(), c.resp_size, &recv_len, &cc};
        EXPECT_EQ(OsKcsExecCmd_TLNK(fd, req), c.result);
        EXPECT_EQ(recv_len, c.recv_len);
        // The code starts as 0x55, so reading 0x00 shows that it was taken from the answer. After
        // result 1 it is not checked here.
        if (c.result == 0) {
            EXPECT_EQ(cc, 0x00);
        }
        Bytes caller(resp.begin(), resp.begin() + c.resp_size);
        EXPECT_EQ(caller, Bytes(c.expected.begin(), c.expected.begin() + c.resp_size));
        EXPECT_EQ(std::count(resp.begin() + c.resp_size, resp.end(), 0xEE), 16);
    }
    closeMP(fd);
}

// The cut is silent: the call succeeds and reports 512 - 11 = 501 data bytes. The caller's buffer
// is larger, so its remaining 600 - 501 = 99 bytes must be zeroed, and the 16 guard bytes behind
// it must survive.
TEST_F(NvramTest, AnswerLongerThanThePacketBufferIsCutAtItsEnd)
{
    // A 600-byte answer: only the first 512 bytes reach the response buffer,
    // so 501 data bytes arrive.
    script_set_responder([](int, const Bytes &req) {
        Bytes out(600, 0);
        // Starting at 11 leaves the completion code at offset 10 zero, which means success. The
        // length field at offset 0 stays zero too, and the exchange is still accepted.
        for (size_t i = 11; i < out.size(); i++)
            out[i] = static_cast<uint8_t>(i);
        // The id, net function and command must fit the request or the answer would be refused
        // with result 1. An answer's net function is the request's plus one: 0xD8 >> 2 is 0x36,
        // and 0x37 << 2 is 0xDC.
        put_le16(out.data() + 2, get_le16(req.data() + 2));
        out[8] = static_cast<uint8_t>(((req[8] >> 2) + 1) << 2);
        out[9] = req[9];
        return std::vector<Bytes>{out};
    });
    int fd = openMP();
    Bytes data{0x04, 0x10, 0x00, 'V', 0x00};
    Bytes resp(600 + 16, 0xEE);
    uint16_t recv_len = 0;
    uint8_t cc = 0xFF;
    KcsRequest req{0x36, 0x02, data.data(), 5, resp.data(), 600, &recv_len, &cc};
    EXPECT_EQ(OsKcsExecCmd_TLNK(fd, req), 0);
    closeMP(fd);
    EXPECT_EQ(recv_len, 501);
    for (size_t i = 0; i < 501; i++)
        ASSERT_EQ(resp[i], static_cast<uint8_t>(i + 11)) << i;
    EXPECT_EQ(std::count(resp.begin() + 501, resp.begin() + 600, 0), 99);
    EXPECT_EQ(std::count(resp.begin() + 600, resp.end(), 0xEE), 16);
}

// The size is checked before anything is written. The plain exchange reports -1, while the get and
// set calls turn the refusal into 1. A name of KCS_MAX_REQUEST_DATA characters is already too
// long, because the command, the size and the closing zero need room beside it.
TEST_F(NvramTest, RequestThatDoesNotFitThePacketIsRefused)
{
    int fd = openMP();
    Bytes data(KCS_MAX_REQUEST_DATA + 1, 0x01);
    uint16_t recv_len = 0;
    uint8_t cc = 0;
    KcsRequest req{0x36,    0x02, data.data(), static_cast<uint16_t>(data.size()),
                   nullptr, 0,    &recv_len,   &cc};
    EXPECT_EQ(OsKcsExecCmd_TLNK(fd, req), -1);
    std::string long_name(KCS_MAX_REQUEST_DATA, 'N');
    uint8_t value = 0, status = 0;
    uint64_t len = 0;
    EXPECT_EQ(OsGetEV(fd, long_name.c_str(), &value, 1, &status, &len), 1);
    EXPECT_EQ(OsSetEV(fd, "RZHVM6", data.data(), static_cast<uint16_t>(data.size()), &status), 1);
    closeMP(fd);
    EXPECT_TRUE(script_writes().empty());
}

// An exchange can succeed while the BMC rejects the command. The exchange level hands the
// completion code over, and this level turns anything but 0x00 into a failure, so its callers need
// to look at one result.
TEST_F(NvramTest, CompletionCodeOtherThanOkFailsTheNvramCommand)
{
    bmc.completion = 0xC1;
    int fd = openMP();
    Bytes data{0x04, 0x01, 0x00, 'V', 0x00};
    Bytes resp(6, 0);
    EXPECT_EQ(OsExecuteOEMNVRAMAccessCommand(fd, data.data(), 5, resp.data(), 6), 1);
    bmc.completion = 0x00;
    EXPECT_EQ(OsExecuteOEMNVRAMAccessCommand(fd, data.data(), 5, resp.data(), 6), 0);
    closeMP(fd);
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, "utils: OsExecuteOEMNVRAMAccessCommand:  returns bRet [1]"), 1);
    EXPECT_EQ(log_count(texts, "utils: OsExecuteOEMNVRAMAccessCommand:  OsKcsExecCmd_TLNK "
                               "returned 0. ucCompletionCode[0] = CCODE_OK!"),
              1);
    EXPECT_EQ(log_count(texts, "utils: OsExecuteOEMNVRAMAccessCommand:  returns bRet [0]"), 1);
}

// Reading a missing setting has a side effect: the reader stores a zero and answers it. The set
// opens a channel of its own before the reader has closed its channel, so this path needs two free
// channels at once.
TEST_F(NvramTest, MissingRevModeIsCreatedWithZeroOnASecondChannel)
{
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(bmc.nvram["RZHVM6"], Bytes{0x00});
    ASSERT_EQ(bmc.kcs_requests.size(), 2u);
    EXPECT_EQ(request_data(1)[0], 0x05);
    // The get went on channel 4; the set, made while 4 is still held, on 3.
    std::vector<int> channels;
    for (const ScriptWrite &w : script_writes())
        channels.push_back(w.channel);
    EXPECT_EQ(channels, (std::vector<int>{4, 3}));
    EXPECT_EQ(script_open_count(), 0);
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, "utils: getRevModeConfig(): GetEV Success! EV Not Found. "
                               "Creating EV, disabled."),
              1);
    EXPECT_EQ(log_count(texts, "utils: setRevModeConfig(): SetEV Success!"), 1);

    // The next call answers from the stored value and creates nothing.
    EXPECT_EQ(getRevModeConfig(), 0);
    // Two requests came from the first call, the get and the creating set; the second call adds a
    // single get.
    EXPECT_EQ(bmc.kcs_requests.size(), 3u);
    EXPECT_EQ(log_count(log_texts(), "utils: getRevModeConfig(): GetEV Success! EV value is [0x0]"),
              1);
}

TEST_F(NvramTest, StoredRevModeIsAnswered)
{
    bmc.nvram["RZHVM6"] = {0xA5};
    EXPECT_EQ(getRevModeConfig(), 0xA5);
    EXPECT_EQ(
        log_count(log_texts(), "utils: getRevModeConfig(): GetEV Success! EV value is [0xa5]"), 1);
    EXPECT_EQ(script_open_count(), 0);
}

// A value that does not fit is not cut to size: the destination keeps its old byte and the length
// is 0, although result and status both say success. A caller of OsGetEV must therefore look at
// the length to know whether it received a value; getRevModeConfig() answers 0 here, not the
// stored 0x01.
TEST_F(NvramTest, StoredValueLongerThanTheDestinationIsWarnedAndNotReturned)
{
    bmc.nvram["RZHVM6"] = {0x01, 0x02};
    EXPECT_EQ(getRevModeConfig(), 0);
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, "utils: OsGetEV():  WARNING: RZHVM6 2 bytes, buffer is 1 bytes"), 1);
    EXPECT_EQ(log_count(texts, "EV value is [0x0]"), 1);

    int fd = openMP();
    uint8_t dest[1] = {0x77};
    uint8_t status = 0xFF;
    uint64_t len = 5;
    EXPECT_EQ(OsGetEV(fd, "RZHVM6", dest, 1, &status, &len), 0);
    closeMP(fd);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(dest[0], 0x77);
}

// Creation is tied to the "not found" status. With another status the variable may well exist, and
// storing a zero could overwrite it, so a single request goes out and nothing is stored.
TEST_F(NvramTest, OtherStatusAnswersZeroWithoutCreating)
{
    bmc.get_status = 0x01;
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(bmc.kcs_requests.size(), 1u);
    // empty() is used because looking a name up with [] would itself add an entry to the map.
    EXPECT_TRUE(bmc.nvram.empty());
    EXPECT_EQ(
        log_count(log_texts(), "utils: getRevModeConfig(): Get NUV EV Failed! return status [0x1]"),
        1);
}

// The two ways an exchange fails: no answer, or one too short to judge.
struct FailingBmcCase {
    const char *label;
    bool silent;
    size_t cut_to;
};

// Ten bytes are one short of the header with its completion code, so that exchange ends with
// result 1, as in the short answer cases above.
const FailingBmcCase FAILING_BMCS[] = {{"no answer", true, 0}, {"answers too short", false, 10}};

// A cut_to of 0 means the case asks for no cut, and the BMC's setting is then left alone. A cut
// therefore stays in force for later cases on the same BMC, so a new case without one must stand
// before those that set it.
void fail_as(FakeBmc &bmc, const FailingBmcCase &c)
{
    bmc.silent = c.silent;
    if (c.cut_to)
        bmc.cut_to = c.cut_to;
}

// The retry lines of `function` since the mark, and the three it must log.
std::vector<std::string> retries_logged(const std::string &function)
{
    std::vector<std::string> retries;
    for (const std::string &t : log_texts()) {
        // Comparing with 0 demands that the text begins with the prefix, so lines of other
        // functions are left out.
        if (t.find("utils: " + function + "(): retries [") == 0)
            retries.push_back(t);
    }
    return retries;
}

// The number in the log line is what remains after the failed attempt: three attempts count down
// 2, 1, 0.
std::vector<std::string> three_retries(const std::string &function)
{
    std::vector<std::string> lines;
    for (const char *left : {"2", "1", "0"})
        lines.push_back("utils: " + function + "(): retries [" + left + "]");
    return lines;
}

// Each attempt sends one request, as the second try inside the exchange is for failed transactions
// such as a failed write and does not add to the three here. The stored value is 0x01, so an
// answer of 0 can come only from the failure.
TEST_F(NvramTest, ThreeFailedReadsGiveThreeRetryMessagesThenZero)
{
    for (const FailingBmcCase &c : FAILING_BMCS) {
        SCOPED_TRACE(c.label);
        fail_as(bmc, c);
        bmc.nvram["RZHVM6"] = {0x01};
        // Writes add up over the cases, so the check uses the difference.
        size_t writes_before = script_writes().size();
        log_mark();
        EXPECT_EQ(getRevModeConfig(), 0);
        EXPECT_EQ(script_writes().size() - writes_before, 3u);
        EXPECT_EQ(retries_logged("getRevModeConfig"), three_retries("getRevModeConfig"));
        EXPECT_EQ(script_open_count(), 0);
    }
}

// An exchange that fails is no success: every set says so, and a read of
// the interval, tried three times, answers zero. Every channel is closed.
TEST_F(NvramTest, FailedExchangesFailEverySetAndReadZero)
{
    for (const FailingBmcCase &c : FAILING_BMCS) {
        SCOPED_TRACE(c.label);
        fail_as(bmc, c);
        bmc.nvram["RZHVMA"] = {0x05, 0, 0, 0};
        log_mark();
        EXPECT_EQ(setRevModeConfig(1), 1);
        EXPECT_EQ(setIntervalEV(10, 7), 1);
        EXPECT_EQ(getIntervalEV(10), 0);
        EXPECT_EQ(retries_logged("getIntervalEV"), three_retries("getIntervalEV"));
        EXPECT_EQ(script_open_count(), 0);
    }
}

// With all 16 offered channels held, opening fails and each function gives up at once: the getters
// answer 0, the setters 1. The message is logged once, so a failed open does not enter the
// three-attempt loop.
TEST_F(NvramTest, NoChannelMeansZeroOrFailureWithoutRequests)
{
    for (int n = 0; n <= 15; n++)
        script_hold(n);
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(setRevModeConfig(1), 1);
    EXPECT_EQ(getIntervalEV(10), 0);
    EXPECT_EQ(setIntervalEV(10, 5), 1);
    EXPECT_TRUE(script_writes().empty());
    EXPECT_EQ(log_count(log_texts(), "utils: getIntervalEV(): openMP returns kzo_fd [-1]."), 1);
}

// The read of the reverse-mode setting tells a failed read from the BMC's
// answer, where getRevModeConfig() answers 0 for both.
struct RevModeReadCase {
    const char *label;
    std::function<void(FakeBmc &)> bmc; // how the BMC behaves
    RevModeRead read;
    int value;
    uint8_t status;
};

// A failing case names itself by its label.
void PrintTo(const RevModeReadCase &c, std::ostream *os)
{
    *os << c.label;
}

class RevModeReadTest : public NvramTest, public ::testing::WithParamInterface<RevModeReadCase>
{
};

// The case is applied a second time before getRevModeConfig() because the first read can change
// the BMC: for a missing setting it stores a zero, and without clearing that again the second call
// would find a stored value.
TEST_P(RevModeReadTest, TellsAFailedReadFromAnAnswer)
{
    const RevModeReadCase &c = GetParam();
    c.bmc(bmc);
    RevModeSetting r = readRevModeConfig();
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(script_open_count(), 0);
    c.bmc(bmc);
    EXPECT_EQ(getRevModeConfig(), c.value) << "the same value, as ever";
}

// A missing setting counts as answered although its status is not 0, while a failed exchange and a
// lack of channels leave status at 0. Testing status alone would thus take a failure for a
// success.
INSTANTIATE_TEST_SUITE_P(
    Nvram, RevModeReadTest,
    ::testing::Values(RevModeReadCase{"stored", [](FakeBmc &b) { b.nvram["RZHVM6"] = {0x80}; },
                                      REV_MODE_ANSWERED, 0x80, 0},
                      RevModeReadCase{"stored zero", [](FakeBmc &b) { b.nvram["RZHVM6"] = {0x00}; },
                                      REV_MODE_ANSWERED, 0, 0},
                      RevModeReadCase{"missing: an answer, created as zero",
                                      [](FakeBmc &b) { b.nvram.clear(); }, REV_MODE_ANSWERED, 0,
                                      NVRAM_STATUS_NOT_FOUND},
                      RevModeReadCase{"longer than one byte: an answer of zero",
                                      [](FakeBmc &b) {
                                          b.nvram["RZHVM6"] = {0x01, 0x02};
                                      },
                                      REV_MODE_ANSWERED, 0, 0},
                      RevModeReadCase{"an error status", [](FakeBmc &b) { b.get_status = 0x01; },
                                      REV_MODE_BMC_STATUS, 0, 0x01},
                      RevModeReadCase{"no answer", [](FakeBmc &b) { b.silent = true; },
                                      REV_MODE_EXCHANGE_FAILED, 0, 0},
                      RevModeReadCase{"answers too short", [](FakeBmc &b) { b.cut_to = 10; },
                                      REV_MODE_EXCHANGE_FAILED, 0, 0},
                      RevModeReadCase{"every channel held",
                                      [](FakeBmc &) {
                                          for (int n = 0; n <= 15; n++)
                                              script_hold(n);
                                      },
                                      REV_MODE_NO_CHANNEL, 0, 0}),
    LabelName());

// The refusal arrives as a status byte in an otherwise good exchange, and the setter must turn it
// into 1. The variable still holds the 0x01 of the first call, so the refused 0 was not stored.
TEST_F(NvramTest, SetRevModeReportsTheStatus)
{
    EXPECT_EQ(setRevModeConfig(1), 0);
    EXPECT_EQ(bmc.nvram["RZHVM6"], Bytes{0x01});
    bmc.set_status = 0x21;
    EXPECT_EQ(setRevModeConfig(0), 1);
    EXPECT_EQ(bmc.nvram["RZHVM6"], Bytes{0x01});
    EXPECT_EQ(log_count(log_texts(), "utils: setRevModeConfig(): setEV Failed with error [0x21]!"),
              1);
    EXPECT_EQ(script_open_count(), 0);
}

// The variable is four bytes wide, so the upper part of a larger interval is dropped without an
// error: 0x123456789 is stored as 89 67 45 23 and read back as 0x23456789.
TEST_F(NvramTest, IntervalIsStoredLittleEndianUnderTheSelectorsName)
{
    const struct {
        int selector;
        const char *name;
    } cases[] = {{10, "RZHVMA"}, {9, "RZHVM9"}, {8, "RZHVM8"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setIntervalEV(c.selector, 0x123456789ull), 0);
        EXPECT_EQ(bmc.nvram[c.name], (Bytes{0x89, 0x67, 0x45, 0x23}));
        EXPECT_EQ(getIntervalEV(c.selector), 0x23456789);
    }
    // The largest stored value must come back as 4294967295. A signed 32-bit step on the way would
    // turn it into -1.
    bmc.nvram["RZHVMA"] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(getIntervalEV(10), 4294967295ll);
    EXPECT_EQ(log_count(log_texts(), "utils: getIntervalEV(): return interval [4294967295]"), 1);
    EXPECT_EQ(script_open_count(), 0);
}

// A selector outside 8, 9 and 10 is not reported as an error: the setter returns 0 and logs
// success, and the getter answers 0. Both still open and close a channel, hence the two closes
// without a write.
TEST_F(NvramTest, UnknownSelectorSendsNothing)
{
    EXPECT_EQ(setIntervalEV(7, 1234), 0);
    EXPECT_EQ(getIntervalEV(7), 0);
    EXPECT_TRUE(script_writes().empty());
    EXPECT_EQ(script_close_count(), 2);
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, "utils: setIntervalEV(): Set PeriodicTrapInterval EV Success!"), 1);
    EXPECT_EQ(log_count(texts, "utils: getIntervalEV(): GetEV Success! EV value is [0x0]"), 1);
    EXPECT_EQ(log_count(texts, "utils: getIntervalEV(): return interval [0]"), 1);
}

// The zero is created at the interval's full width of four bytes, not as the single byte used for
// the reverse mode.
TEST_F(NvramTest, MissingIntervalIsCreatedWithZero)
{
    EXPECT_EQ(getIntervalEV(9), 0);
    EXPECT_EQ(bmc.nvram["RZHVM9"], (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(log_count(log_texts(), "utils: getIntervalEV(): GetEV Success! EV Not Found. "
                                     "Creating EV, disabled."),
              1);
    EXPECT_EQ(script_open_count(), 0);
}

// The four expected lines follow the calls in order. The set prints the first. The get finds
// nothing and tries to create the variable; that inner set prints the second and the get adds the
// third. With get_status changed, the last get prints the fourth and attempts no creation.
TEST_F(NvramTest, IntervalFailuresArePrintedOnStandardOutput)
{
    bmc.set_status = 0x02;
    testing::internal::CaptureStdout();
    EXPECT_EQ(setIntervalEV(10, 1), 1);
    EXPECT_EQ(getIntervalEV(10), 0); // missing, and its creation fails
    bmc.get_status = 0x03;
    EXPECT_EQ(getIntervalEV(10), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Set Periodic Trap Interval Failed with error [0x2]!\n"
                   "Set Periodic Trap Interval Failed with error [0x2]!\n"
                   "Create and Set Interval EV Failed!\n"
                   " Get Periodic Trap Interval Failed! return status [0x3]\n");
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, "utils: getIntervalEV(): Create and Set Interval EV Failed!."), 1);
    EXPECT_EQ(log_count(texts, "utils: getIntervalEV(): Get Periodic Trap Interval Failed! return "
                               "status [0x3]"),
              1);
    // Both attempts to store were refused, so no variable may exist afterwards.
    EXPECT_TRUE(bmc.nvram.empty());
}

} // namespace
