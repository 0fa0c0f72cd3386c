/*
 * Writes events as JSON objects, one per line, to a single file shared by all callers.
 * event_start() begins an object and leaves it open, the add functions append fields to the text,
 * and event_write() adds the closing brace and flushes. Packet and channel events do all of this
 * in one call, while event_begin() and event_end() let other code choose the fields.
 */
#include "tools/bmcsim/event_log.h"

#include "tools/bmcsim/hex.h"
#include "tools/bmcsim/packet.h"
#include "tools/json/json_text.h"
#include "utils/byte_order.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace
{

// Null while the log is closed; events written then are dropped silently.
FILE *event_file = nullptr;

std::string event_start(const char *event, int channel)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char buf[96];
    // The microseconds are padded to six digits because they form a decimal fraction: 5000 ns is 5
    // microseconds and has to appear as .000005, not .5.
    snprintf(buf, sizeof(buf), "{\"time\":%lld.%06ld,\"event\":\"%s\"",
             static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000, event);
    std::string s = buf;
    if (channel >= 0)
        s += ",\"channel\":" + std::to_string(channel);
    return s;
}

// The value is quoted for JSON but the name is inserted as it is, so names must need no escaping.
void add_field(std::string &s, const char *name, const std::string &value)
{
    if (!value.empty())
        s += std::string(",\"") + name + "\":" + json_quote(value);
}

void add_number(std::string &s, const char *name, unsigned long value)
{
    s += std::string(",\"") + name + "\":" + std::to_string(value);
}

void event_write(const std::string &line)
{
    if (!event_file)
        return;
    fputs(line.c_str(), event_file);
    fputs("}\n", event_file);
    fflush(event_file);
}

// Creates the parent directory of `path` (one level) if it is missing.
void make_parent(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    // The result is ignored: the directory usually exists already, and if it could not be created,
    // the fopen() that follows fails.
    mkdir(path.substr(0, slash).c_str(), 0755);
}

} // namespace

int event_log_open(const std::string &path)
{
    make_parent(path);
    event_file = fopen(path.c_str(), "w");
    return event_file ? 0 : -1;
}

void event_log_close()
{
    if (event_file)
        fclose(event_file);
    event_file = nullptr;
}

void event_packet(int channel, const char *dir, const uint8_t *pkt, size_t len,
                  const std::string &service, const std::string &note, const std::string &fault)
{
    std::string s = event_start("packet", channel);
    add_field(s, "dir", dir);
    add_number(s, "len", len);
    // Each group of fields is added only when the packet is long enough to hold it, so a truncated
    // packet is still logged without reading past its end.
    if (len >= PKT_MIN_REQUEST) {
        add_number(s, "pktsize", get_le16(pkt + PKT_OFF_PKTSIZE));
        add_number(s, "seqno", get_le16(pkt + PKT_OFF_SEQNO));
        add_number(s, "cmdno", get_le16(pkt + PKT_OFF_CMDNO));
        add_number(s, "svc", get_le16(pkt + PKT_OFF_SVC));
    }
    if (len >= PKT_OFF_ERRCODE + 4)
        add_number(s, "errcode", get_le32(pkt + PKT_OFF_ERRCODE));
    if (len >= PKT_HDR_SIZE)
        add_number(s, "agentx_resp_len", get_le32(pkt + PKT_OFF_AGENTX_RESP_LEN));
    add_field(s, "service", service);
    add_field(s, "note", note);
    add_field(s, "fault", fault);
    // Hex digits need no JSON escaping. Unlike the text fields, this one is written even when it
    // is empty.
    s += ",\"hex\":\"" + hex_encode(pkt, len) + "\"";
    event_write(s);
}

void event_channel(int channel, const char *event, const std::string &note)
{
    std::string s = event_start(event, channel);
    add_field(s, "note", note);
    event_write(s);
}

EventLine event_begin(const char *event, int channel)
{
    return EventLine{event_start(event, channel)};
}

void event_add(EventLine &e, const char *name, const std::string &value)
{
    add_field(e.text, name, value);
}

void event_add_number(EventLine &e, const char *name, unsigned long value)
{
    add_number(e.text, name, value);
}

void event_add_hex(EventLine &e, const char *name, const uint8_t *data, size_t len)
{
    e.text += std::string(",\"") + name + "\":\"" + hex_encode(data, len) + "\"";
}

// Leaves the text empty, so the same EventLine needs a new event_begin() before it can carry
// another event.
void event_end(EventLine &e)
{
    event_write(e.text);
    e.text.clear();
}
