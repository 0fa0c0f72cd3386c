/*
 * Turns the event log into text for a person to read. event_view_main() takes the options and
 * opens the log, view_print() goes through it line by line, and event_view_row() lays one parsed
 * line out in columns. For a packet line the last column comes from the bytes themselves: the
 * "hex" field is decoded and event_view_packet() picks a describing helper by command number.
 * Other lines are described from their named fields. A logged packet may be short, so lengths are
 * compared with the offsets needed before bytes are read.
 */
#include "tools/bmcsim/event_view.h"

#include "tools/bmcsim/agentx_pdu.h"
#include "tools/bmcsim/hex.h"
#include "tools/bmcsim/options.h"
#include "tools/bmcsim/packet.h"
#include "tools/cmdline/cmdline.h"
#include "utils/byte_order.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace
{

// Longest text of the last column; the rest of a row takes 42 columns.
constexpr size_t WHAT_MAX = 58;

// A row's printable form of a text: control bytes as '.', cut to `max`.
std::string printable(const std::string &text, size_t max)
{
    // The dots count towards `max`: with 58, a text of 60 bytes keeps its first 55 and gets "...".
    // `max` must be at least 3, or the subtraction wraps around. Bytes from 0x80 up pass
    // unchanged.
    std::string out;
    for (unsigned char c : text)
        out += (c < 0x20 || c == 0x7f) ? '.' : static_cast<char>(c);
    if (out.size() > max)
        out = out.substr(0, max - 3) + "...";
    return out;
}

// The NUL-terminated (or packet-ended) text at `at`.
std::string packet_text(const uint8_t *pkt, size_t len, size_t at, size_t n)
{
    std::string s;
    // Callers that want the text up to the packet's end pass `len` as `n`. An `at` beyond the end
    // gives an empty text.
    for (size_t i = at; i < len && i < at + n && pkt[i] != 0; i++)
        s += static_cast<char>(pkt[i]);
    return s;
}

// Byte 8 holds the netfn and byte 9 the command. An NVRAM request goes on with the sub-command at
// 10, a 16-bit size at 11 and the name at 13. An answer has the completion code at 10, the status
// at 12, the value's length at 13 and the value from 15.
std::string kcs_what(const uint8_t *pkt, size_t len, bool reply)
{
    if (len < 11)
        return reply ? "KCS answer" : "KCS request";
    // The low two bits are not part of the netfn: 0xD8 gives 0x36.
    unsigned netfn = pkt[8] >> 2;
    unsigned cmd = pkt[9];
    char buf[64];
    if (reply) {
        std::string s;
        snprintf(buf, sizeof(buf), "KCS answer cc 0x%02x", pkt[10]);
        s = buf;
        // kcs_handle() sends no data with a failing completion code, so a status is looked for
        // only after code 0.
        if (len >= 13 && pkt[10] == 0) {
            snprintf(buf, sizeof(buf), ", status 0x%02x", pkt[12]);
            s += buf;
        }
        if (len > 15 && pkt[10] == 0 && pkt[12] == 0) {
            // A length that runs past the packet leaves the value out of the text: 3 value bytes
            // need a packet of at least 18.
            size_t n = get_le16(pkt + 13);
            if (n > 0 && 15 + n <= len)
                s += ", value " + hex_encode(pkt + 15, n);
        }
        return s;
    }
    // The name starts at 13, so 14 bytes are the least that can hold a part of it. Shorter
    // requests and other commands are shown by number.
    if (netfn != 0x36 || cmd != 0x02 || len < 14) {
        snprintf(buf, sizeof(buf), "KCS netfn 0x%02x cmd 0x%02x", netfn, cmd);
        return buf;
    }
    std::string name = packet_text(pkt, len, 13, len);
    if (pkt[10] == 4)
        return "KCS NVRAM get " + name;
    if (pkt[10] == 5) {
        // The value follows the name's NUL: for "AB" it starts at 13 + 2 + 1 = 16. If the packet
        // ends before a NUL, this lands one past the end and the value is shown as "?", even for
        // size 0.
        size_t value_at = 13 + name.size() + 1;
        size_t n = get_le16(pkt + 11);
        std::string value = value_at + n <= len ? hex_encode(pkt + value_at, n) : "?";
        return "KCS NVRAM set " + name + " = " + value;
    }
    snprintf(buf, sizeof(buf), "KCS NVRAM sub-command %u", pkt[10]);
    return buf;
}

std::string hello_what(const uint8_t *pkt, size_t len, bool reverse)
{
    static const char *const ops[] = {"?", "hello", "bye", "connect"};
    std::string name = reverse ? "NUV_HELLO " : "SNMP_HELLO ";
    if (len < 10)
        return name + "(short)";
    // The limit on the next line keeps the table index in range and differs by direction:
    // "connect" (3) exists only for the reverse greeting, so a forward 3 is shown as "op 3".
    unsigned op = get_le16(pkt + 8);
    return name + (op <= (reverse ? 3u : 2u) ? ops[op] : "op " + std::to_string(op));
}

std::string hello_answer_what(const uint8_t *pkt, size_t len, bool reverse)
{
    std::string s = reverse ? "NUV_HELLO answer" : "HELLO_RESPONSE";
    if (len >= 12 && get_le32(pkt + 8) != 0)
        s += ", errcode " + std::to_string(get_le32(pkt + 8));
    if (reverse && len >= 16 && get_le16(pkt + 14) != 0)
        s += ", " + std::to_string(get_le16(pkt + 14)) + " more";
    return s;
}

std::string agentx_what(const uint8_t *pkt, size_t len)
{
    if (len < PKT_HDR_SIZE + AGENTX_HEADER_SIZE)
        return "AgentX (no whole PDU)";
    std::string s = "AgentX " + agentx_type_name(pkt[PKT_HDR_SIZE + 1]);
    // The error word lies at 24 and 25 of the PDU, hence the 26 bytes. Its byte order follows flag
    // 0x10 of the PDU itself: bytes 00 05 are error 5 with the flag set and 1280 without it.
    if (pkt[PKT_HDR_SIZE + 1] == AGENTX_RESPONSE && len >= PKT_HDR_SIZE + 26) {
        uint8_t flags = pkt[PKT_HDR_SIZE + 2];
        const uint8_t *e = pkt + PKT_HDR_SIZE + 24;
        unsigned error = (flags & 0x10) ? (e[0] << 8 | e[1]) : get_le16(e);
        if (error != 0)
            s += ", error " + std::to_string(error);
    }
    return s;
}

std::string shutdown_what(const uint8_t *pkt, size_t len)
{
    if (len < 16)
        return "TLNK_SHUTDOWN (short)";
    uint32_t action = get_le32(pkt + 8);
    // Read as signed, so 0xFFFFFFFF is shown as -1 s.
    int32_t delay = static_cast<int32_t>(get_le32(pkt + 12));
    // The reboot bit wins over the abort bit; neither is a power-off.
    std::string s = "TLNK_SHUTDOWN ";
    s += (action & 1) ? "reboot" : (action & 2) ? "abort" : "poweroff";
    s += " in " + std::to_string(delay) + " s";
    std::string reason = packet_text(pkt, len, 16, len);
    if (!reason.empty())
        s += ": " + reason;
    return s;
}

std::string packet_what(const EventFields &f)
{
    std::vector<uint8_t> pkt;
    // The result of the decoding is not needed: after a bad character `pkt` keeps the bytes before
    // it, and a missing field leaves it empty. What is too short then comes out as "short packet".
    hex_decode(event_view_field(f, "hex"), pkt);
    std::string s = event_view_packet(pkt.data(), pkt.size());
    for (const char *name : {"note", "fault"}) {
        std::string v = event_view_field(f, name);
        if (!v.empty())
            s += " [" + v + "]";
    }
    return s;
}

std::string agentx_line_what(const EventFields &f)
{
    std::string s = "AgentX " + event_view_field(f, "pdu");
    std::string dir = event_view_field(f, "dir");
    if (!dir.empty())
        s += " " + dir;
    std::string note = event_view_field(f, "note");
    if (!note.empty())
        s += " [" + note + "]";
    return s;
}

// The last column of a line that is not a packet.
std::string other_what(const EventFields &f, const std::string &event)
{
    if (event == "agentx")
        return agentx_line_what(f);
    std::string s;
    // The order of this list is the order in the row, whatever the order in the log. Absent and
    // empty fields are skipped.
    for (const char *name : {"state", "address", "conn", "what", "count", "sent", "rate", "note"}) {
        std::string v = event_view_field(f, name);
        if (v.empty())
            continue;
        if (!s.empty())
            s += ", ";
        // State and note stand alone, the others follow their name, as in "up, conn 3". The inner
        // parentheses make a std::string first; without them two plain character pointers would be
        // added, which does not compile.
        s += strcmp(name, "state") == 0 || strcmp(name, "note") == 0 ? v : name + (" " + v);
    }
    return s;
}

int view_print(std::istream &in, const std::string &channel, bool json)
{
    std::string line;
    bool started = false;
    double start = 0;
    if (!json)
        printf("%s\n", event_view_head().c_str());
    while (std::getline(in, line)) {
        EventFields f;
        // Lines that do not parse are dropped with --json too, and they do not set the start time.
        if (!event_view_parse(line, f))
            continue;
        // Taken before the channel filter, so a row shows the same time with and without
        // --channel. If the log starts at 100.0 and the channel's first line is at 103.5, that row
        // shows 3.500.
        if (!started)
            start = atof(event_view_field(f, "time").c_str());
        started = true;
        if (!channel.empty() && event_view_field(f, "channel") != channel)
            continue;
        if (json)
            printf("%s\n", line.c_str());
        else
            printf("%s\n", event_view_row(f, start).c_str());
    }
    return 0;
}

} // namespace

