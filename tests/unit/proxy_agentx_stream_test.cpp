// Reassembly of AgentX PDUs from a connection's byte stream: whole PDUs
// out, in order, and nothing else; long PDUs passed over exactly; a header
// out of step, an impossible length or a first flag-set PDU that does not
// read in its order ends the stream, and nothing after it comes out.
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

#include "proxy/agentx_stream.h"
#include "proxy/packet.h"
#include "tests/support/agentx_pdu.h"
#include "tests/support/named_cases.h"

namespace
{

constexpr uint8_t BE = AGENTX_NETWORK_BYTE_ORDER;

// A GetNext-PDU (whose payload the framing does not read) with `payload`
// bytes of payload in the byte order `flags` names, its packetID set to
// `id` and its payload filled from `id`, so that every PDU of a test is told
// apart by its bytes.
constexpr uint8_t GETNEXT_PDU = 6;

Bytes make_pdu(uint32_t payload, uint32_t id, uint8_t flags = 0)
{
    Bytes body(payload);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<uint8_t>(id * 31 + AGENTX_HDR_SIZE + i);
    return agentx_pdu_ids(GETNEXT_PDU, 0x51, 0, id, body, flags);
}

// Only the header of a PDU announcing `payload` bytes; the caller adds the body.
Bytes make_header(uint32_t payload, uint8_t flags = 0)
{
    return agentx_pdu_header(AGENTX_NOTIFY_PDU, 0, 0, 0, payload, flags);
}

// One event the stream reported: what, the header's first two bytes, and
// the PDU length it announced.
struct Event {
    int event;
    uint8_t version;
    uint8_t type;
    uint64_t len;
    bool operator==(const Event &o) const
    {
        return event == o.event && version == o.version && type == o.type && len == o.len;
    }
};

std::ostream &operator<<(std::ostream &os, const Event &e)
{
    return os << "{event " << e.event << ", version " << int{e.version} << ", type " << int{e.type}
              << ", len " << e.len << "}";
}

Event passed_over(uint64_t len, uint8_t type = AGENTX_NOTIFY_PDU)
{
    return {AGENTX_STREAM_PASSED_OVER, 1, type, len};
}
Event oversized(uint64_t len)
{
    return {AGENTX_STREAM_OVERSIZED, 1, AGENTX_NOTIFY_PDU, len};
}

// What came out of a stream: the PDUs with their byte orders, and the
// events, in order.
struct Output {
    std::vector<Bytes> pdus;
    std::vector<uint8_t> orders;
    std::vector<Event> events;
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
        uint8_t order = 0;
        for (;;) {
            int r = agentx_stream_next(&stream, &pdu, &len, &order);
            if (r == AGENTX_STREAM_NEED_MORE)
                return;
            if (r == AGENTX_STREAM_PDU)
                out.pdus.emplace_back(pdu, pdu + len);
            else
                out.events.push_back({r, pdu[0], pdu[1], len});
        }
    }

    static bool take(const uint8_t *pdu, size_t len, uint8_t order, void *ctx)
    {
        static_cast<Output *>(ctx)->pdus.emplace_back(pdu, pdu + len);
        static_cast<Output *>(ctx)->orders.push_back(order);
        return true;
    }
    static void told(int event, const uint8_t *header, uint64_t len, uint8_t, void *ctx)
    {
        static_cast<Output *>(ctx)->events.push_back({event, header[0], header[1], len});
    }

    // `data` as one receive; returns agentx_stream_receive()'s result.
    int feed(const Bytes &data)
    {
        return agentx_stream_receive(&stream, data.data(), data.size(),
                                     AgentxStreamUser{take, told, &out});
    }

