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

// What came out of a stream: the PDUs and the impossible lengths
// announced, in order.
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

    static bool take(const uint8_t *pdu, size_t len, void *ctx)
    {
        static_cast<Output *>(ctx)->pdus.emplace_back(pdu, pdu + len);
        return true;
    }

    // `data` as one receive: every whole PDU comes out; an impossible length
    // drops the rest.
    void feed(const Bytes &data)
    {
        uint64_t announced = 0;
        if (agentx_stream_receive(&stream, data.data(), data.size(), take, &out, &announced) ==
            AGENTX_RECEIVE_OVERSIZED)
            out.oversized.push_back(announced);
    }

    // Feeds `data` as receives of `chunk` bytes.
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

// A header that announces more than a packet carries cannot be framed past:
// what follows it in the same receive is dropped, and the next receive is
// framed afresh.
TEST_F(AgentxStreamTest, ImpossibleLengthDropsTheRestOfItsReceive)
{
    // 20 + 4061 = 4081 bytes: one more than a packet carries.
    Bytes good = make_pdu(8, 3);
    feed(cat({make_pdu(0, 1), make_header(4061), Bytes(100, 0x5a), make_pdu(8, 2)}));
    EXPECT_EQ(out.oversized, std::vector<uint64_t>{4081});
    EXPECT_EQ(out.pdus, std::vector<Bytes>{make_pdu(0, 1)});
    EXPECT_EQ(agentx_stream_pending(&stream), 0u) << "nothing of that receive is kept";
    feed(good);
    EXPECT_EQ(out.pdus, (std::vector<Bytes>{make_pdu(0, 1), good}));
    EXPECT_EQ(out.oversized.size(), 1u);
}

// The receive in which an impossible header becomes whole is the one that
// is cut: a PDU it completes still comes out.
TEST_F(AgentxStreamTest, PduCompletedBeforeAnImpossibleHeaderComesOut)
{
    Bytes a = make_pdu(100, 1);
    Bytes good = make_pdu(12, 9, AGENTX_NETWORK_BYTE_ORDER);
    Bytes bad = make_header(20000, AGENTX_NETWORK_BYTE_ORDER);
    feed(Bytes(a.begin(), a.begin() + 60));
    feed(cat({Bytes(a.begin() + 60, a.end()), Bytes(bad.begin(), bad.begin() + 10)}));
    EXPECT_EQ(out.pdus, std::vector<Bytes>{a});
    EXPECT_TRUE(out.oversized.empty()) << "a cut header is waited for";
    feed(cat({Bytes(bad.begin() + 10, bad.end()), good}));
    EXPECT_EQ(out.oversized, std::vector<uint64_t>{20020});
    feed(good);
    EXPECT_EQ(out.pdus, (std::vector<Bytes>{a, good}));
}

TEST_F(AgentxStreamTest, LargestPduPassesAndOneByteMoreIsImpossible)
{
    Bytes largest = make_pdu(4060, 1);
    ASSERT_EQ(largest.size(), AGENTX_MAX_PDU);
    feed(cat({largest, make_header(4061)}));
    feed(largest);
    EXPECT_EQ(out.oversized, std::vector<uint64_t>{4081});
    ASSERT_EQ(out.pdus.size(), 2u);
    EXPECT_EQ(out.pdus[0], largest);
    EXPECT_EQ(out.pdus[1], largest);
}

// The byte order of each PDU is told by its length: the host's agent sets
// the network-byte-order flag and writes little-endian fields; RFC 2741
// peers write big-endian fields under the flag.
Bytes pdu_in_form(uint32_t payload, uint32_t id, bool flag, bool big_endian)
{
    Bytes p = make_pdu(payload, id, big_endian ? AGENTX_NETWORK_BYTE_ORDER : 0);
    p[2] = flag ? AGENTX_NETWORK_BYTE_ORDER : 0;
    return p;
}

TEST_F(AgentxStreamTest, EveryByteOrderFormIsFramedByItsOwnLength)
{
    std::vector<Bytes> forms = {pdu_in_form(260, 1, true, false), pdu_in_form(260, 2, true, true),
                                pdu_in_form(4, 3, false, false), pdu_in_form(4, 4, false, true),
                                pdu_in_form(4060, 5, true, false)};
    for (const Bytes &f : forms)
        feed(f);
    EXPECT_EQ(out.pdus, forms);
    EXPECT_TRUE(out.oversized.empty());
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

// A mixed stream under every way of cutting it into receives: each PDU
// comes out once, in order, byte for byte.
TEST_F(AgentxStreamTest, AnyChunkingGivesTheSamePdus)
{
    std::vector<Bytes> expected = {make_pdu(0, 1), make_pdu(4, 2, AGENTX_NETWORK_BYTE_ORDER),
                                   pdu_in_form(36, 3, true, false), make_pdu(4060, 4),
                                   make_pdu(123, 5)};
    Bytes all = cat({expected[0], expected[1], expected[2], expected[3], expected[4]});
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{19}, size_t{20}, size_t{21}, size_t{4080},
                         size_t{4096}, all.size()}) {
        SCOPED_TRACE(chunk);
        agentx_stream_init(&stream);
        out = Output{};
        feed_chunked(all, chunk);
        EXPECT_EQ(out.pdus, expected);
        EXPECT_TRUE(out.oversized.empty());
        EXPECT_EQ(agentx_stream_pending(&stream), 0u);
    }
}

} // namespace
