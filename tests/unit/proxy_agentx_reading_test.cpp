// One reading of the byte-order flag per connection: the first flag-set PDU
// with a payload fixes it, the PDU's structure confirms it, and every later
// flag-set PDU is read that way. Each case is what one peer writes on one
// connection, and what comes out of the stream.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "proxy/agentx_reading.h"
#include "proxy/agentx_stream.h"
#include "proxy/packet.h"
#include "tests/support/agentx_pdu.h"
#include "tests/support/named_cases.h"

namespace
{

constexpr uint8_t BE = AGENTX_NETWORK_BYTE_ORDER;
constexpr uint8_t NON_DEFAULT_CONTEXT = 0x08;

// The host agent writes little-endian fields under the flag: a PDU built in
// little-endian order with the flag set afterwards.
Bytes host_form(Bytes pdu)
{
    pdu[2] |= BE;
    return pdu;
}

Bytes open_pdu(uint8_t flags, const std::string &descr = "agent")
{
    return agentx_pdu_ids(AGENTX_OPEN_PDU, 0, 0, 1, open_payload(descr, flags), flags);
}

Bytes notify(uint8_t flags, uint32_t id = 2)
{
    return agentx_pdu_ids(AGENTX_NOTIFY_PDU, 7, 0, id,
                          notify_payload(100, {1, 3, 6, 1, 4, 1, 232, 0, 5}, "x", flags), flags);
}

// `n` bytes of small valid Notify-PDUs back to back (any framing inside a
// payload made of them shows), flag clear.
Bytes tiles(size_t n)
{
    Bytes out;
    uint32_t id = 100;
    while (out.size() + 24 <= n) {
        Bytes t = agentx_pdu_ids(AGENTX_NOTIFY_PDU, 1, 2, id++, Bytes(4, 0x33));
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(n, 0);
    return out;
}

// A Notify-PDU header in `flags` announcing `payload`, with that many bytes
// of tiles behind it.
Bytes tiled(uint32_t payload, uint8_t flags)
{
    return cat({agentx_pdu_header(AGENTX_NOTIFY_PDU, 7, 0, 9, payload, flags), tiles(payload)});
}

struct ReadingCase {
    const char *label;
    std::vector<Bytes> sent;    // the peer's PDUs, in one stream
    size_t before;              // how many of them come before the fault (all: no fault)
    int event;                  // the event that ends the stream, or AGENTX_STREAM_NEED_MORE
    std::vector<uint8_t> order; // the order of each that comes out
};

std::vector<ReadingCase> reading_cases()
{
    Bytes rfc_ping = agentx_pdu_ids(13, 1, 2, 3, {}, BE);
    Bytes ctx_notify = agentx_pdu_ids(
        AGENTX_NOTIFY_PDU, 7, 0, 4,
        cat({agentx_octets("ctx", BE), notify_payload(1, {1, 3, 6, 1, 4, 1, 9}, "y", BE)}),
        BE | NON_DEFAULT_CONTEXT);
    // The same with its context length written little-endian.
    Bytes ctx_wrong = ctx_notify;
    put_le32(&ctx_wrong[20], 3);
    Bytes response =
        agentx_pdu_ids(AGENTX_RESPONSE_PDU, 1, 2, 3,
                       response_payload(5, 0, 0, notify_payload(1, {1, 3}, "", BE), BE), BE);
    // An Open whose header is big-endian and whose description's length is
    // written little-endian.
    Bytes open_mixed = open_pdu(BE);
    put_le32(&open_mixed[open_mixed.size() - 12], 5);
    return {
        {"RFC peer, Open then a length of 65536",
         {open_pdu(BE), tiled(65536, BE)},
         1,
         AGENTX_STREAM_OVERSIZED,
         {BE}},
        {"RFC peer, Open then a length of 131072",
         {open_pdu(BE), tiled(131072, BE)},
         1,
         AGENTX_STREAM_OVERSIZED,
         {BE}},
        {"RFC peer, Notify then a length of 65536",
         {notify(BE), tiled(65536, BE)},
         1,
         AGENTX_STREAM_OVERSIZED,
         {BE}},
        {"host agent, Open then payloads of 256 and 512",
         {host_form(open_pdu(0)), host_form(tiled(256, 0)), host_form(tiled(512, 0))},
         3,
         AGENTX_STREAM_NEED_MORE,
         {0, 0, 0}},
        {"host agent, a payload of 256 first",
         {host_form(agentx_pdu_ids(
              AGENTX_NOTIFY_PDU, 7, 0, 1,
              cat({notify_payload(1, {1, 3, 6, 1, 4, 1, 9}, "z"),
                   Bytes(256 - notify_payload(1, {1, 3, 6, 1, 4, 1, 9}, "z").size(), 0)}))),
          host_form(notify(0))},
         2,
         AGENTX_STREAM_NEED_MORE,
         {0, 0}},
        {"RFC peer, a first Notify of 65536 read as 256 is unsound",
         {tiled(65536, BE)},
         0,
         AGENTX_STREAM_UNSOUND,
         {}},
        {"host agent, a first Notify of 65536 read as 256 big-endian is unsound",
         {host_form(cat({agentx_pdu_header(AGENTX_NOTIFY_PDU, 7, 0, 9, 65536), tiles(300)}))},
         0,
         AGENTX_STREAM_UNSOUND,
         {}},
        {"host agent's PDU after an RFC Open",
         {open_pdu(BE), host_form(notify(0))},
         1,
         AGENTX_STREAM_OVERSIZED,
         {BE}},
        {"RFC PDU after the host agent's Open",
         {host_form(open_pdu(0)), notify(BE)},
         1,
         AGENTX_STREAM_OVERSIZED,
         {0}},
        {"flag-clear PDUs among RFC ones",
         {notify(0), open_pdu(BE), notify(0), notify(BE)},
         4,
         AGENTX_STREAM_NEED_MORE,
         {0, BE, 0, BE}},
        {"a flag-set PDU without payload fixes nothing",
         {rfc_ping, host_form(notify(0))},
         2,
         AGENTX_STREAM_NEED_MORE,
         {BE, 0}},
        {"Notify with a context, big-endian",
         {ctx_notify, notify(BE)},
         2,
         AGENTX_STREAM_NEED_MORE,
         {BE, BE}},
        {"Notify whose context length reads wrong", {ctx_wrong}, 0, AGENTX_STREAM_UNSOUND, {}},
        {"Response first, big-endian",
         {response, notify(BE)},
         2,
         AGENTX_STREAM_NEED_MORE,
         {BE, BE}},
        {"Open whose description length reads wrong", {open_mixed}, 0, AGENTX_STREAM_UNSOUND, {}},
        {"a too-long first PDU fixes the reading by its length",
         {tiled(5000, BE), notify(BE), host_form(notify(0))},
         2,
         AGENTX_STREAM_OVERSIZED,
         {BE}},
    };
}

class AgentxReading : public ::testing::TestWithParam<ReadingCase>
{
  protected:
    static bool take(const uint8_t *pdu, size_t len, uint8_t order, void *ctx)
    {
        auto *self = static_cast<AgentxReading *>(ctx);
        self->pdus.emplace_back(pdu, pdu + len);
        self->orders.push_back(order);
        return true;
    }
    static void told(int event, const uint8_t *, uint64_t, uint8_t, void *ctx)
    {
        static_cast<AgentxReading *>(ctx)->events.push_back(event);
    }

    AgentxStream stream;
    std::vector<Bytes> pdus;
    std::vector<uint8_t> orders;
    std::vector<int> events;
};

TEST_P(AgentxReading, OneReadingPerConnection)
{
    const ReadingCase &c = GetParam();
    agentx_stream_init(&stream);
    Bytes all;
    for (const Bytes &p : c.sent)
        all.insert(all.end(), p.begin(), p.end());
    // As the daemons receive: 4080 bytes at most at a time.
    for (size_t at = 0; at < all.size(); at += AGENTX_MAX_PDU) {
        size_t n = std::min(AGENTX_MAX_PDU, all.size() - at);
        agentx_stream_receive(&stream, all.data() + at, n, AgentxStreamUser{take, told, this});
    }
    std::vector<Bytes> whole;
    for (size_t i = 0; i < c.sent.size() && i < c.before; i++) {
        if (c.sent[i].size() <= AGENTX_MAX_PDU)
            whole.push_back(c.sent[i]);
    }
    EXPECT_EQ(pdus, whole) << "the PDUs before the fault, whole and in order, and nothing else";
    EXPECT_EQ(orders, c.order);
    std::vector<int> ends;
    for (int e : events) {
        if (e != AGENTX_STREAM_PASSED_OVER)
            ends.push_back(e);
    }
    if (c.event == AGENTX_STREAM_NEED_MORE) {
        EXPECT_TRUE(ends.empty());
        EXPECT_FALSE(stream.ended);
    } else {
        EXPECT_EQ(ends, std::vector<int>{c.event});
        EXPECT_TRUE(stream.ended);
    }
}

INSTANTIATE_TEST_SUITE_P(Connections, AgentxReading, ::testing::ValuesIn(reading_cases()),
                         LabelName());

// A new connection reads the flag afresh.
TEST(AgentxReadingTest, EachConnectionReadsAfresh)
{
    AgentxStream s;
    agentx_stream_init(&s);
    int count = 0;
    auto each = [](const uint8_t *, size_t, uint8_t, void *ctx) {
        ++*static_cast<int *>(ctx);
        return true;
    };
    auto report = [](int, const uint8_t *, uint64_t, uint8_t, void *) {};
    Bytes a = open_pdu(BE), b = host_form(open_pdu(0));
    agentx_stream_receive(&s, a.data(), a.size(), AgentxStreamUser{each, report, &count});
    agentx_stream_init(&s);
    EXPECT_EQ(agentx_stream_receive(&s, b.data(), b.size(), AgentxStreamUser{each, report, &count}),
              AGENTX_RECEIVE_TAKEN);
    EXPECT_EQ(count, 2);
}

// The first reading: the order in which the length is below 64 KiB.
TEST(AgentxReadingTest, FirstReadingTakesTheLengthBelow64KiB)
{
    const struct {
        const char *label;
        uint8_t bytes[4];
        int reading;
    } cases[] = {
        {"big-endian 256", {0, 0, 1, 0}, BE},
        {"little-endian 256", {0, 1, 0, 0}, 0},
        {"zero", {0, 0, 0, 0}, BE},
        {"big-endian 65535", {0, 0, 0xff, 0xff}, BE},
        {"neither", {0, 1, 0, 1}, AGENTX_READING_OPEN},
        {"0xfffffff0", {0xff, 0xff, 0xff, 0xf0}, AGENTX_READING_OPEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Bytes h = agentx_pdu_header(AGENTX_NOTIFY_PDU, 0, 0, 0, 0, BE);
        std::copy(c.bytes, c.bytes + 4, h.begin() + 16);
        EXPECT_EQ(agentx_reading_first(h.data()), c.reading);
        EXPECT_EQ(agentx_order_on(h.data(), 0), 0) << "a fixed reading is kept";
        EXPECT_EQ(agentx_order_on(h.data(), BE), BE);
        h[2] = 0;
        EXPECT_EQ(agentx_order_on(h.data(), BE), 0) << "flag clear is little-endian";
    }
}

// The structure of each kind, in its own order and in the other.
TEST(AgentxReadingTest, StructureConfirmsTheOrder)
{
    const struct {
        const char *label;
        Bytes pdu;
        bool own;   // sound in the order it was written in
        bool other; // sound in the other
    } cases[] = {
        {"Open", open_pdu(BE), true, false},
        {"Open with an empty description", open_pdu(BE, ""), true, true},
        {"Open cut inside its identifier",
         agentx_pdu_ids(AGENTX_OPEN_PDU, 0, 0, 1, {5, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4}, BE), false,
         false},
        {"Open with 129 sub-identifiers",
         agentx_pdu_ids(AGENTX_OPEN_PDU, 0, 0, 1, cat({{5, 0, 0, 0, 129, 0, 0, 0}, Bytes(520, 0)}),
                        BE),
         false, false},
        {"Notify", notify(BE), true, false},
        {"Notify without bindings", agentx_pdu_ids(AGENTX_NOTIFY_PDU, 0, 0, 1, {}, BE), true, true},
        {"Response without bindings",
         agentx_pdu_ids(AGENTX_RESPONSE_PDU, 0, 0, 1, response_payload(1, 0, 0, {}, BE), BE), true,
         true},
        {"Response of 4 bytes", agentx_pdu_ids(AGENTX_RESPONSE_PDU, 0, 0, 1, Bytes(4, 0), BE),
         false, false},
        {"Register: nothing to confirm",
         agentx_pdu_ids(3, 0, 0, 1, register_payload({1, 3, 6, 1, 4, 1, 9}, BE), BE), true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(agentx_reads_soundly(c.pdu.data(), c.pdu.size(), BE), c.own);
        EXPECT_EQ(agentx_reads_soundly(c.pdu.data(), c.pdu.size(), 0), c.other);
    }
}

} // namespace
