// libFuzzer target: the AgentX stream framing (proxy/agentx_stream) over a
// stream of good PDUs in every byte-order form, PDUs too long to forward,
// lying lengths, headers out of step and raw bytes, cut into receives at
// arbitrary points, as a socket may deliver them.
//
// Input: byte 0 gives the number k (1 to 16) of receive-size bytes that
// follow; each size byte b gives a receive of b + 1 bytes (b < 128) or of
// (b - 127) * 64 bytes (up to 8192, more than the window); the sizes are
// used in turn, for the first RECEIVES_SIZED receives; the rest of the
// stream comes in receives of the window's size. The rest is a list of items, each a control byte c
// and three bytes p0 p1 p2; c % 8 is the kind, (c / 8) % 3 the byte-order form (the host agent's
// flag over little-endian fields, RFC 2741's flag over big-endian, flag clear):
//   0-2  a good PDU: type 1 + p0 % 18, payload 4 * ((p1 p2) % 1016) bytes
//   3    a PDU too long to forward: payload 4064 + 4 * ((p1 p2) % 15368)
//   4    a lying length: payload 65,536 + 4 * (p1 p2), p0 % 64 bytes behind
//   5    a header out of step (p0 % 3: its version p1, or 0 for 1; its
//        type p1, or 0 or 19 for p1 of 1 to 18; a length that is no
//        multiple of 4), and bytes behind it
//   6    p0 % 64 raw bytes, taken from the input behind the item
//   7    a receive boundary
//
// Two oracles. The stream's output (every PDU and every event, in order,
// and the bytes held and still to pass over at the end) must equal that of
// an independent model of the rules (agentx_framing_model.h). And, item by
// item, as long as the stream is known to be in step (up to a raw item, or
// a resynchronisation after a drop that lands inside an item), exactly the
// good PDUs come out, whole and in order, each long PDU is passed over,
// and each lie or header out of step is reported once and costs the rest
// of its receive; nothing else comes out.
#include "proxy/agentx_stream.h"
#include "proxy/packet.h"
#include "tests/fuzz/agentx_framing_model.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// The stream takes no more items once it holds this many bytes, so that
// every input runs fast (the last item may take it past).
constexpr size_t STREAM_MAX = 16 * 1024;

// The receives cut by the input's sizes; past them the stream comes a
// window at a time, so that small receives over a long stream (a byte at a
// time over 60 KB) keep an input's cost low.
constexpr size_t RECEIVES_SIZED = 128;

enum ItemKind { ITEM_GOOD, ITEM_LONG = 3, ITEM_LIE, ITEM_OUT_OF_STEP, ITEM_RAW, ITEM_CUT };
enum Form { FORM_HOST, FORM_RFC, FORM_CLEAR };

struct Item {
    ItemKind kind;
    size_t at;  // offset in the stream
    size_t len; // bytes in the stream
    ModelEvent promise;
};

struct Program {
    std::vector<uint8_t> stream;
    std::vector<Item> items;
    std::vector<size_t> cuts; // forced receive boundaries
};

void put32(uint8_t *p, uint32_t v, bool big_endian)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(big_endian ? v >> (24 - 8 * i) : v >> (8 * i));
}

// A 20-byte header in `form`, then `body` bytes counting from `seed`.
void add_pdu(Program &p, uint8_t version, uint8_t type, Form form, uint32_t payload, size_t body,
             uint32_t seed)
{
    size_t at = p.stream.size();
    p.stream.resize(at + AGENTX_HDR_SIZE + body);
    uint8_t *h = p.stream.data() + at;
    bool big = form == FORM_RFC;
    h[0] = version;
    h[1] = type;
    h[2] = form == FORM_CLEAR ? 0 : AGENTX_NETWORK_BYTE_ORDER;
    h[3] = 0;
    put32(h + 4, seed, big);
    put32(h + 8, seed + 1, big);
    put32(h + 12, seed + 2, big);
    put32(h + 16, payload, big);
    for (size_t i = 0; i < body; i++)
        h[AGENTX_HDR_SIZE + i] = static_cast<uint8_t>(seed * 7 + i);
}