    // Feeds `data` as receives of `chunk` bytes.
    void feed_chunked(const Bytes &data, size_t chunk)
    {
        for (size_t at = 0; at < data.size(); at += chunk) {
            size_t n = std::min(chunk, data.size() - at);
            feed(Bytes(data.begin() + static_cast<long>(at),
                       data.begin() + static_cast<long>(at + n)));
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
    EXPECT_EQ(feed(cat({a, b})), AGENTX_RECEIVE_TAKEN);
    ASSERT_EQ(out.pdus.size(), 2u);
    EXPECT_EQ(out.pdus[0], a);
    EXPECT_EQ(out.pdus[1], b);
}

TEST_F(AgentxStreamTest, PduAndStartOfTheNextInOneFeed)
{
    Bytes a = make_pdu(32, 1), b = make_pdu(32, 2);
    Bytes all = cat({a, b});
    feed(Bytes(all.begin(), all.begin() + 60));
    ASSERT_EQ(out.pdus.size(), 1u);
    EXPECT_EQ(out.pdus[0], a);
    feed(Bytes(all.begin() + 60, all.end()));
    ASSERT_EQ(out.pdus.size(), 2u);
    EXPECT_EQ(out.pdus[1], b);
}

TEST_F(AgentxStreamTest, HandlerThatStopsEndsTheReceive)
{
    Bytes a = make_pdu(4, 1), b = make_pdu(8, 2);
    auto first_only = [](const uint8_t *, size_t, uint8_t, void *ctx) {
        ++*static_cast<int *>(ctx);
        return false;
    };
    int calls = 0;
    Bytes all = cat({a, b});
    EXPECT_EQ(agentx_stream_receive(&stream, all.data(), all.size(),
                                    AgentxStreamUser{first_only, told, &calls}),
              AGENTX_RECEIVE_STOPPED);
    EXPECT_EQ(calls, 1);
}

// Headers that no PDU has: each ends the stream with one report. The PDUs
// before it in the same receive come out; nothing held with it, nothing
// behind it, nothing of any later receive.
struct StepCase {
    const char *label;
    uint8_t version;
    uint8_t type;
    uint32_t payload; // payload_length announced (and the bytes behind it)
    uint8_t flags;
};

class AgentxOutOfStep : public AgentxStreamTest, public ::testing::WithParamInterface<StepCase>
{
};

TEST_P(AgentxOutOfStep, HeaderEndsTheStream)
{
    const StepCase &c = GetParam();
    Bytes bad = agentx_pdu_ids(c.type, 0, 0, 0, Bytes(c.payload, 0), c.flags);
    bad[0] = c.version;
    Bytes a = make_pdu(8, 1), b = make_pdu(16, 2), lost = make_pdu(4, 3), next = make_pdu(12, 4);
    Bytes cut = cat({a, b, bad});
    // The bad header is whole only in the second receive, behind b.
    long split = static_cast<long>(a.size()) + 7;
    EXPECT_EQ(feed(Bytes(cut.begin(), cut.begin() + split)), AGENTX_RECEIVE_TAKEN);
    EXPECT_EQ(feed(cat({Bytes(cut.begin() + split, cut.end()), lost})), AGENTX_RECEIVE_ENDED);
    EXPECT_EQ(agentx_stream_pending(&stream), 0u) << "nothing of that receive is kept";
    EXPECT_EQ(feed(next), AGENTX_RECEIVE_ENDED) << "the stream stays ended";
    EXPECT_EQ(feed(make_pdu(0, 5)), AGENTX_RECEIVE_ENDED);
    EXPECT_EQ(out.pdus, (std::vector<Bytes>{a, b})) << "what came before is handed on, no more";
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0],
              (Event{AGENTX_STREAM_OUT_OF_STEP, c.version, c.type, 20ull + c.payload}));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AgentxOutOfStep,
    ::testing::Values(StepCase{"version 0", 0, AGENTX_NOTIFY_PDU, 8, 0},
                      StepCase{"version 2", 2, AGENTX_NOTIFY_PDU, 8, BE},
                      StepCase{"type 0", 1, 0, 8, 0}, StepCase{"type 19", 1, 19, 8, BE},
                      StepCase{"type 99", 1, 99, 100, 0},
                      StepCase{"length 30", 1, AGENTX_NOTIFY_PDU, 30, 0},
                      StepCase{"length 4061", 1, AGENTX_NOTIFY_PDU, 4061, 0},
                      StepCase{"length 5001, too long and out of step", 1, 3, 5001, BE}),
    LabelName());