bool event_view_parse(const std::string &line, EventFields &fields)
{
    return json_object_read(line, fields);
}

std::string event_view_field(const EventFields &fields, const char *name)
{
    // The first of several fields with the same name wins. A caller cannot tell a missing field
    // from an empty one.
    for (const auto &[n, v] : fields) {
        if (n == name)
            return v;
    }
    return "";
}

std::string event_view_packet(const uint8_t *pkt, size_t len)
{
    if (len < PKT_MIN_REQUEST)
        return "short packet";
    uint16_t cmdno = get_le16(pkt + PKT_OFF_CMDNO);
    switch (cmdno) {
    case CMD_KCS:
    case CMD_KCS | PKT_REPLY_BIT:
        // Only two case labels lead here, so a number other than CMD_KCS is the one with the reply
        // bit.
        return kcs_what(pkt, len, cmdno != CMD_KCS);
    case CMD_STATUS:
        return "status query";
    case CMD_STATUS | PKT_REPLY_BIT:
        // Byte 71 is the last one read, hence 72. The generation is signed (0xFF is shown as -1),
        // and the version's major number is the later byte: 2 at 16 and 1 at 17 give 1.2.
        if (len >= 72) {
            char buf[80];
            snprintf(buf, sizeof(buf), "status answer: generation %d, version %u.%u",
                     static_cast<int8_t>(pkt[71]), pkt[17], pkt[16]);
            return buf;
        }
        return "status answer";
    case CMD_IPV4:
        return "IPv4 settings query";
    case CMD_IPV4 | PKT_REPLY_BIT:
        return "IPv4 settings answer";
    case CMD_IPV6:
        return "IPv6 settings query";
    case CMD_IPV6 | PKT_REPLY_BIT:
        return "IPv6 settings answer";
    case CMD_SNMP_HELLO:
        return hello_what(pkt, len, false);
    case CMD_HELLO_RESPONSE:
        return hello_answer_what(pkt, len, false);
    case CMD_NUV_HELLO:
        return hello_what(pkt, len, true);
    case CMD_NUV_HELLO_RESPONSE:
        return hello_answer_what(pkt, len, true);
    case CMD_AGENTX:
    case CMD_AGENTX_REPLY:
        return agentx_what(pkt, len);
    case CMD_LOG:
        return "TLNK_OVL_LOG \"" + packet_text(pkt, len, 16, len) + "\"";
    case CMD_LOG_REPLY:
        return "log reply";
    case CMD_SHUTDOWN:
        return shutdown_what(pkt, len);
    case CMD_SHUTDOWN_REPLY:
        return "shutdown reply";
    default:
        char buf[32];
        snprintf(buf, sizeof(buf), "cmdno 0x%04x", cmdno);
        return buf;
    }
}

