// An agent that writes AgentX PDUs of every kind on its connections, and
// keeps the record of what it wrote: the oracle of the fuzz targets that
// feed an agent's stream to the daemons' framing. The record says, from the
// sender's side, what each item is: a whole PDU it wrote (up to the relay
// limit, or longer and honest), or bytes that are no PDU of this
// connection. Nothing in it comes from the framing code or its rules.
//
// Input: the items of four bytes each, a control byte c and p0 p1 p2 (w is
// p1 p2 as a 16-bit number). c % 8 is the kind; (c / 8) % 2 chooses the
// flag-set form (0: the connection's order under the flag) or flag clear
// (1: little-endian):
//   0-1  a whole PDU: type 1 + p0 % 18, payload 4 * (w % 1016); an Open,
//        Notify (with a context when c & 16) or Response is built as one
//        in its order, every other body is tiles (below)
//   2    a whole PDU of type 1 + p0 % 18 whose payload is the 4 * (p1 % 128)
//        bytes of the input behind the item, taken as they are: under the
//        flag only once the connection has had a flag-set PDU with a payload
//        (its order is settled then), else flag clear
//   3    an honest PDU too long to forward: payload 4064 + 4 * (w % 15368),
//        tiles
//   4    a lying length: p0 & 128: 65,536 * (1 + p1 % 4) under the flag, a
//        Notify, with 1,100 bytes of tiles (read the other way it is small);
//        else 65,536 + 4 * w (never a multiple of 65,536 under the flag),
//        p0 % 64 bytes of tiles
//   5    a header out of step (p0 % 3: its version, its type, a length that
//        is no multiple of 4), min(length, 300) bytes of tiles
//   6    a PDU in the other order: once the connection has had a flag-set
//        PDU with a payload, a GetNext-PDU of payload 4 * (1 + w % 1015)
//        written in the other order under the flag; before that, a first
//        Notify whose first binding's type is written in the other order
//   7    a new connection, its agent writing big-endian under the flag when
//        p0 & 1 (RFC 2741) or little-endian (the host's agent)
// Tiles are small whole flag-clear PDUs back to back, so that any framing
// inside a payload shows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

using SentBytes = std::vector<uint8_t>;

// What an item is, as its sender knows it.
enum SentKind {
    SENT_WHOLE, // a whole PDU of this connection, up to the relay limit: must come out
    SENT_LONG,  // a whole PDU of this connection over the relay limit: passed over
    SENT_BAD,   // bytes that are no PDU of this connection: nothing from here on comes out
};

struct SentItem {
    SentKind kind;
    SentBytes bytes;
    bool big_endian; // its fields' order (the flag-clear form is little-endian)
};

struct SentConnection {
    bool big_endian; // the order this agent writes under the flag
    std::vector<SentItem> items;
};

// What the framing must hand on from one connection, by the record.
struct SentExpect {
    std::vector<const SentItem *> out; // the whole PDUs before the first bad item, in order
    size_t passed_over = 0;            // the long ones among them
    bool ends = false;                 // a bad item: the connection must end
};

namespace agentx_sender
{

// The relay limit and the most a stream frames (a PDU's 20-byte header
// included in the first, the payload_length in the second).
constexpr size_t RELAY_LIMIT = 4080;
constexpr uint32_t LENGTH_LIMIT = 65536;
constexpr uint8_t FLAG_NETWORK_ORDER = 0x10;
constexpr uint8_t FLAG_CONTEXT = 0x08;
// Stop taking items once a connection holds this many bytes.
constexpr size_t CONNECTION_MAX = 96 * 1024;

inline void put16(SentBytes &b, uint16_t v, bool big)
{
    b.push_back(static_cast<uint8_t>(big ? v >> 8 : v));
    b.push_back(static_cast<uint8_t>(big ? v : v >> 8));
}

inline void put32(SentBytes &b, uint32_t v, bool big)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(big ? v >> (24 - 8 * i) : v >> (8 * i)));
}

inline SentBytes header(uint8_t version, uint8_t type, uint8_t flags, bool big, uint32_t id,
                        uint32_t payload)
{
    SentBytes h = {version, type, flags, 0};
    put32(h, id, big);
    put32(h, id + 1, big);
    put32(h, id + 2, big);
    put32(h, payload, big);
    return h;
}

// The most tile bytes an item holds.
constexpr size_t TILES_MAX = 4064 + 4 * 15367;