TEST_F(AgentxStreamTest, EveryRfcTypeIsInStep)
{
    for (uint8_t type = AGENTX_OPEN_PDU; type <= AGENTX_RESPONSE_PDU; type++) {
        Bytes p = agentx_pdu_ids(type, 1, 2, type, Bytes(4, type));
        feed(p);
        ASSERT_EQ(out.pdus.size(), type) << "type " << int{type};
        EXPECT_EQ(out.pdus.back(), p);
    }
    EXPECT_TRUE(out.events.empty());
}

// An honest PDU longer than a packet carries is passed over exactly,
// however its bytes arrive, and framing goes on behind it: the PDU before
// it and the one after it come out, whatever the receives.
struct LongCase {
    const char *label;
    uint32_t payload;
    bool flag;       // NETWORK_BYTE_ORDER set
    bool big_endian; // fields written big-endian
    size_t chunk;    // receives of this many bytes
};

class AgentxPassedOver : public AgentxStreamTest, public ::testing::WithParamInterface<LongCase>
{
};

TEST_P(AgentxPassedOver, LongPduCostsOnlyItself)
{
    const LongCase &c = GetParam();
    Bytes big =
        agentx_pdu_ids(AGENTX_NOTIFY_PDU, 9, 9, 9, Bytes(c.payload, 0x5a), c.big_endian ? BE : 0);
    big[2] = c.flag ? BE : 0;
    // The PDU behind it in the same form (a connection has one writer).
    Bytes a = make_pdu(8, 1), b = make_pdu(40, 2, c.big_endian ? BE : 0);
    b[2] = big[2];
    feed_chunked(cat({a, big, b}), c.chunk);
    EXPECT_EQ(out.pdus, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(out.events, std::vector<Event>{passed_over(20ull + c.payload)});
    EXPECT_EQ(agentx_stream_pending(&stream), 0u);
    EXPECT_EQ(stream.skip, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, AgentxPassedOver,
    ::testing::Values(LongCase{"4084 bytes in one receive", 4064, false, false, 100000},
                      LongCase{"4084 bytes in receives of 4096", 4064, true, false, 4096},
                      LongCase{"4084 bytes in receives of 4080", 4064, true, true, 4080},
                      LongCase{"5000 bytes host form in receives of 4080", 4980, true, false, 4080},
                      LongCase{"5000 bytes RFC form in receives of 4080", 4980, true, true, 4080},
                      LongCase{"5000 bytes flag clear in receives of 4080", 4980, false, false,
                               4080},
                      LongCase{"5000 bytes in receives of 7", 4980, true, false, 7},
                      LongCase{"8000 bytes in receives of 19", 7980, false, false, 19},
                      LongCase{"8000 bytes in receives of 1", 7980, true, true, 1},
                      LongCase{"largest passed over host form", 65532, true, false, 4080},
                      LongCase{"largest passed over RFC form", 65532, true, true, 4093}),
    LabelName());

TEST_F(AgentxStreamTest, TwoLongPdusInARowAreBothPassedOver)
{
    Bytes big1 = make_pdu(6000, 1), big2 = make_pdu(4064, 2, BE), good = make_pdu(4, 3);
    feed_chunked(cat({big1, big2, good}), 4080);
    EXPECT_EQ(out.pdus, std::vector<Bytes>{good});
    EXPECT_EQ(out.events,
              (std::vector<Event>{passed_over(6020, GETNEXT_PDU), passed_over(4084, GETNEXT_PDU)}));
}

// A length of 64 KiB or more is taken for a lie: it ends the stream, and
// neither the bytes behind it nor a later receive comes out.
TEST_F(AgentxStreamTest, ImpossibleLengthEndsTheStream)
{
    EXPECT_EQ(feed(cat({make_pdu(0, 1), make_header(65536), Bytes(100, 0x5a), make_pdu(8, 2)})),
              AGENTX_RECEIVE_ENDED);
    EXPECT_EQ(out.events, std::vector<Event>{oversized(65556)});
    EXPECT_EQ(out.pdus, std::vector<Bytes>{make_pdu(0, 1)});
    EXPECT_EQ(agentx_stream_pending(&stream), 0u) << "nothing of that receive is kept";
    EXPECT_EQ(feed(make_pdu(8, 3)), AGENTX_RECEIVE_ENDED);
    EXPECT_EQ(out.pdus.size(), 1u);
    EXPECT_EQ(out.events.size(), 1u) << "reported once";
}

// The receive in which an impossible header becomes whole ends the stream:
// a PDU it completes first still comes out.
TEST_F(AgentxStreamTest, PduCompletedBeforeAnImpossibleHeaderComesOut)
{
    Bytes a = make_pdu(100, 1, BE);
    Bytes good = make_pdu(12, 9, BE);
    Bytes bad = make_header(0x00020004, BE);
    feed(Bytes(a.begin(), a.begin() + 60));
    feed(cat({Bytes(a.begin() + 60, a.end()), Bytes(bad.begin(), bad.begin() + 10)}));
    EXPECT_EQ(out.pdus, std::vector<Bytes>{a});
    EXPECT_TRUE(out.events.empty()) << "a cut header is waited for";
    EXPECT_EQ(feed(cat({Bytes(bad.begin() + 10, bad.end()), good})), AGENTX_RECEIVE_ENDED);
    EXPECT_EQ(out.events, std::vector<Event>{oversized(0x00020004 + 20)});
    feed(good);
    EXPECT_EQ(out.pdus, std::vector<Bytes>{a});
}

TEST_F(AgentxStreamTest, LargestPduPassesAndTheNextLengthIsPassedOver)
{
    Bytes largest = make_pdu(4060, 1);
    ASSERT_EQ(largest.size(), AGENTX_MAX_PDU);
    feed(cat({largest, make_pdu(4064, 2), largest}));
    EXPECT_EQ(out.events, std::vector<Event>{passed_over(4084, GETNEXT_PDU)});
    EXPECT_EQ(out.pdus, (std::vector<Bytes>{largest, largest}));
}

// A PDU in one of the forms a well-formed agent writes: the host agent's
// flag over little-endian fields, RFC 2741's flag over big-endian, or flag
// clear over little-endian.
Bytes pdu_in_form(uint32_t payload, uint32_t id, bool flag, bool big_endian)
{
    Bytes p = make_pdu(payload, id, big_endian ? BE : 0);
    p[2] = flag ? BE : 0;
    return p;
}

// Without the flag a PDU is little-endian, whatever its length reads the
// other way: big-endian fields under a clear flag give an impossible
// length, and a little-endian 65,536 is not read as 256.
TEST_F(AgentxStreamTest, FlagClearIsAlwaysLittleEndian)
{
    feed(pdu_in_form(4, 1, false, true));
    Event big_endian_read_so{AGENTX_STREAM_OVERSIZED, 1, GETNEXT_PDU, 0x04000000ull + 20};
    EXPECT_EQ(out.events, std::vector<Event>{big_endian_read_so});
    agentx_stream_init(&stream);
    feed(cat({make_header(65536), Bytes(300, 0)}));
    EXPECT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events.back(), oversized(65556));
    EXPECT_TRUE(out.pdus.empty()) << "no slice of either is framed";
}

TEST_F(AgentxStreamTest, FullWindowTakesOnlyWhatFits)
{
    Bytes a = make_pdu(4060, 1), b = make_pdu(4060, 2);
    Bytes all = cat({a, b});
    size_t took = agentx_stream_feed(&stream, all.data(), all.size());
    EXPECT_EQ(took, AGENTX_STREAM_WINDOW);
    drain();
    ASSERT_EQ(out.pdus.size(), 1u);
    feed(Bytes(all.begin() + static_cast<long>(took), all.end()));
    ASSERT_EQ(out.pdus.size(), 2u);
    EXPECT_EQ(out.pdus[1], b);
}

// A mixed stream of one writer under every way of cutting it into
// receives: each PDU comes out once, in order, byte for byte, and with its
// order.
TEST_F(AgentxStreamTest, AnyChunkingGivesTheSamePdus)
{
    for (bool big_endian : {false, true}) {
        std::vector<Bytes> expected = {make_pdu(0, 1), pdu_in_form(4, 2, true, big_endian),
                                       pdu_in_form(36, 3, true, big_endian), make_pdu(4060, 4),
                                       pdu_in_form(124, 5, true, big_endian)};
        std::vector<uint8_t> orders = {0, static_cast<uint8_t>(big_endian ? BE : 0),
                                       static_cast<uint8_t>(big_endian ? BE : 0), 0,
                                       static_cast<uint8_t>(big_endian ? BE : 0)};
        Bytes all = cat({expected[0], expected[1], expected[2], expected[3], expected[4]});
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{19}, size_t{20}, size_t{21}, size_t{4080},
                             size_t{4096}, all.size()}) {
            SCOPED_TRACE(std::to_string(chunk) + (big_endian ? " big-endian" : " little-endian"));
            agentx_stream_init(&stream);
            out = Output{};
            feed_chunked(all, chunk);
            EXPECT_EQ(out.pdus, expected);
            EXPECT_EQ(out.orders, orders);
            EXPECT_TRUE(out.events.empty());
            EXPECT_EQ(agentx_stream_pending(&stream), 0u);
        }
    }
}

