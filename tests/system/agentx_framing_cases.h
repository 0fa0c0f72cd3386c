// The framing cases of both daemons' agent sockets, written from the
// agent's side: on one connection it writes a first PDU that sets its byte
// order (an Open for nuvd, a small Notify for nuvrev, in its form), the
// Notify-PDU number 1, the case's item, and the Notify-PDUs 2 and 3, all in
// sends of random sizes through the real socket. Its record says what the
// item is: a whole PDU (it must arrive), an honest PDU too long to forward
// (passed over: the PDUs around it arrive), or bytes that are no PDU of
// this connection (nothing after them may arrive, and the connection
// ends). Payloads are tiled with small whole PDUs, so that any framing
// inside them would show at the BMC or as traps.
#pragma once

#include <cstdio>
#include <random>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "proxy/packet.h"
#include "tests/support/agentx_pdu.h"
#include "tests/support/sandbox_log.h"

// The byte-order forms an agent writes.
enum FramingForm {
    FRAMING_HOST,  // the host agent: the network-byte-order flag over little-endian fields
    FRAMING_RFC,   // RFC 2741: the flag over big-endian fields
    FRAMING_CLEAR, // flag clear, little-endian
};

// What the item is, as the agent knows it.
enum FramingKind {
    FRAMING_WHOLE, // a whole PDU of the connection, up to 4080 bytes: it arrives
    FRAMING_LONG,  // an honest PDU over 4080 bytes: passed over, with one line
    FRAMING_BAD,   // no PDU of the connection: the connection ends, with one line
};

// The fault a daemon logs for the item.
enum FramingLine {
    LINE_NONE,
    LINE_PASSED_OVER, // a PDU over 4080 bytes, below 64 KiB
    LINE_OUT_OF_STEP, // a header that is no PDU's
    LINE_OVERSIZED,   // a length of 64 KiB or more
    LINE_UNSOUND,     // a first flag-set PDU that does not read in its order
    FRAMING_LINES,
};

// The LOG_ERR lines since the mark that hold `text`.
inline int framing_err_lines(const char *text)
{
    int n = 0;
    for (const SyslogLine &l : syslog_since_mark())
        n += l.level == "err" && l.text.find(text) != std::string::npos;
    return n;
}

inline uint8_t framing_fields(FramingForm form)
{
    return form == FRAMING_RFC ? AGENTX_NETWORK_BYTE_ORDER : 0;
}

// Sets the flags byte of `p` as `form` has it.
inline Bytes framing_flag(Bytes p, FramingForm form)
{
    p[2] = form == FRAMING_CLEAR ? 0 : AGENTX_NETWORK_BYTE_ORDER;
    return p;
}

// Notify-PDU number `n` of the cases: trap OID 1.3.6.1.4.1.232.0.n (its
// specific-trap is n), packetID n, in `form`; with `payload`, a last
// OCTET STRING binding brings its payload to exactly that many bytes.
inline Bytes framing_notify(int n, FramingForm form, size_t payload = 0)
{
    AgentxPdu b;
    b.network_order = form == FRAMING_RFC;
    b.uptime(100 + static_cast<uint32_t>(n)).trap_oid("1.3.6.1.4.1.232.0." + std::to_string(n));
    if (payload > 0) {
        // The binding's type and reserved, its name of four sub-identifiers
        // under a prefix, its length.
        size_t head = b.body.size() + 4 + 4 + 4 * 4 + 4;
        b.octets(4, "1.3.6.1.4.1.232.9.1", std::string(payload - head, 'p'));
    }
    return framing_flag(b.pdu(AGENTX_NOTIFY_PDU, static_cast<uint32_t>(n)), form);
}

// An Open-PDU in `form`, every field in its order.
inline Bytes framing_open(FramingForm form)
{
    return framing_flag(agentx_pdu_ids(AGENTX_OPEN_PDU, 0, 0, 1,
                                       open_payload("framing", framing_fields(form)),
                                       framing_fields(form)),
                        form);
}

