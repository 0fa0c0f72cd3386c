// getResponse: the write phase with its busy retries, then the read phase.
#include "tests/support/script_driver.h"
#include "tests/unit/utils_test_log.h"
#include "utils/kzo_channel.h"
#include "utils/kzo_request.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace
{

// Runs getResponse() on a scripted channel and checks the bytes it writes, the number of writes
// and reads, the caller's buffers and the log. The fixture offers channel 4 and opens it as fd.
// Each test queues its write failures or read packets before the call, because the driver plays
// them back during it. The script and the log are shared between tests, so SetUp() clears the one
// and marks the other.
class RequestTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        script_reset();
        script_offer(4);
        debug_everything();
        fd = openMP();
        ASSERT_GE(fd, 0);
        // Marked after openMP(), so that what opening the channel logs stays out of the exact
        // lists the tests compare.
        log_mark();
    }
    void TearDown() override
    {
        closeMP(fd);
        script_reset();
    }

    int status_query(std::vector<uint8_t> &response, int *received)
    {
        // The eight zero bytes are room for the header, which getResponse() fills in place.
        // Nothing follows them, so a status query is a header alone.
        std::vector<uint8_t> request(8, 0);
        return getResponse(fd, KZO_CMD_STATUS, request.data(), 8, response.data(),
                           static_cast<int>(response.size()), received);
    }

    int fd = -1;
    const std::vector<uint8_t> answer = std::vector<uint8_t>(100, 0x42);
};

TEST_F(RequestTest, ImmediateAnswerIsOneWriteAndOneRead)
{
    script_read_packet(4, answer);
    std::vector<uint8_t> response(100, 0);
    // A value no read can give: if it is still -7 after the call, getResponse() did not store a
    // count.
    int received = -7;
    EXPECT_EQ(status_query(response, &received), 0);
    EXPECT_EQ(received, 100);
    EXPECT_EQ(response, answer);
    ASSERT_EQ(script_writes().size(), 1u);
    // The first two bytes are the request length, low byte first (8 here), and the fifth is the
    // command, logged elsewhere as 0x2.
    const std::vector<uint8_t> header{0x08, 0x00, 0xAD, 0xDE, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(script_writes()[0].data, header);
    EXPECT_EQ(script_read_count(), 1);
    EXPECT_EQ(log_texts(), (std::vector<std::string>{
                               "utils: getResponse() write to kzo retry [10]...",
                               "utils: getResponse() read from kzo...",
                               "readMPr() read from kzo retry [10]...",
                           }));
}

TEST_F(RequestTest, BusyWritesAreRetriedThenTheAnswerIsRead)
{
    // Three refusals and one success make four writes. The retry number logged before each counts
    // down from 10, hence 10, 9, 8 and 7 below.
    script_write_fails(4, EBUSY, 3);
    script_read_packet(4, answer);
    std::vector<uint8_t> response(100, 0);
    int received = 0;
    EXPECT_EQ(status_query(response, &received), 0);
    EXPECT_EQ(received, 100);
    EXPECT_EQ(script_writes().size(), 4u);
    EXPECT_EQ(script_read_count(), 1);
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, "kzo write failed, cmd [0x2] errno [0x10] [" +
                                   std::string(strerror(EBUSY)) + "]. Retrying..."),
              3);
    for (int n = 10; n >= 7; n--) {
        EXPECT_EQ(log_count(texts, "utils: getResponse() write to kzo retry [" + std::to_string(n) +
                                       "]..."),
                  1);
    }
    // The read comes after the last busy retry.
    size_t last_retry = 0;
    // Stays 0 if the read line is missing, and the comparison below then fails as it should, since
    // last_retry is at least 0.
    size_t read = 0;
    for (size_t i = 0; i < texts.size(); i++) {
        if (texts[i].rfind("kzo write failed", 0) == 0)
            last_retry = i;
        if (texts[i] == "utils: getResponse() read from kzo...")
            read = i;
    }
    EXPECT_GT(read, last_retry);
}