// Golden cases: what the framing did before a connection took one reading
// of the byte-order flag and a header out of step ended it, for every
// stream a well-formed agent writes: whole PDUs of 20 to 4080 bytes, honest
// PDUs too long to forward (passed over), in one flag-set form per
// connection (the host agent's flag over little-endian fields, or RFC
// 2741's flag over big-endian) with flag-clear PDUs among them, several in
// one receive, and split across receives at every kind of boundary. Each
// trace names, for every PDU handed out, the receive it came out of and its
// length ("r3:24"), for every PDU passed over "r3:over5000", then the bytes
// left held. The traces were taken from the framing before that change;
// both flag-set forms give the same trace.
enum Form { HOST_FORM, RFC_FORM, CLEAR_FORM };

Bytes golden_pdu(uint8_t type, uint32_t payload, uint32_t id, Form form)
{
    Bytes body(payload);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<uint8_t>(id * 17 + i);
    Bytes p = agentx_pdu_ids(type, 0x51, 0x52, id, body,
                             form == RFC_FORM ? AGENTX_NETWORK_BYTE_ORDER : 0);
    p[2] = form == CLEAR_FORM ? 0 : AGENTX_NETWORK_BYTE_ORDER;
    return p;
}

// The PDUs of a golden stream whose flag-set PDUs are in `form`.
std::vector<Bytes> golden_pdus(Form form)
{
    return {golden_pdu(AGENTX_OPEN_PDU, 0, 1, CLEAR_FORM),
            golden_pdu(5, 4, 2, form),
            golden_pdu(AGENTX_NOTIFY_PDU, 28, 3, form),
            golden_pdu(AGENTX_RESPONSE_PDU, 280, 4, CLEAR_FORM),
            golden_pdu(AGENTX_NOTIFY_PDU, 4060, 5, form),
            golden_pdu(13, 0, 6, form),
            golden_pdu(3, 1004, 7, form),
            golden_pdu(AGENTX_RESPONSE_PDU, 4060, 8, form),
            golden_pdu(AGENTX_CLOSE_PDU, 4056, 9, CLEAR_FORM),
            golden_pdu(AGENTX_NOTIFY_PDU, 16, 10, form)};
}