// `n` bytes of tiles: whole flag-clear Notify-PDUs of 24 bytes back to back.
inline Bytes framing_tiles(size_t n)
{
    Bytes out;
    uint32_t id = 500;
    while (out.size() < n) {
        Bytes t = agentx_pdu_ids(AGENTX_NOTIFY_PDU, 1, 2, id++, Bytes(4, 0x5a));
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(n);
    return out;
}

// A Notify-PDU header of `form` announcing `payload` bytes, followed by
// `body` bytes of tiles (the payload itself when they are equal).
inline Bytes framing_header(uint32_t payload, size_t body, FramingForm form)
{
    Bytes p = agentx_pdu_header(AGENTX_NOTIFY_PDU, 7, 0, 1, payload, framing_fields(form));
    return cat({framing_flag(p, form), framing_tiles(body)});
}

struct FramingCase {
    const char *label;
    FramingForm form; // the agent's: its first PDU and its Notify-PDUs
    Bytes (*item)();  // the case's item
    FramingKind kind; // what it is
    FramingLine line; // the line the daemon logs for it
    bool one_send;    // the whole connection in one send, else in sends of random sizes
};

// The rows of a fault found on main: each payload tiled.
inline Bytes framing_clear_70012()
{
    return framing_header(70012, 70012, FRAMING_CLEAR);
}
inline Bytes framing_clear_1mib()
{
    return framing_header(1 << 20, 1 << 20, FRAMING_CLEAR);
}
inline Bytes framing_version_2()
{
    Bytes p = framing_header(100, 70012, FRAMING_HOST);
    p[0] = 2;
    return p;
}
inline Bytes framing_rfc_65536()
{
    return framing_header(65536, 65536, FRAMING_RFC);
}
inline Bytes framing_rfc_131072()
{
    return framing_header(131072, 131072, FRAMING_RFC);
}
// The host agent's payloads of 256 and 512: length bytes 00 01 00 00 and
// 00 02 00 00, as an RFC peer's 65,536 and 131,072 would read.
inline Bytes framing_host_256()
{
    return framing_notify(4, FRAMING_HOST, 256);
}
inline Bytes framing_host_512()
{
    return framing_notify(4, FRAMING_HOST, 512);
}
inline Bytes framing_5000_host()
{
    return framing_header(4980, 4980, FRAMING_HOST);
}
inline Bytes framing_5000_rfc()
{
    return framing_header(4980, 4980, FRAMING_RFC);
}
inline Bytes framing_5000_clear()
{
    return framing_header(4980, 4980, FRAMING_CLEAR);
}
inline Bytes framing_65532_host()
{
    return framing_header(65532, 65532, FRAMING_HOST);
}
inline Bytes framing_version_0()
{
    Bytes p = framing_header(100, 100, FRAMING_CLEAR);
    p[0] = 0;
    return p;
}
inline Bytes framing_type_99()
{
    Bytes p = framing_header(100, 100, FRAMING_HOST);
    p[1] = 99;
    return p;
}
inline Bytes framing_length_30()
{
    return framing_header(30, 30, FRAMING_CLEAR);
}
inline Bytes framing_length_fffffff0()
{
    return framing_header(0xfffffff0u, 100, FRAMING_CLEAR);
}
inline Bytes framing_clear_65536()
{
    return framing_header(65536, 300, FRAMING_CLEAR);
}
// 0x00010004 big-endian reads 0x04000100 little-endian: impossible both ways.
inline Bytes framing_length_10004()
{
    return framing_header(0x00010004, 100, FRAMING_RFC);
}
// A Notify-PDU of the host agent on an RFC peer's connection.
inline Bytes framing_host_on_rfc()
{
    return framing_notify(4, FRAMING_HOST);
}

inline const FramingCase FRAMING_CASES[] = {
    {"flag clear 70012 bytes tiled", FRAMING_HOST, framing_clear_70012, FRAMING_BAD, LINE_OVERSIZED,
     false},
    {"flag clear 70012 bytes tiled in one send", FRAMING_HOST, framing_clear_70012, FRAMING_BAD,
     LINE_OVERSIZED, true},
    {"flag clear 1 MiB tiled", FRAMING_HOST, framing_clear_1mib, FRAMING_BAD, LINE_OVERSIZED,
     false},
    {"version 2 header then tiles", FRAMING_HOST, framing_version_2, FRAMING_BAD, LINE_OUT_OF_STEP,
     false},
    {"RFC peer 65536 tiled", FRAMING_RFC, framing_rfc_65536, FRAMING_BAD, LINE_OVERSIZED, false},
    {"RFC peer 65536 tiled in one send", FRAMING_RFC, framing_rfc_65536, FRAMING_BAD,
     LINE_OVERSIZED, true},
    {"RFC peer 131072 tiled", FRAMING_RFC, framing_rfc_131072, FRAMING_BAD, LINE_OVERSIZED, false},
    {"host agent payload 256", FRAMING_HOST, framing_host_256, FRAMING_WHOLE, LINE_NONE, false},
    {"host agent payload 512", FRAMING_HOST, framing_host_512, FRAMING_WHOLE, LINE_NONE, true},
    {"5000 bytes host form", FRAMING_HOST, framing_5000_host, FRAMING_LONG, LINE_PASSED_OVER,
     false},
    {"5000 bytes host form in one send", FRAMING_HOST, framing_5000_host, FRAMING_LONG,
     LINE_PASSED_OVER, true},
    {"5000 bytes RFC form", FRAMING_RFC, framing_5000_rfc, FRAMING_LONG, LINE_PASSED_OVER, false},
    {"5000 bytes flag clear", FRAMING_RFC, framing_5000_clear, FRAMING_LONG, LINE_PASSED_OVER,
     false},
    {"largest passed over host form", FRAMING_HOST, framing_65532_host, FRAMING_LONG,
     LINE_PASSED_OVER, false},
    {"version 0", FRAMING_CLEAR, framing_version_0, FRAMING_BAD, LINE_OUT_OF_STEP, false},
    {"type 99", FRAMING_HOST, framing_type_99, FRAMING_BAD, LINE_OUT_OF_STEP, true},
    {"length not a multiple of 4", FRAMING_CLEAR, framing_length_30, FRAMING_BAD, LINE_OUT_OF_STEP,
     false},
    {"length 0xfffffff0", FRAMING_CLEAR, framing_length_fffffff0, FRAMING_BAD, LINE_OVERSIZED,
     false},
    {"flag clear length 65536", FRAMING_CLEAR, framing_clear_65536, FRAMING_BAD, LINE_OVERSIZED,
     false},
    {"impossible both ways", FRAMING_RFC, framing_length_10004, FRAMING_BAD, LINE_OVERSIZED, true},
    {"host agent's PDU on an RFC peer's connection", FRAMING_RFC, framing_host_on_rfc, FRAMING_BAD,
     LINE_OVERSIZED, false},
};

// The connection of case `c` after its `first` PDU: the Notify-PDUs 1 to 3
// around the item.
inline std::vector<Bytes> framing_sent(const FramingCase &c, const Bytes &first)
{
    return {first, framing_notify(1, c.form), c.item(), framing_notify(2, c.form),
            framing_notify(3, c.form)};
}

// What must arrive of `sent`, by the agent's record: the whole PDUs up to
// 4080 bytes before the item if it is bad, or every whole one.
inline std::vector<Bytes> framing_expected(const FramingCase &c, const std::vector<Bytes> &sent)
{
    std::vector<Bytes> out;
    for (size_t i = 0; i < sent.size(); i++) {
        if (i == 2 && c.kind == FRAMING_BAD)
            break;
        if (sent[i].size() <= AGENTX_MAX_PDU)
            out.push_back(sent[i]);
    }
    return out;
}

// Writes `bytes` to `fd` in one send or in sends of random sizes (1 byte to
// 9,000, from `seed`), as a real agent's writes fall. A daemon that ends
// the connection midway makes the sends fail: returns the bytes sent.
inline size_t framing_write(int fd, const Bytes &bytes, bool one_send, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> size(1, 9000);
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t n = one_send ? bytes.size() - pos : std::min(size(rng), bytes.size() - pos);
        ssize_t sent = send(fd, bytes.data() + pos, n, MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        pos += static_cast<size_t>(sent);
    }
    return pos;
}

// A seed for the sends of one case, named in its failures.
inline unsigned framing_seed()
{
    return std::random_device{}();
}
