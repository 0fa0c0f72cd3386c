// AgentX stream reassembly in one fixed window.
#include "proxy/agentx_stream.h"

#include <algorithm>
#include <cstring>

#include "proxy/packet.h"

void agentx_stream_init(AgentxStream *s)
{
    s->start = 0;
    s->held = 0;
    s->skip = 0;
}

// Drops up to `n` bytes that belong to a skipped PDU; returns how many.
static size_t agentx_stream_discard(AgentxStream *s, size_t n)
{
    size_t drop = static_cast<size_t>(std::min<uint64_t>(s->skip, n));
    s->skip -= drop;
    return drop;
}

size_t agentx_stream_feed(AgentxStream *s, const uint8_t *data, size_t n)
{
    size_t taken = agentx_stream_discard(s, n);
    if (taken == n)
        return taken;
    if (s->start > 0) {
        memmove(s->window.data(), s->window.data() + s->start, s->held);
        s->start = 0;
    }
    size_t copy = std::min(n - taken, s->window.size() - s->held);
    memcpy(s->window.data() + s->held, data + taken, copy);
    s->held += copy;
    return taken + copy;
}

int agentx_stream_next(AgentxStream *s, const uint8_t **pdu, uint64_t *len)
{
    if (s->skip > 0 || s->held < AGENTX_HDR_SIZE)
        return AGENTX_STREAM_NEED_MORE;
    const uint8_t *head = s->window.data() + s->start;
    uint64_t pdu_len = agentx_pdu_length(head);
    if (pdu_len > AGENTX_MAX_PDU) {
        // Discard what is held of it now, the rest as it arrives.
        size_t drop = static_cast<size_t>(std::min<uint64_t>(pdu_len, s->held));
        s->start += drop;
        s->held -= drop;
        s->skip = pdu_len - drop;
        *len = pdu_len;
        return AGENTX_STREAM_OVERSIZED;
    }
    if (s->held < pdu_len)
        return AGENTX_STREAM_NEED_MORE;
    *pdu = head;
    *len = pdu_len;
    s->start += static_cast<size_t>(pdu_len);
    s->held -= static_cast<size_t>(pdu_len);
    return AGENTX_STREAM_PDU;
}