// The same with honest PDUs too long to forward among them.
std::vector<Bytes> golden_long_pdus(Form form)
{
    return {golden_pdu(AGENTX_OPEN_PDU, 0, 1, CLEAR_FORM),
            golden_pdu(AGENTX_NOTIFY_PDU, 4980, 2, form),
            golden_pdu(AGENTX_NOTIFY_PDU, 28, 3, form),
            golden_pdu(AGENTX_RESPONSE_PDU, 7980, 4, CLEAR_FORM),
            golden_pdu(AGENTX_RESPONSE_PDU, 4060, 5, form),
            golden_pdu(AGENTX_NOTIFY_PDU, 4064, 6, form),
            golden_pdu(AGENTX_NOTIFY_PDU, 65532, 7, form),
            golden_pdu(13, 0, 8, form),
            golden_pdu(AGENTX_NOTIFY_PDU, 16, 9, form)};
}

struct GoldenCase {
    const char *label;
    bool long_pdus;    // golden_long_pdus() rather than golden_pdus()
    size_t chunk;      // receives of this many bytes; 0: `per` PDUs a receive
    size_t per;        // PDUs a receive when `chunk` is 0
    const char *trace; // what the framing handed out
};

struct GoldenForm {
    const char *label;
    Form form;
};

class AgentxStreamGolden : public AgentxStreamTest,
                           public ::testing::WithParamInterface<std::tuple<GoldenCase, GoldenForm>>
{
};

