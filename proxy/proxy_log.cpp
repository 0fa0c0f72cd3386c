// Proxy log calls, debug switches and header dumps.
#include "proxy/proxy_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <syslog.h>

#include "proxy/packet.h"
#include "utils/byte_order.h"
#include "utils/switch_file.h"
#include "utils/syslog_client.h"

bool proxy_debug_on = false;
bool proxy_channel_dump_on = false;
bool proxy_agentx_dump_on = false;

// Taking a va_list lets proxy_log and proxy_debug share one formatter. The caller keeps ownership
// of the list and must still call va_end.
static void proxy_vlog(int level, const char *format, va_list args)
{
    char text[PROXY_LOG_BUFSIZE];
    // Only a formatting error gives a negative result, and an empty message is then written.
    // Truncation is no error: a 600-character text returns 600, and its first 511 characters are
    // logged.
    if (vsnprintf(text, sizeof text, format, args) < 0)
        text[0] = '\0';
    syslog_client_write("qeld", LOG_DAEMON, level, text);
}

void proxy_log(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    proxy_vlog(level, format, args);
    va_end(args);
}

void proxy_syslog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass below uses up args, so the copy for the second pass must be taken before
    // it.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    // An empty or failed format skips the second pass, and an empty message is still written.
    if (n > 0) {
        // vsnprintf needs room for its terminator: for "abc", n is 3, the string grows to 4, then
        // is trimmed back to 3.
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    syslog_client_write("qeld", LOG_DAEMON, level, text.c_str());
}

void proxy_debug(const char *format, ...)
{
    if (!proxy_debug_on)
        return;
    va_list args;
    va_start(args, format);
    proxy_vlog(LOG_INFO, format, args);
    va_end(args);
}

void proxy_debug_init()
{
    proxy_debug_on = false;
    proxy_channel_dump_on = false;
    proxy_agentx_dump_on = false;
    proxy_debug_on = switch_file_on(PROXY_DEBUG_FILE);
    proxy_channel_dump_on = switch_file_on(PROXY_CHANNEL_DUMP_FILE);
    proxy_agentx_dump_on = switch_file_on(PROXY_AGENTX_DUMP_FILE);
}

// A header field of the `len`-byte buffer `p`, or 0 when the field does not
// lie wholly inside it. The 12-byte forward control packets and their reply
// buffers end before agentx_resp_len, which their dump shows as 0.
static unsigned dump_field16(const uint8_t *p, size_t len, size_t off)
{
    // In a 12-byte buffer a field at offset 10 is read, while one at 11 gives 0.
    return off + 2 <= len ? get_le16(p + off) : 0;
}

static uint32_t dump_field32(const uint8_t *p, size_t len, size_t off)
{
    return off + 4 <= len ? get_le32(p + off) : 0;
}

void dump_channel(const uint8_t *packet, size_t len)
{
    // The lines below go through proxy_debug, so the general switch must be on as well before
    // anything is written.
    if (!proxy_channel_dump_on)
        return;
    // This is the size the packet claims. It is only printed; len alone bounds the reads.
    unsigned pktsize = dump_field16(packet, len, PKT_OFF_PKTSIZE);
    unsigned seqno = dump_field16(packet, len, PKT_OFF_SEQNO);
    unsigned cmdno = dump_field16(packet, len, PKT_OFF_CMDNO);
    unsigned svc = dump_field16(packet, len, PKT_OFF_SVC);
    uint32_t errcode = dump_field32(packet, len, PKT_OFF_ERRCODE);
    uint32_t resp_len = dump_field32(packet, len, PKT_OFF_AGENTX_RESP_LEN);
    proxy_debug("TLNK:\n");
    proxy_debug(" pktsize = %d, seqno = %d, cmdno = %x, svc = %x\n", static_cast<int>(pktsize),
                static_cast<int>(seqno), cmdno, svc);
    // The cast shows the error code as signed, so 0xffffffff prints as -1.
    proxy_debug(" errcode = %d, pktsize = %d, agentx_resp_len = %d\n", static_cast<int>(errcode),
                static_cast<int>(pktsize), static_cast<int>(resp_len));
}

void dump_agentx(const uint8_t *pdu, size_t len)
{
    if (!proxy_agentx_dump_on)
        return;
    // The words are read in the PDU's own order; a cut header in the one
    // its flag names.
    uint8_t flags = len > 2 ? agentx_flags(pdu) : 0;
    uint8_t order = len >= AGENTX_HDR_SIZE ? agentx_order(pdu) : flags & AGENTX_NETWORK_BYTE_ORDER;
    // Each word is bounded separately: with 18 bytes, word(12) is read but word(16) gives 0.
    auto word = [&](size_t off) { return off + 4 <= len ? get_agentx32(pdu + off, order) : 0u; };
    int version = len > 0 ? agentx_version(pdu) : 0;
    int type = len > 1 ? agentx_type(pdu) : 0;
    proxy_debug("dump_agentx()\n");
    // The payload length is printed first although it is the last header word, at offset 16.
    proxy_debug("AgentX: version = %d type = %d flags = %d payload_length = %d\nsessionID=%8x "
                "transactionID = %8x packetID = %8x\n",
                version, type, static_cast<int>(flags), static_cast<int>(word(16)), word(4),
                word(8), word(12));
}
