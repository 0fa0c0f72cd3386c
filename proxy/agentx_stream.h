// Reassembly of an agent connection's AgentX byte stream (RFC 2741) into
// whole PDUs: bytes go in as they arrive from the socket, complete PDUs come
// out one at a time, in order, each exactly once, and nothing else comes
// out. A partial PDU waits in the window for the rest of its bytes.
//
// The byte order of each PDU is the connection's (proxy/agentx_reading.h):
// flag clear little-endian; flag set as the connection's first flag-set PDU
// with a payload fixed it, once its structure confirmed it.
//
// A header is a PDU's only when its version is 1, its type one of RFC
// 2741's (1 to 18) and its payload_length, in the connection's order, a
// multiple of 4 and below AGENTX_SKIP_LIMIT. Anything else means the stream
// has lost where PDUs begin: it is out of step and ends (nothing it holds
// or is fed after comes out), and the caller ends the connection. So does
// a first flag-set PDU that does not read soundly in the order its length
// chose. A good header that announces more than AGENTX_MAX_PDU bytes is an
// honest PDU too long to forward: it is passed over exactly, however its
// bytes are split across receives, and framing goes on behind it. The
// memory is fixed: one window and a count of bytes still to pass over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t AGENTX_STREAM_WINDOW = 4096;
// payload_length from which a header is no PDU's (64 KiB).
constexpr uint64_t AGENTX_SKIP_LIMIT = 65536;

struct AgentxStream {
    std::array<uint8_t, AGENTX_STREAM_WINDOW> window;
    size_t start; // offset of the first byte not yet handed out
    size_t held;  // bytes held from `start`
    size_t skip;  // bytes of a passed-over PDU still to come
    int reading;  // what the flag means on this connection (agentx_reading.h)
    bool ended;   // out of step: nothing more comes out
};

// Results of agentx_stream_next(); the last four are the events reported
// to the caller of agentx_stream_receive(), and the last three end the
// stream.
enum AgentxStreamResult {
    AGENTX_STREAM_NEED_MORE,   // no complete PDU held
    AGENTX_STREAM_PDU,         // one complete PDU
    AGENTX_STREAM_PASSED_OVER, // a PDU over AGENTX_MAX_PDU bytes: passed over, framing goes on
    AGENTX_STREAM_OUT_OF_STEP, // a header that is no PDU's
    AGENTX_STREAM_OVERSIZED,   // payload_length AGENTX_SKIP_LIMIT or more
    AGENTX_STREAM_UNSOUND,     // a first flag-set PDU that does not read soundly in its order
};

// Empties the stream for a new connection: nothing held, the reading open.
void agentx_stream_init(AgentxStream *s);

// Takes up to `n` bytes from `data`; returns how many it took. The bytes of
// a PDU being passed over are taken and dropped, and so is everything fed
// to a stream that has ended. It takes fewer only when the window is full
// of complete PDUs: take them out with agentx_stream_next() and feed the
// rest. After the window has been drained it always has room.
size_t agentx_stream_feed(AgentxStream *s, const uint8_t *data, size_t n);

// Judges the next header held. AGENTX_STREAM_PDU: *pdu and *len are the
// next complete PDU and *order its byte order (0 or
// AGENTX_NETWORK_BYTE_ORDER, for the readers of utils/byte_order.h). The
// other events set *pdu to the 20-byte header, *len to the PDU length it
// announces (20 + payload_length in the order judged) and *order to that
// order; after AGENTX_STREAM_PASSED_OVER the stream passes over the PDU's
// bytes, those held and those still to be fed; after the three that end it
// the stream holds nothing and stays ended. The bytes stay valid until the
// next feed. AGENTX_STREAM_NEED_MORE when no whole header or PDU is held,
// and always once the stream has ended.
int agentx_stream_next(AgentxStream *s, const uint8_t **pdu, uint64_t *len, uint8_t *order);

// Bytes held that do not yet make a whole PDU (after the stream is drained).
inline size_t agentx_stream_pending(const AgentxStream *s)
{
    return s->held;
}

// The daemon's part in one receive: `each` takes every whole PDU with its
// byte order and returns false to stop there; `report` is told every other
// event, with the header, the PDU length it announces and the order it was
// read in, to log it in the daemon's own words. Both get `ctx`.
struct AgentxStreamUser {
    bool (*each)(const uint8_t *pdu, size_t len, uint8_t order, void *ctx);
    void (*report)(int event, const uint8_t *header, uint64_t len, uint8_t order, void *ctx);
    void *ctx;
};

// Results of agentx_stream_receive().
constexpr int AGENTX_RECEIVE_TAKEN = 0;   // every byte taken, every whole PDU handed on
constexpr int AGENTX_RECEIVE_STOPPED = 1; // the handler asked to stop
constexpr int AGENTX_RECEIVE_ENDED = -1;  // out of step: the connection is to end

// Takes one receive of `n` bytes and hands every whole PDU in it, in order,
// to the user's `each`; reports each PDU passed over and goes on behind it.
// An event that ends the stream is reported once, and nothing after it is
// handed on, in this receive or any later one.
int agentx_stream_receive(AgentxStream *s, const uint8_t *data, size_t n,
                          const AgentxStreamUser &user);
