// Builds AgentX PDUs (RFC 2741) for the reverse daemon's tests: a header and
// variable bindings, in either byte order, with OIDs given as dotted text
// (compressed to the 1.3.6.1.X prefix form as sub-agents send them).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

struct NuvrevPdu {
    bool network_order = true;
    std::vector<uint8_t> body;

    static std::vector<uint32_t> split(const std::string &dotted)
    {
        std::vector<uint32_t> sub;
        std::stringstream in(dotted);
        std::string part;
        while (std::getline(in, part, '.'))
            sub.push_back(static_cast<uint32_t>(std::stoul(part)));
        return sub;
    }

    void u8(uint8_t v) { body.push_back(v); }
    void u16(uint16_t v)
    {
        if (network_order) {
            u8(static_cast<uint8_t>(v >> 8));
            u8(static_cast<uint8_t>(v));
        } else {
            u8(static_cast<uint8_t>(v));
            u8(static_cast<uint8_t>(v >> 8));
        }
    }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++) {
            int shift = network_order ? 24 - 8 * i : 8 * i;
            u8(static_cast<uint8_t>(v >> shift));
        }
    }
    // An OID in AgentX form; `compress` uses the prefix byte for 1.3.6.1.X.
    void oid(const std::string &dotted, bool compress = true)
    {
        std::vector<uint32_t> sub = dotted.empty() ? std::vector<uint32_t>{} : split(dotted);
        uint8_t prefix = 0;
        size_t from = 0;
        if (compress && sub.size() >= 5 && sub[0] == 1 && sub[1] == 3 && sub[2] == 6 &&
            sub[3] == 1 && sub[4] > 0 && sub[4] < 256) {
            prefix = static_cast<uint8_t>(sub[4]);
            from = 5;
        }
        u8(static_cast<uint8_t>(sub.size() - from));
        u8(prefix);
        u8(0);
        u8(0);
        for (size_t i = from; i < sub.size(); i++)
            u32(sub[i]);
    }
    void vb_head(uint16_t type, const std::string &name, bool compress = true)
    {
        u16(type);
        u16(0);
        oid(name, compress);
    }
    NuvrevPdu &number(uint16_t type, const std::string &name, uint32_t value)
    {
        vb_head(type, name);
        u32(value);
        return *this;
    }
    NuvrevPdu &octets(uint16_t type, const std::string &name, const std::string &value)
    {
        vb_head(type, name);
        u32(static_cast<uint32_t>(value.size()));
        body.insert(body.end(), value.begin(), value.end());
        while (body.size() % 4 != 0)
            u8(0);
        return *this;
    }
    NuvrevPdu &objid(const std::string &name, const std::string &value)
    {
        vb_head(6, name);
        oid(value);
        return *this;
    }
    // A binding with no value (Null and the exceptions) or a raw value.
    NuvrevPdu &raw(uint16_t type, const std::string &name, const std::vector<uint8_t> &value)
    {
        vb_head(type, name);
        body.insert(body.end(), value.begin(), value.end());
        return *this;
    }
    NuvrevPdu &uptime(uint32_t ticks) { return number(67, "1.3.6.1.2.1.1.3.0", ticks); }
    NuvrevPdu &trap_oid(const std::string &value) { return objid("1.3.6.1.6.3.1.1.4.1.0", value); }

    // The whole PDU: header (version 1, `type`, flags) and the bindings.
    std::vector<uint8_t> pdu(uint8_t type = 12, uint32_t packet_id = 1) const
    {
        NuvrevPdu h;
        h.network_order = network_order;
        h.u8(1);
        h.u8(type);
        h.u8(network_order ? 0x10 : 0x00);
        h.u8(0);
        h.u32(7);         // sessionID
        h.u32(0);         // transactionID
        h.u32(packet_id); // packetID
        h.u32(static_cast<uint32_t>(body.size()));
        h.body.insert(h.body.end(), body.begin(), body.end());
        return h.body;
    }
};
