// AgentX stream reassembly in one fixed window.
#include "proxy/agentx_stream.h"

#include <algorithm>
#include <cstring>

#include "proxy/agentx_reading.h"
#include "proxy/packet.h"

namespace
{

// The last PDU type of RFC 2741 (6.1): types run from Open-PDU (1) to
// Response-PDU (18).
constexpr uint8_t AGENTX_LAST_TYPE = AGENTX_RESPONSE_PDU;

// True when the header at `head` can begin a PDU: version 1, a type of
// RFC 2741, a payload_length that is a multiple of 4.
bool header_in_step(const uint8_t *head, uint64_t payload)
{
    uint8_t type = agentx_type(head);
    return agentx_version(head) == AGENTX_VERSION && type >= AGENTX_OPEN_PDU &&
           type <= AGENTX_LAST_TYPE && payload % 4 == 0;
}

// Drops the next `n` bytes held.
void stream_consume(AgentxStream *s, size_t n)
{
    s->start += n;
    s->held -= n;
}

// Ends the stream with `event`: nothing held, nothing more comes out. The
// bytes of the window stay where they are until the next feed.
int stream_end(AgentxStream *s, int event)
{
    s->start = 0;
    s->held = 0;
    s->skip = 0;
    s->ended = true;
    return event;
}

} // namespace

void agentx_stream_init(AgentxStream *s)
{
    s->start = 0;
    s->held = 0;
    s->skip = 0;
    s->reading = AGENTX_READING_OPEN;
    s->ended = false;
}

size_t agentx_stream_feed(AgentxStream *s, const uint8_t *data, size_t n)
{
    if (s->ended)
        return n;
    // Bytes are passed over only when nothing is held (agentx_stream_next).
    size_t skipped = std::min(n, s->skip);
    s->skip -= skipped;
    if (s->start > 0) {
        memmove(s->window.data(), s->window.data() + s->start, s->held);
        s->start = 0;
    }
    size_t copy = std::min(n - skipped, s->window.size() - s->held);
    memcpy(s->window.data() + s->held, data + skipped, copy);
    s->held += copy;
    return skipped + copy;
}

int agentx_stream_next(AgentxStream *s, const uint8_t **pdu, uint64_t *len, uint8_t *order)
{
    if (s->ended || s->held < AGENTX_HDR_SIZE)
        return AGENTX_STREAM_NEED_MORE;
    const uint8_t *head = s->window.data() + s->start;
    uint8_t o = agentx_order_on(head, s->reading);
    uint64_t payload = get_agentx32(head + 16, o);
    uint64_t pdu_len = AGENTX_HDR_SIZE + payload;
    *pdu = head;
    *len = pdu_len;
    *order = o;
    // The connection's first flag-set PDU with a payload fixes the reading.
    bool first = (agentx_flags(head) & AGENTX_NETWORK_BYTE_ORDER) &&
                 s->reading == AGENTX_READING_OPEN && payload != 0;
    if (!header_in_step(head, payload))
        return stream_end(s, AGENTX_STREAM_OUT_OF_STEP);
    if (payload >= AGENTX_SKIP_LIMIT)
        return stream_end(s, AGENTX_STREAM_OVERSIZED);
    if (pdu_len > AGENTX_MAX_PDU) {
        // Too long to hold whole: its length alone fixes the reading.
        if (first)
            s->reading = o;
        size_t held = std::min(s->held, static_cast<size_t>(pdu_len));
        stream_consume(s, held);
        s->skip = static_cast<size_t>(pdu_len) - held;
        return AGENTX_STREAM_PASSED_OVER;
    }
    if (s->held < pdu_len)
        return AGENTX_STREAM_NEED_MORE;
    if (first) {
        if (!agentx_reads_soundly(head, static_cast<size_t>(pdu_len), o))
            return stream_end(s, AGENTX_STREAM_UNSOUND);
        s->reading = o;
    }
    stream_consume(s, static_cast<size_t>(pdu_len));
    return AGENTX_STREAM_PDU;
}

int agentx_stream_receive(AgentxStream *s, const uint8_t *data, size_t n,
                          const AgentxStreamUser &user)
{
    // After a drain the window has room for at least the rest of a PDU
    // (it holds less than AGENTX_MAX_PDU bytes), so every feed takes some.
    size_t fed = 0;
    while (fed < n) {
        fed += agentx_stream_feed(s, data + fed, n - fed);
        for (;;) {
            const uint8_t *pdu = nullptr;
            uint64_t len = 0;
            uint8_t order = 0;
            int r = agentx_stream_next(s, &pdu, &len, &order);
            if (r == AGENTX_STREAM_NEED_MORE)
                break;
            if (r == AGENTX_STREAM_PDU) {
                if (!user.each(pdu, static_cast<size_t>(len), order, user.ctx))
                    return AGENTX_RECEIVE_STOPPED;
                continue;
            }
            user.report(r, pdu, len, order, user.ctx);
            if (r != AGENTX_STREAM_PASSED_OVER)
                return AGENTX_RECEIVE_ENDED;
        }
    }
    return s->ended ? AGENTX_RECEIVE_ENDED : AGENTX_RECEIVE_TAKEN;
}
