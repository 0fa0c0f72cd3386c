// Little-endian field access for the byte layouts on a channel, and the
// AgentX reads that follow a PDU's NETWORK_BYTE_ORDER flag. Every packet
// field in this system is read and written through these helpers; no buffer
// is ever cast to a structure.
#pragma once

#include <cstdint>

inline uint16_t get_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint64_t get_le64(const uint8_t *p)
{
    return static_cast<uint64_t>(get_le32(p)) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}

inline void put_le64(uint8_t *p, uint64_t v)
{
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint16_t get_be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t get_be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// AgentX header flag: the PDU's multi-byte fields are big-endian.
constexpr uint8_t AGENTX_NETWORK_BYTE_ORDER = 0x10;

// A 16-bit AgentX field in the order that the PDU's flags byte names.
inline uint16_t agentx16(const uint8_t *p, uint8_t flags)
{
    return (flags & AGENTX_NETWORK_BYTE_ORDER) ? get_be16(p) : get_le16(p);
}

// A 32-bit AgentX field in the order that the PDU's flags byte names.
inline uint32_t get_agentx32(const uint8_t *p, uint8_t flags)
{
    return (flags & AGENTX_NETWORK_BYTE_ORDER) ? get_be32(p) : get_le32(p);
}

inline void put_agentx32(uint8_t *p, uint32_t v, uint8_t flags)
{
    if (flags & AGENTX_NETWORK_BYTE_ORDER)
        put_be32(p, v);
    else
        put_le32(p, v);
}
