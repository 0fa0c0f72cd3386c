// libFuzzer target: the AgentX stream reassembly (proxy/agentx_stream) over
// arbitrary bytes cut into arbitrary chunks, as a socket may deliver them.
//
// Input: byte 0 gives the number k (1 to 16) of chunk-size bytes that follow;
// each size byte b gives a chunk of b + 1 bytes (b < 128) or of (b - 127) *
// 64 bytes (up to 8192, more than the window); the sizes are used in turn.
// The rest is the stream.
//
// Each chunk is one receive. The stream's output is compared with a plain
// walk over the receives: each header announces 20 + payload bytes (in the
// byte order proxy/packet.h decides); a PDU of at most AGENTX_MAX_PDU bytes
// comes out whole, in order, byte for byte; a longer one is reported once
// with its announced length and drops what is held and the rest of its
// receive; what is left at the end is pending.
#include "proxy/agentx_stream.h"
#include "proxy/packet.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstring>
#include <vector>

namespace
{

struct Event {
    int kind; // AGENTX_STREAM_PDU or AGENTX_STREAM_OVERSIZED
    uint64_t len;
    std::vector<uint8_t> bytes; // a PDU's bytes
};

// The expected events of the stream received in pieces of `receives`
// bytes, and the bytes left pending.
std::vector<Event> expected_events(const uint8_t *s, const std::vector<size_t> &receives,
                                   size_t *pending)
{
    std::vector<Event> events;
    std::vector<uint8_t> held;
    size_t pos = 0;
    for (size_t r : receives) {
        held.insert(held.end(), s + pos, s + pos + r);
        pos += r;
        size_t at = 0;
        while (held.size() - at >= AGENTX_HDR_SIZE) {
            uint64_t len = agentx_pdu_length(held.data() + at);
            if (len > AGENTX_MAX_PDU) {
                events.push_back({AGENTX_STREAM_OVERSIZED, len, {}});
                held.clear();
                at = 0;
                break;
            }
            if (at + len > held.size())
                break;
            events.push_back({AGENTX_STREAM_PDU, len,
                              std::vector<uint8_t>(held.begin() + static_cast<long>(at),
                                                   held.begin() + static_cast<long>(at + len))});
            at += static_cast<size_t>(len);
        }
        held.erase(held.begin(), held.begin() + static_cast<long>(at));
    }
    *pending = held.size();
    return events;
}

size_t chunk_size(uint8_t b)
{
    return b < 128 ? b + 1u : (b - 127u) * 64u;
}

bool take(const uint8_t *pdu, size_t len, void *ctx)
{
    if (len > AGENTX_MAX_PDU)
        fuzz_fail("PDU beyond the limit");
    static_cast<std::vector<Event> *>(ctx)->push_back(
        {AGENTX_STREAM_PDU, len, std::vector<uint8_t>(pdu, pdu + len)});
    return true;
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
    const uint8_t *stream = data + 1 + k;
    size_t n = size - 1 - k;

    static AgentxStream s;
    agentx_stream_init(&s);
    std::vector<Event> got;
    std::vector<size_t> receives;
    size_t pos = 0;
    for (size_t c = 0; pos < n; c++) {
        size_t chunk = chunk_size(sizes[c % k]);
        if (chunk > n - pos)
            chunk = n - pos;
        uint64_t announced = 0;
        int r = agentx_stream_receive(&s, stream + pos, chunk, take, &got, &announced);
        if (r == AGENTX_RECEIVE_OVERSIZED)
            got.push_back({AGENTX_STREAM_OVERSIZED, announced, {}});
        else if (r != AGENTX_RECEIVE_TAKEN)
            fuzz_fail("a receive that was neither taken nor cut");
        receives.push_back(chunk);
        pos += chunk;
    }

    size_t pending = 0;
    std::vector<Event> want = expected_events(stream, receives, &pending);
    if (got.size() != want.size())
        fuzz_fail("number of PDUs out differs from the stream");
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i].kind != want[i].kind || got[i].len != want[i].len ||
            got[i].bytes != want[i].bytes)
            fuzz_fail("PDU out differs from the stream");
    }
    if (agentx_stream_pending(&s) != pending)
        fuzz_fail("pending bytes differ from the stream's unfinished end");
    return 0;
}
