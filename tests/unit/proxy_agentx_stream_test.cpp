// Reassembly of AgentX PDUs from a byte stream.
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "proxy/agentx_stream.h"
#include "proxy/packet.h"
#include "tests/support/agentx_pdu.h"

namespace
{

// A PDU with `payload` bytes of payload in the byte order `flags` names,
// its packetID set to `id` and its payload filled from `id`, so that every
// PDU of a test is told apart by its bytes.
Bytes make_pdu(uint32_t payload, uint32_t id, uint8_t flags = 0)
{
    Bytes body(payload);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<uint8_t>(id * 31 + AGENTX_HDR_SIZE + i);
    return agentx_pdu_ids(AGENTX_NOTIFY_PDU, 0x51, 0, id, body, flags);
}

// Only the header of a PDU announcing `payload` bytes; the caller adds the body.
Bytes make_header(uint32_t payload, uint8_t flags = 0)
{
    return agentx_pdu_header(AGENTX_NOTIFY_PDU, 0, 0, 0, payload, flags);
}

// What came out of a stream: the PDUs and the announced lengths of the
// oversized ones, in order.
struct Output {
    std::vector<Bytes> pdus;
    std::vector<uint64_t> oversized;
};

class AgentxStreamTest : public ::testing::Test
{
  protected:
    void SetUp() override { agentx_stream_init(&stream); }

    // Takes out everything complete.
    void drain()
    {
        const uint8_t *pdu = nullptr;
        uint64_t len = 0;
        for (;;) {
            int r = agentx_stream_next(&stream, &pdu, &len);
            if (r == AGENTX_STREAM_NEED_MORE)
                return;
            if (r == AGENTX_STREAM_PDU)
                out.pdus.emplace_back(pdu, pdu + len);
            else
                out.oversized.push_back(len);
        }
    }

    // Feeds `data` whole, draining whenever the window is full, then drains.
    void feed(const Bytes &data)
    {
        size_t done = 0;
        while (done < data.size()) {
            size_t took = agentx_stream_feed(&stream, data.data() + done, data.size() - done);
            done += took;
            drain();
            ASSERT_TRUE(took > 0 || done == data.size()) << "no room after draining";
        }
        drain();
    }

    // Feeds `data` in pieces of `chunk` bytes.
    void feed_chunked(const Bytes &data, size_t chunk)
    {
        for (size_t at = 0; at < data.size(); at += chunk) {
            size_t n = std::min(chunk, data.size() - at);
            feed(Bytes(data.begin() + at, data.begin() + at + n));
        }
    }

