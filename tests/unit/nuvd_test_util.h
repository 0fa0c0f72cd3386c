// Helpers of the forward daemon's in-process tests: channel packets and
// AgentX PDUs as bytes, the captured system log, and the daemon's state
// set back to a fresh connection child's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvd/forward.h"
#include "nuvd/relay_agent.h"
#include "proxy/channel.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "tests/support/sandbox_log.h"
#include "tests/support/script_driver.h"
#include "utils/byte_order.h"

using Bytes = std::vector<uint8_t>;

// A channel packet: the 16-byte header, then `payload`; `size` > 0 pads
// with zeros (or cuts) to that many bytes.
inline Bytes channel_packet(uint16_t cmdno, uint16_t seqno, uint32_t errcode, uint32_t resp_len,
                            const Bytes &payload = {}, size_t size = 0, uint16_t pktsize = 0)
{
    Bytes p(16, 0);
    p.insert(p.end(), payload.begin(), payload.end());
    if (size > 0)
        p.resize(size, 0);
    put_le16(p.data(), pktsize != 0 ? pktsize : static_cast<uint16_t>(p.size()));
    put_le16(p.data() + 2, seqno);
    put_le16(p.data() + 4, cmdno);
    put_le16(p.data() + 6, 13);
    put_le32(p.data() + 8, errcode);
    put_le32(p.data() + 12, resp_len);
    return p;
}

// A forward control answer (12 bytes): seqno and errcode.
inline Bytes hello_answer(uint16_t seqno, uint32_t errcode = 0, size_t size = 12)
{
    Bytes p(size, 0);
    if (size >= 12) {
        put_le16(p.data(), static_cast<uint16_t>(size));
        put_le16(p.data() + 2, seqno);
        put_le16(p.data() + 4, HELLO_RESPONSE);
        put_le16(p.data() + 6, 13);
        put_le32(p.data() + 8, errcode);
    }
    return p;
}

// An AgentX PDU of `type` with `payload`; big-endian when `network_order`.
inline Bytes agentx_pdu(uint8_t type, uint32_t packet_id, const Bytes &payload = {},
                        bool network_order = false)
{
    uint8_t flags = network_order ? AGENTX_NETWORK_BYTE_ORDER : 0;
    Bytes p(20, 0);
    p[0] = 1;
    p[1] = type;
    p[2] = flags;
    put_agentx32(p.data() + 4, 0x11, flags);
    put_agentx32(p.data() + 8, 0x22, flags);
    put_agentx32(p.data() + 12, packet_id, flags);
    put_agentx32(p.data() + 16, static_cast<uint32_t>(payload.size()), flags);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// `n` bytes counting up from `first`.
inline Bytes counting(size_t n, uint8_t first = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

inline Bytes concat(const Bytes &a, const Bytes &b)
{
    Bytes c = a;
    c.insert(c.end(), b.begin(), b.end());
    return c;
}

// The writes made on channel `n`, in order.
inline std::vector<Bytes> writes_on(int n)
{
    std::vector<Bytes> out;
    for (const ScriptWrite &w : script_writes()) {
        if (w.channel == n)
            out.push_back(w.data);
    }
    return out;
}

// The texts logged since the mark, once every message has arrived.
inline std::vector<std::string> logged()
{
    syslog_sync();
    std::vector<std::string> texts;
    for (const SyslogLine &l : syslog_since_mark())
        texts.push_back(l.level + " " + l.text);
    return texts;
}

// True when a line logged since the mark is "LEVEL TEXT" exactly.
inline bool logged_line(const std::string &level_and_text)
{
    std::vector<std::string> t = logged();
    return std::find(t.begin(), t.end(), level_and_text) != t.end();
}

// Lines logged since the mark that contain `part`.
inline int logged_count(const std::string &part)
{
    int n = 0;
    for (const std::string &t : logged())
        n += t.find(part) != std::string::npos;
    return n;
}

// Back to a fresh connection child, with every debug switch on.
inline void nuvd_state_reset()
{
    script_reset();
    seqno_reset();
    bmc_fd = -1;
    numfds = 1;
    no_kzo_hello = 0;
    relay_agent_init();
    proxy_debug_on = true;
    proxy_channel_dump_on = true;
    proxy_agentx_dump_on = true;
    syslog_sync();
    syslog_mark();
}