// Builds the stream from the items of `d`.
Program build(const uint8_t *d, size_t n)
{
    Program p;
    size_t pos = 0;
    uint32_t index = 0;
    while (pos + 4 <= n && p.stream.size() < STREAM_MAX) {
        uint8_t c = d[pos], p0 = d[pos + 1], p1 = d[pos + 2];
        uint32_t word = static_cast<uint32_t>(p1) << 8 | d[pos + 3];
        pos += 4;
        index++;
        auto kind = static_cast<ItemKind>(c % 8 < ITEM_LONG ? ITEM_GOOD : c % 8);
        auto form = static_cast<Form>((c / 8) % 3);
        Item it{kind, p.stream.size(), 0, {}};
        switch (kind) {
        case ITEM_GOOD: {
            uint32_t payload = 4 * (word % 1016);
            add_pdu(p, 1, static_cast<uint8_t>(1 + p0 % 18), form, payload, payload, index);
            it.promise = {
                AGENTX_STREAM_PDU, 20ull + payload,
                std::vector<uint8_t>(p.stream.begin() + static_cast<long>(it.at), p.stream.end())};
            break;
        }
        case ITEM_LONG: {
            uint32_t payload = 4064 + 4 * (word % 15368);
            add_pdu(p, 1, AGENTX_NOTIFY_PDU, form, payload, payload, index);
            it.promise = {AGENTX_STREAM_PASSED_OVER, 20ull + payload, {}};
            break;
        }
        case ITEM_LIE: {
            uint32_t payload = 65536 + 4 * word;
            // A flag-set multiple of 65,536 reads as a small length the
            // other way (the one ambiguity of the order rule).
            if (form != FORM_CLEAR && payload % 65536 == 0)
                payload += 4;
            add_pdu(p, 1, AGENTX_NOTIFY_PDU, form, payload, p0 % 64, index);
            it.promise = {AGENTX_STREAM_OVERSIZED, 20 + model_payload(p.stream.data() + it.at), {}};
            break;
        }
        case ITEM_OUT_OF_STEP: {
            uint8_t version = 1, type = AGENTX_NOTIFY_PDU;
            uint32_t payload = 4 * (word % 256);
            if (p0 % 3 == 0)
                version = p1 == 1 ? 0 : p1;
            else if (p0 % 3 == 1)
                type = p1 >= 1 && p1 <= 18 ? (p1 % 2 ? 0 : 19) : p1;
            else
                payload = 4 * (word % 1016) + 1 + p1 % 3;
            add_pdu(p, version, type, form, payload, std::min<uint32_t>(payload, 300), index);
            it.promise = {
                AGENTX_STREAM_OUT_OF_STEP, 20 + model_payload(p.stream.data() + it.at), {}};
            break;
        }
        case ITEM_RAW: {
            size_t raw = std::min<size_t>(p0 % 64, n - pos);
            p.stream.insert(p.stream.end(), d + pos, d + pos + raw);
            pos += raw;
            break;
        }
        case ITEM_CUT:
            p.cuts.push_back(p.stream.size());
            break;
        }
        it.len = p.stream.size() - it.at;
        p.items.push_back(it);
    }
    return p;
}

size_t receive_size(uint8_t b)
{
    return b < 128 ? b + 1u : (b - 127u) * 64u;
}

// The receives: the sizes in turn (then windows), each also ended at a
// forced boundary.
std::vector<size_t> receives_of(const Program &p, const uint8_t *sizes, size_t k)
{
    std::vector<size_t> out;
    size_t pos = 0, cut = 0;
    for (size_t c = 0; pos < p.stream.size(); c++) {
        while (cut < p.cuts.size() && p.cuts[cut] <= pos)
            cut++;
        size_t size = c < RECEIVES_SIZED ? receive_size(sizes[c % k]) : AGENTX_STREAM_WINDOW;
        size_t end = std::min(pos + size, p.stream.size());
        if (cut < p.cuts.size())
            end = std::min(end, p.cuts[cut]);
        out.push_back(end - pos);
        pos = end;
    }
    return out;
}

