// AgentX stream reassembly in one fixed window.
#include "proxy/agentx_stream.h"

#include <algorithm>
#include <cstring>

#include "proxy/packet.h"

void agentx_stream_init(AgentxStream *s)
{
    s->start = 0;
    s->held = 0;
}

size_t agentx_stream_feed(AgentxStream *s, const uint8_t *data, size_t n)
{
    if (s->start > 0) {
        memmove(s->window.data(), s->window.data() + s->start, s->held);
        s->start = 0;
    }
    size_t copy = std::min(n, s->window.size() - s->held);
    memcpy(s->window.data() + s->held, data, copy);
    s->held += copy;
    return copy;
}

int agentx_stream_next(AgentxStream *s, const uint8_t **pdu, uint64_t *len)
{
    if (s->held < AGENTX_HDR_SIZE)
        return AGENTX_STREAM_NEED_MORE;
    const uint8_t *head = s->window.data() + s->start;
    uint64_t pdu_len = agentx_pdu_length(head);
    if (pdu_len > AGENTX_MAX_PDU) {
        agentx_stream_init(s);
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

int agentx_stream_receive(AgentxStream *s, const uint8_t *data, size_t n,
                          bool (*each)(const uint8_t *pdu, size_t len, void *ctx), void *ctx,
                          uint64_t *announced)
{
    // After a drain the window has room for at least the rest of a PDU
    // (it holds less than AGENTX_MAX_PDU bytes), so every feed takes some.
    size_t fed = 0;
    while (fed < n) {
        fed += agentx_stream_feed(s, data + fed, n - fed);
        for (;;) {
            const uint8_t *pdu = nullptr;
            uint64_t len = 0;
            int r = agentx_stream_next(s, &pdu, &len);
            if (r == AGENTX_STREAM_NEED_MORE)
                break;
            if (r == AGENTX_STREAM_OVERSIZED) {
                *announced = len;
                return AGENTX_RECEIVE_OVERSIZED;
            }
            if (!each(pdu, static_cast<size_t>(len), ctx))
                return AGENTX_RECEIVE_STOPPED;
        }
    }
    return AGENTX_RECEIVE_TAKEN;
}
