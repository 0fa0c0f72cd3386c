// Reassembly of an AgentX byte stream (RFC 2741) into whole PDUs: bytes go
// in as they arrive from a socket, complete PDUs come out one at a time, in
// order, each exactly once, and nothing else comes out. A partial PDU waits
// in the window for the rest of its bytes.
//
// A header is a PDU's only when its version is 1, its type one of RFC
// 2741's (1 to 18) and its payload_length (in the order proxy/packet.h
// agentx_order decides) a multiple of 4. Anything else is out of step: the
// stream cannot tell where the next PDU begins, so every byte held is
// dropped with it, the caller drops the rest of that receive, and framing
// starts afresh with the next receive (the host's agent writes one PDU per
// send). A good header that announces more than AGENTX_MAX_PDU bytes but a
// payload_length below AGENTX_SKIP_LIMIT is an honest PDU too long to
// forward: it is passed over exactly, however its bytes are split across
// receives, and framing goes on behind it. A larger length is taken for a
// lie and drops the rest of its receive like a header out of step. The
// memory is fixed: one window and a count of bytes still to pass over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t AGENTX_STREAM_WINDOW = 4096;
// payload_length from which a length is no longer passed over (64 KiB).
constexpr uint64_t AGENTX_SKIP_LIMIT = 65536;

struct AgentxStream {
    std::array<uint8_t, AGENTX_STREAM_WINDOW> window;
    size_t start; // offset of the first byte not yet handed out
    size_t held;  // bytes held from `start`
    size_t skip;  // bytes of a passed-over PDU still to come
};

// Results of agentx_stream_next(); the last three are the events reported
// to the caller of agentx_stream_receive().
enum AgentxStreamResult {
    AGENTX_STREAM_NEED_MORE,   // no complete PDU held
    AGENTX_STREAM_PDU,         // one complete PDU
    AGENTX_STREAM_PASSED_OVER, // a PDU over AGENTX_MAX_PDU bytes: passed over, framing goes on
    AGENTX_STREAM_OUT_OF_STEP, // a header that is no PDU's: all held dropped
    AGENTX_STREAM_OVERSIZED,   // payload_length AGENTX_SKIP_LIMIT or more: all held dropped
};

// Empties the stream.
void agentx_stream_init(AgentxStream *s);

// Takes up to `n` bytes from `data`; returns how many it took. The bytes of
// a PDU being passed over are taken and dropped. It takes fewer only when
// the window is full of complete PDUs: take them out with
// agentx_stream_next() and feed the rest. After the window has been
// drained it always has room.
size_t agentx_stream_feed(AgentxStream *s, const uint8_t *data, size_t n);

// Judges the next header held. AGENTX_STREAM_PDU: *pdu and *len are the
// next complete PDU. The other events set *pdu to the 20-byte header and
// *len to the PDU length it announces (20 + payload_length); after
// AGENTX_STREAM_PASSED_OVER the stream passes over the PDU's bytes, those
// held and those still to be fed; after AGENTX_STREAM_OUT_OF_STEP and
// AGENTX_STREAM_OVERSIZED it is empty. The bytes stay valid until the next
// feed. AGENTX_STREAM_NEED_MORE when no whole header or PDU is held.
int agentx_stream_next(AgentxStream *s, const uint8_t **pdu, uint64_t *len);

// Bytes held that do not yet make a whole PDU (after the stream is drained).
inline size_t agentx_stream_pending(const AgentxStream *s)
{
    return s->held;
}

// The daemon's part in one receive: `each` takes every whole PDU and
// returns false to stop there; `report` is told every other event, with
// the header and the PDU length it announces, to log it in the daemon's
// own words. Both get `ctx`.
struct AgentxStreamUser {
    bool (*each)(const uint8_t *pdu, size_t len, void *ctx);
    void (*report)(int event, const uint8_t *header, uint64_t len, void *ctx);
    void *ctx;
};

// Results of agentx_stream_receive().
constexpr int AGENTX_RECEIVE_TAKEN = 0;    // every byte taken, every whole PDU handed on
constexpr int AGENTX_RECEIVE_STOPPED = 1;  // the handler asked to stop
constexpr int AGENTX_RECEIVE_DROPPED = -1; // out of step or oversized: the rest dropped

// Takes one receive of `n` bytes and hands every whole PDU in it, in order,
// to the user's `each`; reports each PDU passed over and goes on behind it.
// A header out of step or an oversized length is reported, and the rest of
// the receive dropped.
int agentx_stream_receive(AgentxStream *s, const uint8_t *data, size_t n,
                          const AgentxStreamUser &user);
