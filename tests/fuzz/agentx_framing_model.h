// A model of the AgentX framing rules, for the oracles of the fuzz targets
// that feed an agent's stream: written from the rules themselves, not from
// proxy/agentx_stream.cpp or agentx_order, and with no window: what is
// held is a range of the stream.
//
// The rules: a flag-clear length is little-endian; a flag-set one is
// big-endian when that reading is at most 4060, else little-endian when
// that one is, else the smaller of the two. A header is in step when its
// version is 1, its type 1 to 18 and its length a multiple of 4. Out of
// step, or in step with a length of 65,536 or more: everything held and the
// rest of the receive go. In step with a length over 4060: the PDU's bytes
// are passed over, those held and those of the receives to come. Otherwise
// the PDU comes out once all its bytes are there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxy/agentx_stream.h"

struct ModelEvent {
    int kind;                   // AGENTX_STREAM_PDU, _PASSED_OVER, _OUT_OF_STEP, _OVERSIZED
    uint64_t len;               // the PDU length announced
    std::vector<uint8_t> bytes; // a PDU's bytes
    bool operator==(const ModelEvent &o) const
    {
        return kind == o.kind && len == o.len && bytes == o.bytes;
    }
};

// payload_length of the header at `h` by the rules above.
inline uint64_t model_payload(const uint8_t *h)
{
    uint32_t le = static_cast<uint32_t>(h[16]) | static_cast<uint32_t>(h[17]) << 8 |
                  static_cast<uint32_t>(h[18]) << 16 | static_cast<uint32_t>(h[19]) << 24;
    uint32_t be = static_cast<uint32_t>(h[19]) | static_cast<uint32_t>(h[18]) << 8 |
                  static_cast<uint32_t>(h[17]) << 16 | static_cast<uint32_t>(h[16]) << 24;
    if ((h[2] & 0x10) == 0)
        return le;
    if (be <= 4060)
        return be;
    if (le <= 4060)
        return le;
    return std::min(be, le);
}

inline bool model_in_step(const uint8_t *h)
{
    return h[0] == 1 && h[1] >= 1 && h[1] <= 18 && model_payload(h) % 4 == 0;
}

// The events of the stream `s` received in pieces of `receives` bytes,
// the bytes left held at the end and (when asked) the bytes still to pass
// over. What is held is always the stream's bytes from `hold` to the end
// of the last receive.
inline std::vector<ModelEvent> framing_model(const uint8_t *s, const std::vector<size_t> &receives,
                                             size_t *pending, uint64_t *skipping = nullptr)
{
    std::vector<ModelEvent> events;
    size_t hold = 0, end = 0;
    uint64_t skip = 0;
    for (size_t r : receives) {
        end += r;
        size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip, r));
        skip -= skipped;
        hold += skipped;
        while (end - hold >= 20) {
            const uint8_t *h = s + hold;
            uint64_t len = 20 + model_payload(h);
            size_t have = end - hold;
            if (!model_in_step(h) || len - 20 >= 65536) {
                events.push_back(
                    {model_in_step(h) ? AGENTX_STREAM_OVERSIZED : AGENTX_STREAM_OUT_OF_STEP,
                     len,
                     {}});
                hold = end;
            } else if (len > 4080) {
                events.push_back({AGENTX_STREAM_PASSED_OVER, len, {}});
                size_t gone = static_cast<size_t>(std::min<uint64_t>(len, have));
                skip = len - gone;
                hold += gone;
            } else if (have < len) {
                break;
            } else {
                events.push_back({AGENTX_STREAM_PDU, len,
                                  std::vector<uint8_t>(h, h + static_cast<size_t>(len))});
                hold += static_cast<size_t>(len);
            }
        }
    }
    *pending = end - hold;
    if (skipping != nullptr)
        *skipping = skip;
    return events;
}