// What the items promise, in order, as far as the stream is known to be in
// step; *whole tells whether that is to its end.
std::vector<ModelEvent> promised(const Program &p, const std::vector<size_t> &receives, bool *whole)
{
    std::vector<size_t> ends; // end offset of each receive
    size_t pos = 0;
    for (size_t r : receives)
        ends.push_back(pos += r);
    std::vector<ModelEvent> out;
    *whole = true;
    size_t i = 0;
    while (i < p.items.size()) {
        const Item &it = p.items[i];
        if (it.kind == ITEM_CUT || it.len == 0) {
            i++;
            continue;
        }
        if (it.kind == ITEM_RAW) {
            *whole = false;
            return out;
        }
        out.push_back(it.promise);
        i++;
        if (it.kind != ITEM_LIE && it.kind != ITEM_OUT_OF_STEP)
            continue;
        // Judged in the receive that holds its last header byte; framing
        // starts again where that receive ends.
        size_t again = *std::upper_bound(ends.begin(), ends.end(), it.at + AGENTX_HDR_SIZE - 1);
        while (i < p.items.size() && p.items[i].at < again)
            i++;
        if (again < p.stream.size() && (i == p.items.size() || p.items[i].at != again)) {
            *whole = false;
            return out;
        }
    }
    return out;
}

struct Output {
    std::vector<ModelEvent> events;
};

bool take(const uint8_t *pdu, size_t len, void *ctx)
{
    if (len > AGENTX_MAX_PDU || len < AGENTX_HDR_SIZE || !model_in_step(pdu) ||
        20 + model_payload(pdu) != len)
        fuzz_fail("a PDU out that is no whole good PDU");
    static_cast<Output *>(ctx)->events.push_back(
        {AGENTX_STREAM_PDU, len, std::vector<uint8_t>(pdu, pdu + len)});
    return true;
}

void told(int event, const uint8_t *header, uint64_t len, void *ctx)
{
    if (event == AGENTX_STREAM_PASSED_OVER && (len <= AGENTX_MAX_PDU || len - 20 >= 65536))
        fuzz_fail("a PDU passed over that is not too long to forward");
    if (20 + model_payload(header) != len)
        fuzz_fail("an event with another length than its header's");
    static_cast<Output *>(ctx)->events.push_back({event, len, {}});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t k = data[0] % 16 + 1;
    if (size < 1 + k)
        return 0;
    const uint8_t *sizes = data + 1;
    Program p = build(data + 1 + k, size - 1 - k);
    std::vector<size_t> receives = receives_of(p, sizes, k);

    static AgentxStream s;
    agentx_stream_init(&s);
    Output got;
    size_t pos = 0;
    for (size_t r : receives) {
        size_t before = got.events.size();
        int rc =
            agentx_stream_receive(&s, p.stream.data() + pos, r, AgentxStreamUser{take, told, &got});
        bool dropped =
            got.events.size() > before && (got.events.back().kind == AGENTX_STREAM_OUT_OF_STEP ||
                                           got.events.back().kind == AGENTX_STREAM_OVERSIZED);
        if (rc != (dropped ? AGENTX_RECEIVE_DROPPED : AGENTX_RECEIVE_TAKEN))
            fuzz_fail("a receive whose result is not what it met");
        pos += r;
    }

    size_t pending = 0;
    uint64_t skipping = 0;
    std::vector<ModelEvent> want = framing_model(p.stream.data(), receives, &pending, &skipping);
    if (got.events.size() != want.size())
        fuzz_fail("number of events differs from the model's");
    for (size_t i = 0; i < want.size(); i++) {
        if (!(got.events[i] == want[i]))
            fuzz_fail("event differs from the model's");
    }
    if (agentx_stream_pending(&s) != pending || s.skip != skipping)
        fuzz_fail("bytes held or still to pass over differ from the model's");

    bool whole = false;
    std::vector<ModelEvent> promise = promised(p, receives, &whole);
    if (promise.size() > got.events.size() ||
        !std::equal(promise.begin(), promise.end(), got.events.begin()))
        fuzz_fail("the items' promise is not what came out");
    if (whole && (promise.size() != got.events.size() || pending != 0 || s.skip != 0))
        fuzz_fail("more came out than the items promise");
    return 0;
}
