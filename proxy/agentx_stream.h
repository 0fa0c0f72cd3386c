// Reassembly of an AgentX byte stream (RFC 2741) into whole PDUs: bytes go
// in as they arrive from a socket, complete PDUs come out one at a time, in
// order, each exactly once. A partial PDU waits in the window for the rest
// of its bytes. A header that announces an impossible length (more than
// AGENTX_MAX_PDU bytes in either byte order, proxy/packet.h agentx_order)
// cannot be framed past: every byte held is dropped with it, and the caller
// drops the rest of that receive, so that framing starts afresh with the
// next receive (the host's agent writes one PDU per send). The memory is
// fixed: one window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t AGENTX_STREAM_WINDOW = 4096;

struct AgentxStream {
    std::array<uint8_t, AGENTX_STREAM_WINDOW> window;
    size_t start; // offset of the first byte not yet handed out
    size_t held;  // bytes held from `start`
};

// Results of agentx_stream_next().
constexpr int AGENTX_STREAM_OVERSIZED = -1; // an impossible length: all held dropped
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
// the next header announces an impossible length, with *len that length;
// the stream is empty afterwards. AGENTX_STREAM_NEED_MORE when no whole
// PDU is held.
int agentx_stream_next(AgentxStream *s, const uint8_t **pdu, uint64_t *len);

// Bytes held that do not yet make a whole PDU (after the stream is drained).
inline size_t agentx_stream_pending(const AgentxStream *s)
{
    return s->held;
}

// Results of agentx_stream_receive().
constexpr int AGENTX_RECEIVE_TAKEN = 0;      // every byte taken, every whole PDU handed on
constexpr int AGENTX_RECEIVE_STOPPED = 1;    // the handler asked to stop
constexpr int AGENTX_RECEIVE_OVERSIZED = -1; // an impossible length: the rest dropped

// Takes one receive of `n` bytes and hands every whole PDU in it, in order,
// to `each` (with `ctx`), which returns false to stop there. On an
// impossible length the rest of the receive is dropped, *announced is set
// to the length and AGENTX_RECEIVE_OVERSIZED returned; the caller reports it.
int agentx_stream_receive(AgentxStream *s, const uint8_t *data, size_t n,
                          bool (*each)(const uint8_t *pdu, size_t len, void *ctx), void *ctx,
                          uint64_t *announced);