    AgentxStream stream;
    Output out;
};

TEST_F(AgentxStreamTest, PduSplitOverThreeFeeds)
{
    Bytes pdu = make_pdu(80, 1);
    feed(Bytes(pdu.begin(), pdu.begin() + 7)); // not even a whole header
    EXPECT_TRUE(out.pdus.empty());
    feed(Bytes(pdu.begin() + 7, pdu.begin() + 57));
    EXPECT_TRUE(out.pdus.empty());
    EXPECT_EQ(agentx_stream_pending(&stream), 57u);
    feed(Bytes(pdu.begin() + 57, pdu.end()));
    ASSERT_EQ(out.pdus.size(), 1u);
    EXPECT_EQ(out.pdus[0], pdu);
    EXPECT_EQ(agentx_stream_pending(&stream), 0u);
    drain();
    EXPECT_EQ(out.pdus.size(), 1u);
}

TEST_F(AgentxStreamTest, TwoPdusInOneFeedComeOutInOrder)
{
    Bytes a = make_pdu(4, 1), b = make_pdu(0, 2);
    feed(cat({a, b}));
    ASSERT_EQ(out.pdus.size(), 2u);
    EXPECT_EQ(out.pdus[0], a);
    EXPECT_EQ(out.pdus[1], b);
}

TEST_F(AgentxStreamTest, PduAndStartOfTheNextInOneFeed)
{
    Bytes a = make_pdu(30, 1), b = make_pdu(30, 2);
    Bytes all = cat({a, b});
    feed(Bytes(all.begin(), all.begin() + 60));
    ASSERT_EQ(out.pdus.size(), 1u);
    EXPECT_EQ(out.pdus[0], a);
    feed(Bytes(all.begin() + 60, all.end()));
    ASSERT_EQ(out.pdus.size(), 2u);
    EXPECT_EQ(out.pdus[1], b);
}

TEST_F(AgentxStreamTest, OversizedPduIsSkippedWholeAndTheNextOneComesOut)
{
    // 20 + 4061 = 4081 bytes: one more than a packet carries.
    Bytes big = cat({make_header(4061), Bytes(4061, 0x5a)});
    Bytes good = make_pdu(8, 3);
    Bytes all = cat({make_pdu(0, 1), big, good});
    feed(all);
    ASSERT_EQ(out.oversized.size(), 1u);
    EXPECT_EQ(out.oversized[0], 4081u);
    ASSERT_EQ(out.pdus.size(), 2u);
    EXPECT_EQ(out.pdus[0], make_pdu(0, 1));
    EXPECT_EQ(out.pdus[1], good);
}

TEST_F(AgentxStreamTest, OversizedPduArrivingInPiecesIsReportedOnce)
{
    // Far larger than the window, announced big-endian; its tail shares a
    // feed with the good PDU behind it.
    const uint32_t payload = 20000;
    Bytes big = cat({make_header(payload, AGENTX_NETWORK_BYTE_ORDER), Bytes(payload, 0x33)});
    Bytes good = make_pdu(12, 9, AGENTX_NETWORK_BYTE_ORDER);
    Bytes all = cat({big, good});
    feed_chunked(all, 1000);
    EXPECT_EQ(out.oversized, std::vector<uint64_t>{20020});
    ASSERT_EQ(out.pdus.size(), 1u);
    EXPECT_EQ(out.pdus[0], good);
}

TEST_F(AgentxStreamTest, LargestPduPassesAndOneByteMoreIsSkipped)
{
    Bytes largest = make_pdu(4060, 1);
    ASSERT_EQ(largest.size(), AGENTX_MAX_PDU);
    Bytes too_big = cat({make_header(4061), Bytes(4061, 0)});
    feed(cat({largest, too_big, largest}));
    EXPECT_EQ(out.oversized, std::vector<uint64_t>{4081});
    ASSERT_EQ(out.pdus.size(), 2u);
    EXPECT_EQ(out.pdus[0], largest);
    EXPECT_EQ(out.pdus[1], largest);
}

TEST_F(AgentxStreamTest, BigEndianPdusUseTheirOwnLength)
{
    Bytes a = make_pdu(260, 1, AGENTX_NETWORK_BYTE_ORDER);
    Bytes b = make_pdu(4, 2, AGENTX_NETWORK_BYTE_ORDER);
    Bytes c = make_pdu(4, 3);
    feed(cat({a, b, c}));
    ASSERT_EQ(out.pdus.size(), 3u);
    EXPECT_EQ(out.pdus[0], a);
    EXPECT_EQ(out.pdus[1], b);
    EXPECT_EQ(out.pdus[2], c);
}

TEST_F(AgentxStreamTest, FullWindowTakesOnlyWhatFits)
{
    Bytes a = make_pdu(4060, 1), b = make_pdu(4060, 2);
    Bytes all = cat({a, b});
    size_t took = agentx_stream_feed(&stream, all.data(), all.size());
    EXPECT_EQ(took, AGENTX_STREAM_WINDOW);
    drain();
    ASSERT_EQ(out.pdus.size(), 1u);
    feed(Bytes(all.begin() + took, all.end()));
    ASSERT_EQ(out.pdus.size(), 2u);
    EXPECT_EQ(out.pdus[1], b);
}

// A mixed stream under every way of cutting it: each PDU comes out once, in
// order, byte for byte, and the oversized one never does.
TEST_F(AgentxStreamTest, AnyChunkingGivesTheSamePdus)
{
    std::vector<Bytes> expected = {make_pdu(0, 1), make_pdu(4, 2, AGENTX_NETWORK_BYTE_ORDER),
                                   make_pdu(4060, 3), make_pdu(123, 4)};
    Bytes big = cat({make_header(5000), Bytes(5000, 0xee)});
    Bytes all = cat({expected[0], expected[1], big, expected[2], expected[3]});
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{19}, size_t{20}, size_t{21}, size_t{4080},
                         size_t{4096}, all.size()}) {
        SCOPED_TRACE(chunk);
        agentx_stream_init(&stream);
        out = Output{};
        feed_chunked(all, chunk);
        EXPECT_EQ(out.pdus, expected);
        EXPECT_EQ(out.oversized, std::vector<uint64_t>{5020});
        EXPECT_EQ(agentx_stream_pending(&stream), 0u);
    }
}

} // namespace