TEST_F(RequestTest, OtherWriteErrorFailsAtOnceWithoutReading)
{
    script_write_fails(4, EBADF);
    // An answer is ready on purpose: a read count of 0 then means that the read phase was skipped,
    // not that it found nothing.
    script_read_packet(4, answer);
    std::vector<uint8_t> response(100, 0x77);
    int received = -7;
    EXPECT_EQ(status_query(response, &received), -1);
    EXPECT_EQ(received, -7);
    EXPECT_EQ(script_writes().size(), 1u);
    EXPECT_EQ(script_read_count(), 0);
    // The 0x77 fill shows that a failed write leaves the response buffer as the caller had it.
    EXPECT_EQ(std::count(response.begin(), response.end(), 0x77), 100);
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(log_count(texts, "kzo write failed, cmd [0x2] errno [0x9] [" +
                                   std::string(strerror(EBADF)) + "]"),
              1);
    EXPECT_EQ(log_count(texts, "Retrying"), 0);
}

TEST_F(RequestTest, TenBusyWritesStillReadTheAnswer)
{
    // Ten refusals use up every write try. That is not an error in itself: the read phase still
    // runs, and its result decides the return value.
    script_write_fails(4, EBUSY, 10);
    script_read_packet(4, answer);
    std::vector<uint8_t> response(100, 0);
    int received = 0;
    EXPECT_EQ(status_query(response, &received), 0);
    EXPECT_EQ(received, 100);
    EXPECT_EQ(script_writes().size(), 10u);
    EXPECT_EQ(log_count(log_texts(), "]. Retrying..."), 10);
}

TEST_F(RequestTest, ReadPhaseFailureIsMinusOneWithItsMessage)
{
    // Ten failures are queued so that a repeated read, if one is made, fails as well.
    script_read_fails(4, EIO, 10);
    std::vector<uint8_t> response(100, 0);
    int received = -7;
    EXPECT_EQ(status_query(response, &received), -1);
    EXPECT_EQ(received, -7);
    EXPECT_EQ(log_count(log_texts(), "vrkzo ioctl Read failed, cmd [0x2]"), 1);
}

TEST_F(RequestTest, NothingReadIsSuccessWithZeroReceived)
{
    std::vector<uint8_t> response(100, 0x77);
    int received = -7;
    EXPECT_EQ(status_query(response, &received), 0);
    // Success does not mean that an answer came. Ten empty reads return 0 with a count of 0 and a
    // zeroed buffer, so a caller has to look at the count.
    EXPECT_EQ(received, 0);
    EXPECT_EQ(std::count(response.begin(), response.end(), 0), 100);
    EXPECT_EQ(script_read_count(), 10);
}

TEST_F(RequestTest, RawCommandIsSentAsBuilt)
{
    std::vector<uint8_t> request{0x0C, 0x00, 0x05, 0x00, 0x00, 0x00,
                                 0x01, 0x00, 0xD8, 0x02, 0x33, 0x44};
    // Copied beforehand, because the answer overwrites the request. The buffer may be cleared for
    // the answer only after the write, or the bytes sent would not match this copy.
    const std::vector<uint8_t> sent = request;
    script_read_packet(4, {1, 2, 3});
    // The request buffer doubles as the response buffer.
    EXPECT_EQ(getResponse(fd, KZO_CMD_RAW, request.data(), 12, request.data(), 12, nullptr), 0);
    ASSERT_EQ(script_writes().size(), 1u);
    EXPECT_EQ(script_writes()[0].data, sent);
    EXPECT_EQ(request, (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(RequestTest, HeaderIsBuiltInPlaceAndTheBodyKept)
{
    // The 0xFF bytes show that all eight header bytes are overwritten, while 0x61 and 0x62 behind
    // them must go out unchanged. The length covers both parts: 8 + 2 = 10, or 0x0A.
    std::vector<uint8_t> request{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x61, 0x62};
    script_read_packet(4, answer);
    std::vector<uint8_t> response(512, 0);
    EXPECT_EQ(getResponse(fd, KZO_CMD_IPV6, request.data(), 10, response.data(), 512, nullptr), 0);
    ASSERT_EQ(script_writes().size(), 1u);
    EXPECT_EQ(script_writes()[0].data,
              (std::vector<uint8_t>{0x0A, 0x00, 0xAD, 0xDE, 0x20, 0x01, 0x00, 0x00, 0x61, 0x62}));
}

TEST_F(RequestTest, RequestTooShortForTheHeaderIsRefused)
{
    uint8_t request[4] = {0, 0, 0, 0};
    uint8_t response[8];
    EXPECT_EQ(getResponse(fd, KZO_CMD_STATUS, request, 4, response, 8, nullptr), -1);
    EXPECT_EQ(script_writes().size(), 0u);
    // A header begun before the length check would have put the length, 4, here.
    EXPECT_EQ(request[0], 0);
}

} // namespace