std::string event_view_head()
{
    char buf[160];
    // The widths must stay the same as in event_view_row(), or the headings no longer stand over
    // their columns.
    snprintf(buf, sizeof(buf), "%8s %3s %-8s %-4s %5s %6s %6s  %s", "time", "ch", "event", "dir",
             "len", "cmdno", "seqno", "what");
    return buf;
}

std::string event_view_row(const EventFields &f, double start)
{
    std::string event = event_view_field(f, "event");
    std::string cmdno;
    std::string what;
    if (event == "packet") {
        char buf[16];
        // The log has the number in decimal, the table in hex: "147" becomes 0093.
        snprintf(buf, sizeof(buf), "%04lx",
                 strtoul(event_view_field(f, "cmdno").c_str(), nullptr, 10));
        // An absent number would have been converted to 0000, so the column is left blank instead.
        cmdno = event_view_field(f, "cmdno").empty() ? "" : buf;
        what = packet_what(f);
    } else {
        what = other_what(f, event);
    }
    std::string dir = event_view_field(f, "dir");
    // The format's width only pads. Longer text has to be cut here, or it would push the later
    // columns to the right.
    if (dir.size() > 4)
        dir = dir.substr(0, 4);
    char buf[256];
    snprintf(buf, sizeof(buf), "%8.3f %3s %-8s %-4s %5s %6s %6s  %s",
             atof(event_view_field(f, "time").c_str()) - start,
             event_view_field(f, "channel").c_str(), printable(event, 8).c_str(), dir.c_str(),
             event_view_field(f, "len").c_str(), cmdno.c_str(),
             event_view_field(f, "seqno").c_str(), printable(what, WHAT_MAX).c_str());
    std::string row = buf;
    // Removes the padding left when the last columns are empty.
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

int event_view_main(int argc, char **argv)
{
    static const option view_options[] = {
        {"events", required_argument, nullptr, 'e'}, {"channel", required_argument, nullptr, 'c'},
        {"table", no_argument, nullptr, 't'},        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    std::string path = EVENTS_DEFAULT_PATH;
    std::string channel;
    bool json = false;
    // getopt_long() keeps its state in globals: its own messages are turned off because errors are
    // reported below, and scanning restarts at 1, after "events", in case the options of an outer
    // command were parsed before.
    opterr = 0;
    optind = 1;
    int c;
    // The '+' stops at the first operand, which is then refused after the loop. The ':' makes a
    // missing argument come back as ':' instead of '?'; both end in the default case.
    while ((c = getopt_long(argc, argv, "+:h", view_options, nullptr)) != -1) {
        switch (c) {
        case 'e':
            path = optarg;
            break;
        case 'c':
            channel = optarg;
            if (channel.empty() || channel.find_first_not_of("0123456789") != std::string::npos)
                return cmdline_usage_error("bmcsim ctl events", "--channel takes a number");
            // The filter compares texts, so leading zeros have to go: "007" becomes "7".
            channel = std::to_string(atoi(channel.c_str()));
            break;
        case 't':
            // The later of --table and --json wins.
            json = false;
            break;
        case 'j':
            json = true;
            break;
        case 'h':
            puts("usage: bmcsim ctl events [--events PATH] [--channel N] [--table|--json]");
            return 0;
        default:
            return cmdline_option_error("bmcsim ctl events", c, argv, view_options);
        }
    }
    if (optind < argc)
        return cmdline_usage_error("bmcsim ctl events", "takes no operands");
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "bmcsim ctl events: %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    return view_print(in, channel, json);
}
