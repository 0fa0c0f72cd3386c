// The framing cases of both daemons' agent sockets: what an agent may write
// that is not a whole good PDU (an honest PDU longer than a packet carries,
// a header out of step, a length that lies), each followed by a good
// Notify-PDU, in the same send or in a send of its own after the daemon has
// logged the fault. Each daemon's test runs this one table and checks that
// exactly the good Notify-PDUs get through (to the BMC, or to the trap
// destination), whole and in order, and nothing else.
#pragma once

#include <string>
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

// The fault a daemon logs (one LOG_ERR line) for what comes first.
enum FramingEvent {
    FRAMING_PASSED_OVER, // a PDU over 4080 bytes, below 64 KiB: passed over whole
    FRAMING_OUT_OF_STEP, // a header that is no PDU's: the rest of the receive dropped
    FRAMING_OVERSIZED,   // a length of 64 KiB or more: the rest of the receive dropped
    FRAMING_EVENTS,
};

// The LOG_ERR lines since the mark that hold `text`.
inline int framing_err_lines(const char *text)
{
    int n = 0;
    for (const SyslogLine &l : syslog_since_mark())
        n += l.level == "err" && l.text.find(text) != std::string::npos;
    return n;
}

// Notify-PDU number `n` of the cases: trap OID 1.3.6.1.4.1.232.0.n (its
// specific-trap is n), packetID n, in `form`.
inline Bytes framing_notify(int n, FramingForm form)
{
    AgentxPdu b;
    b.network_order = form == FRAMING_RFC;
    b.uptime(100 + static_cast<uint32_t>(n)).trap_oid("1.3.6.1.4.1.232.0." + std::to_string(n));
    Bytes p = b.pdu(AGENTX_NOTIFY_PDU, static_cast<uint32_t>(n));
    p[2] = form == FRAMING_CLEAR ? 0 : AGENTX_NETWORK_BYTE_ORDER;
    return p;
}

// A Notify-PDU header of `form` announcing `payload` bytes, followed by
// `body` zero bytes (the payload itself when they are equal).
inline Bytes framing_header(uint32_t payload, size_t body, FramingForm form)
{
    Bytes p = agentx_pdu_header(AGENTX_NOTIFY_PDU, 7, 0, 1, payload,
                                form == FRAMING_RFC ? AGENTX_NETWORK_BYTE_ORDER : 0);
    p[2] = form == FRAMING_CLEAR ? 0 : AGENTX_NETWORK_BYTE_ORDER;
    p.resize(p.size() + body, 0);
    return p;
}

// An honest, zero-filled PDU of `total` bytes.
inline Bytes framing_long(size_t total, FramingForm form)
{
    return framing_header(static_cast<uint32_t>(total - AGENTX_HDR_SIZE), total - AGENTX_HDR_SIZE,
                          form);
}

struct FramingCase {
    const char *label;
    FramingForm form;
    Bytes (*first)(FramingForm form); // what the agent writes first
    FramingEvent event;               // what the daemon logs for it
    // The good Notify-PDU in the same send as `first`; else in its own send
    // once the daemon's line has appeared.
    bool same_send;
};

// The Notify-PDU numbers that get through after `c`: number 1 follows the
// fault; number 2 is sent last, on its own, and always gets through. A
// Notify-PDU behind a header that drops the rest of its receive is lost.
inline std::vector<int> framing_good(const FramingCase &c)
{
    if (c.same_send && c.event != FRAMING_PASSED_OVER)
        return {2};
    return {1, 2};
}

inline Bytes framing_5000(FramingForm form)
{
    return framing_long(5000, form);
}
inline Bytes framing_8000(FramingForm form)
{
    return framing_long(8000, form);
}
inline Bytes framing_version_0(FramingForm form)
{
    Bytes p = framing_header(100, 100, form);
    p[0] = 0;
    return p;
}
inline Bytes framing_type_99(FramingForm form)
{
    Bytes p = framing_header(100, 100, form);
    p[1] = 99;
    return p;
}
inline Bytes framing_length_30(FramingForm form)
{
    return framing_header(30, 30, form);
}
inline Bytes framing_length_fffffff0(FramingForm form)
{
    return framing_header(0xfffffff0u, 100, form);
}
// Little-endian 65,536 is 256 read big-endian: 300 bytes behind the header,
// so that a 276-byte slice would be there to forward.
inline Bytes framing_length_65536(FramingForm form)
{
    return framing_header(65536, 300, form);
}
// 0x00010004 big-endian reads 0x04000100 little-endian: both impossible,
// the smaller 64 KiB or more.
inline Bytes framing_length_10004(FramingForm form)
{
    return framing_header(0x00010004, 100, form);
}

inline const FramingCase FRAMING_CASES[] = {
    {"5000 bytes then a Notify in one send, host form", FRAMING_HOST, framing_5000,
     FRAMING_PASSED_OVER, true},
    {"5000 bytes then a Notify in two sends, host form", FRAMING_HOST, framing_5000,
     FRAMING_PASSED_OVER, false},
    {"5000 bytes then a Notify in one send, RFC form", FRAMING_RFC, framing_5000,
     FRAMING_PASSED_OVER, true},
    {"5000 bytes then a Notify in two sends, RFC form", FRAMING_RFC, framing_5000,
     FRAMING_PASSED_OVER, false},
    {"5000 bytes then a Notify in one send, flag clear", FRAMING_CLEAR, framing_5000,
     FRAMING_PASSED_OVER, true},
    {"5000 bytes then a Notify in two sends, flag clear", FRAMING_CLEAR, framing_5000,
     FRAMING_PASSED_OVER, false},
    {"8000 bytes then a Notify in one send, host form", FRAMING_HOST, framing_8000,
     FRAMING_PASSED_OVER, true},
    {"version 0", FRAMING_CLEAR, framing_version_0, FRAMING_OUT_OF_STEP, false},
    {"version 0 with a Notify behind it in the same send", FRAMING_HOST, framing_version_0,
     FRAMING_OUT_OF_STEP, true},
    {"type 99", FRAMING_HOST, framing_type_99, FRAMING_OUT_OF_STEP, false},
    {"length not a multiple of 4", FRAMING_CLEAR, framing_length_30, FRAMING_OUT_OF_STEP, false},
    {"length 0xfffffff0", FRAMING_CLEAR, framing_length_fffffff0, FRAMING_OVERSIZED, false},
    {"flag clear length 65536", FRAMING_CLEAR, framing_length_65536, FRAMING_OVERSIZED, false},
    {"impossible both ways with a Notify behind it in the same send", FRAMING_RFC,
     framing_length_10004, FRAMING_OVERSIZED, true},
};
