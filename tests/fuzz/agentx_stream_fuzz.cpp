// libFuzzer target: the AgentX stream reassembly (proxy/agentx_stream) over
// arbitrary bytes cut into arbitrary chunks, as a socket may deliver them.
//
// Input: byte 0 gives the number k (1 to 16) of chunk-size bytes that follow;
// each size byte b gives a chunk of b + 1 bytes (b < 128) or of (b - 127) *
// 64 bytes (up to 8192, more than the window); the sizes are used in turn.
// The rest is the stream.
//
// The stream's output is compared with a plain walk over the whole input:
// each header announces 20 + payload bytes; a PDU of at most AGENTX_MAX_PDU
// bytes comes out whole, in order, byte for byte; a longer one is reported
// once with its announced length and all its bytes are skipped; what is left
// at the end is pending. Feeding must never stall after a drain.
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

// The expected events of the whole stream, and the bytes left pending.
std::vector<Event> expected_events(const uint8_t *s, size_t n, size_t *pending)
{
    std::vector<Event> events;
    uint64_t pos = 0;
    *pending = 0;
    while (pos + AGENTX_HDR_SIZE <= n) {
        uint64_t len = agentx_pdu_length(s + pos);
        if (len > AGENTX_MAX_PDU) {
            events.push_back({AGENTX_STREAM_OVERSIZED, len, {}});
            pos += len;
            continue;
        }
        if (pos + len > n)
            break;
        events.push_back({AGENTX_STREAM_PDU, len, std::vector<uint8_t>(s + pos, s + pos + len)});
        pos += len;
    }
    if (pos < n)
        *pending = static_cast<size_t>(n - pos);
    return events;
}

size_t chunk_size(uint8_t b)
{
    return b < 128 ? b + 1u : (b - 127u) * 64u;
}

void drain(AgentxStream *s, std::vector<Event> *got)
{
    for (;;) {
        const uint8_t *pdu = nullptr;
        uint64_t len = 0;
        int r = agentx_stream_next(s, &pdu, &len);
        if (r == AGENTX_STREAM_NEED_MORE)
            return;
        if (r == AGENTX_STREAM_OVERSIZED) {
            got->push_back({r, len, {}});
            continue;
        }
        if (r != AGENTX_STREAM_PDU || len > AGENTX_MAX_PDU)
            fuzz_fail("unknown result or PDU beyond the limit");
        got->push_back({r, len, std::vector<uint8_t>(pdu, pdu + len)});
    }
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
    size_t pos = 0;
    for (size_t c = 0; pos < n; c++) {
        size_t chunk = chunk_size(sizes[c % k]);
        if (chunk > n - pos)
            chunk = n - pos;
        size_t off = 0;
        while (off < chunk) {
            size_t took = agentx_stream_feed(&s, stream + pos + off, chunk - off);
            if (took > chunk - off)
                fuzz_fail("feed took more than it was given");
            off += took;
            size_t before = got.size();
            drain(&s, &got);
            if (took == 0 && got.size() == before)
                fuzz_fail("feed stalled after a drain");
        }
        pos += chunk;
    }

    size_t pending = 0;
    std::vector<Event> want = expected_events(stream, n, &pending);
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