// `n` bytes (at most TILES_MAX) of tiles: whole flag-clear Notify-PDUs of
// 24 bytes, numbered from `id`, the last one cut where `n` ends. Made once,
// then copied.
inline SentBytes tiles(size_t n, uint32_t id)
{
    static const SentBytes all = [] {
        SentBytes out;
        for (uint32_t t = 0; out.size() < TILES_MAX + 24 * 4096; t++) {
            SentBytes h = header(1, 12, 0, false, t, 4);
            h.insert(h.end(), {0x5a, 0x5b, 0x5c, 0x5d});
            out.insert(out.end(), h.begin(), h.end());
        }
        return out;
    }();
    size_t at = 24 * (id % 4096);
    return SentBytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
}

// A binding of an OCTET STRING with a null name whose value fills `n` bytes
// (n >= 12) with tiles; its type written in `type_big`'s order.
inline SentBytes octets_binding(size_t n, bool big, bool type_big, uint32_t id)
{
    SentBytes b;
    put16(b, 4, type_big);
    put16(b, 0, big);
    b.insert(b.end(), {0, 0, 0, 0});
    put32(b, static_cast<uint32_t>(n - 12), big);
    SentBytes t = tiles(n - 12, id);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

struct Builder {
    std::vector<SentConnection> connections;
    bool fixed = false; // this connection has had a flag-set PDU with a payload
    size_t bytes = 0;   // this connection's so far
    uint32_t id = 1;

    SentConnection &conn() { return connections.back(); }

    void start(bool big)
    {
        connections.push_back(SentConnection{big, {}});
        fixed = false;
        bytes = 0;
    }
    void add(SentKind kind, SentBytes item, bool big)
    {
        bytes += item.size();
        conn().items.push_back(SentItem{kind, std::move(item), big});
    }
    // A PDU of `type` with `body`, in the connection's order under the flag
    // or flag clear; a flag-set one with a payload fixes the connection's.
    SentBytes pdu(uint8_t type, bool flag, uint8_t more_flags, const SentBytes &body)
    {
        bool big = flag && conn().big_endian;
        uint8_t flags = static_cast<uint8_t>((flag ? FLAG_NETWORK_ORDER : 0) | more_flags);
        SentBytes p = header(1, type, flags, big, id, static_cast<uint32_t>(body.size()));
        id += 3;
        p.insert(p.end(), body.begin(), body.end());
        if (flag && !body.empty())
            fixed = true;
        return p;
    }

    void whole(uint8_t type, uint32_t payload, bool flag, bool context)
    {
        bool big = flag && conn().big_endian;
        SentBytes body;
        uint8_t more = 0;
        if (type == 1) { // Open: timeout, a null identifier, the description
            payload = std::max<uint32_t>(payload, 12);
            body = {5, 0, 0, 0, 0, 0, 0, 0};
            put32(body, payload - 12, big);
            SentBytes t = tiles(payload - 12, id + 100);
            body.insert(body.end(), t.begin(), t.end());
        } else if (type == 12 && (payload > 0 || context)) { // Notify: a context, a binding
            if (context) {
                more = FLAG_CONTEXT;
                put32(body, 3, big);
                body.insert(body.end(), {'c', 't', 'x', 0});
            }
            payload = std::max<uint32_t>(payload, static_cast<uint32_t>(body.size()) + 12);
            SentBytes b = octets_binding(payload - body.size(), big, big, id + 100);
            body.insert(body.end(), b.begin(), b.end());
        } else if (type == 18) { // Response: sysUpTime, error, index, a binding
            payload = payload <= 8 ? 8 : std::max<uint32_t>(payload, 20);
            put32(body, 77, big);
            put32(body, 0, big);
            if (payload > 8) {
                SentBytes b = octets_binding(payload - 8, big, big, id + 100);
                body.insert(body.end(), b.begin(), b.end());
            }
        } else {
            body = tiles(payload, id + 100);
        }
        add(SENT_WHOLE, pdu(type, flag, more, body), big);
    }

    // `raw` as the payload of a whole PDU.
    void raw_whole(uint8_t type, const uint8_t *raw, size_t n, bool flag)
    {
        flag = flag && fixed;
        add(SENT_WHOLE, pdu(type, flag, 0, SentBytes(raw, raw + n)), flag && conn().big_endian);
    }

    void lie(uint8_t p0, uint8_t p1, uint16_t w, bool flag)
    {
        bool big = flag && conn().big_endian;
        if (p0 & 128) {
            // Read the other way it is a payload of 256 to 1,024.
            big = conn().big_endian;
            uint32_t payload = LENGTH_LIMIT * (1 + p1 % 4u);
            SentBytes p = header(1, 12, FLAG_NETWORK_ORDER, big, id, payload);
            SentBytes t = tiles(1100, id + 100);
            p.insert(p.end(), t.begin(), t.end());
            add(SENT_BAD, p, big);
        } else {
            uint32_t payload = LENGTH_LIMIT + 4u * w;
            if (flag && payload % LENGTH_LIMIT == 0)
                payload += 4;
            SentBytes p = header(1, static_cast<uint8_t>(1 + p0 % 18),
                                 flag ? FLAG_NETWORK_ORDER : 0, big, id, payload);
            SentBytes t = tiles(p0 % 64u, id + 100);
            p.insert(p.end(), t.begin(), t.end());
            add(SENT_BAD, p, big);
        }
        id += 3;
    }

    void out_of_step(uint8_t p0, uint8_t p1, uint16_t w, bool flag)
    {
        bool big = flag && conn().big_endian;
        uint8_t version = 1, type = 12;
        uint32_t payload = 4u * (w % 256);
        if (p0 % 3 == 0)
            version = p1 == 1 ? 0 : p1;
        else if (p0 % 3 == 1)
            type = p1 >= 1 && p1 <= 18 ? (p1 % 2 ? 0 : 19) : p1;
        else
            payload = 4u * (w % 1016) + 1 + p1 % 3u;
        SentBytes p = header(version, type, flag ? FLAG_NETWORK_ORDER : 0, big, id, payload);
        SentBytes t = tiles(std::min<uint32_t>(payload, 300), id + 100);
        p.insert(p.end(), t.begin(), t.end());
        add(SENT_BAD, p, big);
        id += 3;
    }

    void other_order(uint16_t w)
    {
        bool big = conn().big_endian;
        if (fixed) {
            uint32_t payload = 4u * (1 + w % 1015);
            SentBytes p = header(1, 6, FLAG_NETWORK_ORDER, !big, id, payload);
            SentBytes t = tiles(payload, id + 100);
            p.insert(p.end(), t.begin(), t.end());
            add(SENT_BAD, p, !big);
        } else {
            SentBytes body = octets_binding(12 + 4u * (w % 64), big, !big, id + 100);
            add(SENT_BAD, pdu(12, true, 0, body), big);
        }
        id += 3;
    }
};

} // namespace agentx_sender