TEST_P(AgentxStreamGolden, KeptShapesComeOutAsBefore)
{
    const GoldenCase &c = std::get<0>(GetParam());
    Form form = std::get<1>(GetParam()).form;
    std::vector<Bytes> pdus = c.long_pdus ? golden_long_pdus(form) : golden_pdus(form);
    std::vector<Bytes> receives;
    if (c.chunk > 0) {
        Bytes all;
        for (const Bytes &p : pdus)
            all.insert(all.end(), p.begin(), p.end());
        for (size_t at = 0; at < all.size(); at += c.chunk)
            receives.emplace_back(all.begin() + static_cast<long>(at),
                                  all.begin() +
                                      static_cast<long>(std::min(at + c.chunk, all.size())));
    } else {
        for (size_t i = 0; i < pdus.size(); i += c.per) {
            Bytes r;
            for (size_t j = i; j < std::min(i + c.per, pdus.size()); j++)
                r.insert(r.end(), pdus[j].begin(), pdus[j].end());
            receives.push_back(r);
        }
    }
    std::string trace;
    std::vector<Bytes> expected;
    for (const Bytes &p : pdus) {
        if (p.size() <= AGENTX_MAX_PDU)
            expected.push_back(p);
    }
    for (size_t r = 0; r < receives.size(); r++) {
        size_t pdus_before = out.pdus.size(), events_before = out.events.size();
        feed(receives[r]);
        for (size_t i = pdus_before; i < out.pdus.size(); i++)
            trace += "r" + std::to_string(r) + ":" + std::to_string(out.pdus[i].size()) + " ";
        for (size_t i = events_before; i < out.events.size(); i++)
            trace += "r" + std::to_string(r) + ":over" + std::to_string(out.events[i].len) + " ";
    }
    trace += "held " + std::to_string(agentx_stream_pending(&stream));
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(out.pdus, expected) << "each PDU whole, once, in order";
    for (const Event &e : out.events)
        EXPECT_EQ(e.event, AGENTX_STREAM_PASSED_OVER);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AgentxStreamGolden,
    ::testing::Combine(
        ::testing::Values(
            GoldenCase{
                "one PDU a receive", false, 0, 1,
                "r0:20 r1:24 r2:48 r3:300 r4:4080 r5:20 r6:1024 r7:4080 r8:4076 r9:36 held 0"},
            GoldenCase{
                "three PDUs a receive", false, 0, 3,
                "r0:20 r0:24 r0:48 r1:300 r1:4080 r1:20 r2:1024 r2:4080 r2:4076 r3:36 held 0"},
            GoldenCase{
                "all in one receive", false, 0, 10,
                "r0:20 r0:24 r0:48 r0:300 r0:4080 r0:20 r0:1024 r0:4080 r0:4076 r0:36 held 0"},
            GoldenCase{
                "receives of 4080 bytes", false, 4080, 0,
                "r0:20 r0:24 r0:48 r0:300 r1:4080 r1:20 r1:1024 r2:4080 r3:4076 r3:36 held 0"},
            GoldenCase{
                "receives of 4096 bytes", false, 4096, 0,
                "r0:20 r0:24 r0:48 r0:300 r1:4080 r1:20 r1:1024 r2:4080 r3:4076 r3:36 held 0"},
            GoldenCase{"receives of 1 byte", false, 1, 0,
                       "r19:20 r43:24 r91:48 r391:300 r4471:4080 r4491:20 r5515:1024 r9595:4080 "
                       "r13671:4076 r13707:36 held 0"},
            GoldenCase{"receives of 7 bytes", false, 7, 0,
                       "r2:20 r6:24 r13:48 r55:300 r638:4080 r641:20 r787:1024 r1370:4080 "
                       "r1953:4076 r1958:36 held 0"},
            GoldenCase{"receives of 19 bytes", false, 19, 0,
                       "r1:20 r2:24 r4:48 r20:300 r235:4080 r236:20 r290:1024 r505:4080 r719:4076 "
                       "r721:36 held 0"},
            GoldenCase{"receives of 20 bytes", false, 20, 0,
                       "r0:20 r2:24 r4:48 r19:300 r223:4080 r224:20 r275:1024 r479:4080 r683:4076 "
                       "r685:36 held 0"},
            GoldenCase{"receives of 21 bytes", false, 21, 0,
                       "r0:20 r2:24 r4:48 r18:300 r212:4080 r213:20 r262:1024 r456:4080 r651:4076 "
                       "r652:36 held 0"},
            GoldenCase{"receives of 333 bytes", false, 333, 0,
                       "r0:20 r0:24 r0:48 r1:300 r13:4080 r13:20 r16:1024 r28:4080 r41:4076 r41:36 "
                       "held 0"},
            GoldenCase{
                "receives of 2041 bytes", false, 2041, 0,
                "r0:20 r0:24 r0:48 r0:300 r2:4080 r2:20 r2:1024 r4:4080 r6:4076 r6:36 held 0"},
            GoldenCase{"long ones, one PDU a receive", true, 0, 1,
                       "r0:20 r1:over5000 r2:48 r3:over8000 r4:4080 r5:over4084 r6:over65552 r7:20 "
                       "r8:36 held 0"},
            GoldenCase{"long ones, all in one receive", true, 0, 9,
                       "r0:20 r0:48 r0:4080 r0:20 r0:36 r0:over5000 r0:over8000 r0:over4084 "
                       "r0:over65552 held 0"},
            GoldenCase{"long ones, receives of 4080 bytes", true, 4080, 0,
                       "r0:20 r0:over5000 r1:48 r1:over8000 r4:4080 r4:over4084 r5:over65552 "
                       "r21:20 r21:36 held 0"},
            GoldenCase{"long ones, receives of 1 byte", true, 1, 0,
                       "r19:20 r39:over5000 r5067:48 r5087:over8000 r17147:4080 r17167:over4084 "
                       "r21251:over65552 r86803:20 r86839:36 held 0"},
            GoldenCase{"long ones, receives of 19 bytes", true, 19, 0,
                       "r1:20 r2:over5000 r266:48 r267:over8000 r902:4080 r903:over4084 "
                       "r1118:over65552 r4568:20 r4570:36 held 0"},
            GoldenCase{"long ones, receives of 4093 bytes", true, 4093, 0,
                       "r0:20 r0:over5000 r1:48 r1:over8000 r4:4080 r4:over4084 r5:over65552 "
                       "r21:20 r21:36 held 0"}),
        ::testing::Values(GoldenForm{"host agent", HOST_FORM}, GoldenForm{"RFC 2741", RFC_FORM})),
    LabelPairName());

} // namespace
