// Reassembly of an AgentX byte stream (RFC 2741) into whole PDUs: bytes go
// in as they arrive from a socket, complete PDUs come out one at a time, in
// order, each exactly once. A partial PDU waits in the window for the rest
// of its bytes. A PDU whose header announces more than AGENTX_MAX_PDU bytes
// is reported once and its bytes are discarded as they arrive, so the
// stream stays in step. The memory is fixed: one window and a skip count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t AGENTX_STREAM_WINDOW = 4096;

struct AgentxStream {
    std::array<uint8_t, AGENTX_STREAM_WINDOW> window;
    size_t start;  // offset of the first byte not yet handed out
    size_t held;   // bytes held from `start`
    uint64_t skip; // bytes of an oversized PDU still to discard
};

// Results of agentx_stream_next().
constexpr int AGENTX_STREAM_OVERSIZED = -1; // a PDU too long to carry: skipped
constexpr int AGENTX_STREAM_NEED_MORE = 0;  // no complete PDU held
constexpr int AGENTX_STREAM_PDU = 1;        // one complete PDU

// Empties the stream.
void agentx_stream_init(AgentxStream *s);

// Takes up to `n` bytes from `data`; returns how many it took. It takes
// fewer only when the window is full of complete PDUs: take them out with
// agentx_stream_next() and feed the rest. After the window has been
// drained it always has room.
size_t agentx_stream_feed(AgentxStream *s, const uint8_t *data, size_t n);

// Hands out the next complete PDU: AGENTX_STREAM_PDU with *pdu and *len set
// (the bytes stay valid until the next feed). AGENTX_STREAM_OVERSIZED when
// the next PDU announces more than AGENTX_MAX_PDU bytes, with *len its
// announced length; that PDU never comes out. AGENTX_STREAM_NEED_MORE when
// no whole PDU is held.
int agentx_stream_next(AgentxStream *s, const uint8_t **pdu, uint64_t *len);

// Bytes held that do not yet make a whole PDU (after the stream is drained).
inline size_t agentx_stream_pending(const AgentxStream *s)
{
    return s->held;
}