// The connections that the items of `d` write; the first connection's
// agent writes big-endian under the flag when `first_big`.
inline std::vector<SentConnection> sender_connections(const uint8_t *d, size_t n, bool first_big)
{
    using namespace agentx_sender;
    Builder b;
    b.start(first_big);
    size_t pos = 0;
    while (pos + 4 <= n) {
        uint8_t c = d[pos], p0 = d[pos + 1], p1 = d[pos + 2];
        auto w = static_cast<uint16_t>(p1 << 8 | d[pos + 3]);
        bool flag = (c / 8) % 2 == 0;
        pos += 4;
        size_t raw = c % 8 == 2 ? std::min<size_t>(4u * (p1 % 128), (n - pos) / 4 * 4) : 0;
        const uint8_t *raw_at = d + pos;
        pos += raw;
        if (c % 8 == 7) {
            b.start(p0 & 1);
            continue;
        }
        if (b.bytes >= CONNECTION_MAX)
            continue;
        switch (c % 8) {
        case 2:
            b.raw_whole(static_cast<uint8_t>(1 + p0 % 18), raw_at, raw, flag);
            break;
        case 3:
            b.add(SENT_LONG,
                  b.pdu(static_cast<uint8_t>(1 + p0 % 18), flag, 0,
                        tiles(4064 + 4u * (w % 15368), b.id + 100)),
                  flag && b.conn().big_endian);
            break;
        case 4:
            b.lie(p0, p1, w, flag);
            break;
        case 5:
            b.out_of_step(p0, p1, w, flag);
            break;
        case 6:
            b.other_order(w);
            break;
        default:
            b.whole(static_cast<uint8_t>(1 + p0 % 18), 4u * (w % 1016), flag, c & 16);
            break;
        }
    }
    return b.connections;
}

// What must come out of connection `c`, by its record: every whole PDU up
// to the relay limit before the first bad item, in order, and nothing else.
inline SentExpect sender_expect(const SentConnection &c)
{
    SentExpect e;
    for (const SentItem &i : c.items) {
        if (i.kind == SENT_BAD) {
            e.ends = true;
            break;
        }
        if (i.kind == SENT_LONG)
            e.passed_over++;
        else
            e.out.push_back(&i);
    }
    return e;
}

// The bytes of connection `c`, as its agent writes them.
inline SentBytes sender_bytes(const SentConnection &c)
{
    SentBytes all;
    for (const SentItem &i : c.items)
        all.insert(all.end(), i.bytes.begin(), i.bytes.end());
    return all;
}
