/*
 * Turns the text form of the BMC's settings into BmcConfig fields and back, and does the same for
 * channel lists. config_set() picks a parser by key, and a field is stored only after its whole
 * text has been checked, so a refused value leaves the configuration as it was. config_show()
 * prints each setting as a key and the words that config_set() takes back. The setters report an
 * empty string for success or the reason for a refusal, while the number and list parsers return a
 * bool and leave their output untouched on failure.
 */
#include "tools/bmcsim/config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

BmcConfig g_config;

// Base 0 lets strtol read 0x20A as 522 and, because of the leading zero, 010 as octal 8. The whole
// text must be used up: 12x is refused because `end` stops at the x.
bool parse_number(const std::string &text, long min, long max, long &out)
{
    // For an empty text strtol gives 0 and leaves `end` on the terminator, so without this test it
    // would pass as the number 0.
    if (text.empty())
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise look like a refusal here.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

bool parse_channel_list(const std::string &text, std::array<bool, BMC_CHANNELS> &out)
{
    // Collected aside so that a bad item late in the list leaves `out` alone. An empty text skips
    // the loop and yields no channels.
    std::array<bool, BMC_CHANNELS> set{};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        // Any dash makes the item a range, so -3 is a range with an empty low end and is refused.
        // 5-7 gives lo 5 and hi 7.
        size_t dash = item.find('-');
        long lo = 0;
        long hi = 0;
        if (dash == std::string::npos) {
            if (!parse_number(item, 0, BMC_CHANNELS - 1, lo))
                return false;
            hi = lo;
        } else if (!parse_number(item.substr(0, dash), 0, BMC_CHANNELS - 1, lo) ||
                   !parse_number(item.substr(dash + 1), 0, BMC_CHANNELS - 1, hi) || hi < lo) {
            return false;
        }
        for (long n = lo; n <= hi; n++)
            set[n] = true;
        // After the last item `pos` lies past the end and the loop stops. After a trailing comma
        // it would stop as well, without seeing the empty item, hence the test that follows.
        pos = comma + 1;
        if (comma + 1 == text.size())
            return false; // trailing comma
    }
    out = set;
    return true;
}

std::string format_channel_list(const std::array<bool, BMC_CHANNELS> &set)
{
    std::string s;
    for (int n = 0; n < BMC_CHANNELS; n++) {
        if (!set[n])
            continue;
        // Channels 0, 1, 2 and 5 come out as 0-2,5. Moving n to the end of the run keeps its
        // channels from being written again.
        int last = n;
        while (last + 1 < BMC_CHANNELS && set[last + 1])
            last++;
        if (!s.empty())
            s += ',';
        s += std::to_string(n);
        if (last > n)
            s += "-" + std::to_string(last);
        n = last;
    }
    return s;
}

uint32_t config_date_word(const BmcConfig &c)
{
    // 2019-05-17 gives 29 << 26 | 5 << 22 | 17 << 17 = 0x75620000; the low 17 bits stay zero.
    return static_cast<uint32_t>(c.year - 1990) << 26 | static_cast<uint32_t>(c.month) << 22 |
           static_cast<uint32_t>(c.day) << 17;
}

namespace
{

std::string set_date(BmcConfig &c, const std::string &text)
{
    int y = 0;
    int m = 0;
    int d = 0;
    char tail = 0;
    // The %c catches anything after the day: 2019-05-17x makes four conversions instead of three
    // and is refused.
    if (sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
        return "date must be YYYY-MM-DD";
    // The date word has six bits for the year's offset from 1990, so 63 is the largest that fits.
    if (y < 1990 || y > 1990 + 63 || m < 1 || m > 12 || d < 1 || d > 31)
        return "date out of range (1990-2053, month 1-12, day 1-31)";
    c.year = y;
    c.month = m;
    c.day = d;
    return "";
}

std::string set_ipv4(BmcConfig &c, const std::string &text)
{
    std::array<uint8_t, 4> a{};
    if (inet_pton(AF_INET, text.c_str(), a.data()) != 1)
        return "bad IPv4 address: " + text;
    c.ipv4 = a;
    return "";
}

std::string set_flag(bool &flag, const std::string &text)
{
    if (text != "0" && text != "1")
        return "flag must be 0 or 1";
    flag = text == "1";
    return "";
}

std::string parse_ipv6_entry(const std::string &word, Ipv6Entry &e)
{
    std::string addr = word;
    long state = 0;
    // fe80::1@2 is split into the address fe80::1 and state 2; without an @ the state stays 0, the
    // active address.
    size_t at = word.find('@');
    if (at != std::string::npos) {
        addr = word.substr(0, at);
        if (!parse_number(word.substr(at + 1), 0, 255, state))
            return "bad IPv6 entry state in " + word;
    }
    if (inet_pton(AF_INET6, addr.c_str(), e.addr.data()) != 1)
        return "bad IPv6 address: " + addr;
    e.state = static_cast<uint8_t>(state);
    return "";
}

std::string one_value(const std::vector<std::string> &values, const std::string &key)
{
    return values.size() == 1 ? "" : key + " takes one value";
}

} // namespace

std::string config_add_ipv6(BmcConfig &c, const std::string &word)
{
    if (c.ipv6.size() >= BMC_IPV6_ENTRIES)
        return "at most 12 IPv6 addresses";
    Ipv6Entry e;
    std::string err = parse_ipv6_entry(word, e);
    if (err.empty())
        c.ipv6.push_back(e);
    return err;
}

std::string config_set(BmcConfig &c, const std::string &key, const std::vector<std::string> &values)
{
    if (key == "ipv6") {
        // The new list is built in a copy, so one bad word or a thirteenth address leaves the old
        // list in place. No words at all empties the list.
        BmcConfig tmp = c;
        tmp.ipv6.clear();
        for (const std::string &w : values) {
            std::string err = config_add_ipv6(tmp, w);
            if (!err.empty())
                return err;
        }
        c.ipv6 = tmp.ipv6;
        return "";
    }
    // This also guards values[0] below, which does not exist for an empty list.
    std::string err = one_value(values, key);
    if (!err.empty())
        return err;
    const std::string &v = values[0];
    long n = 0;
    if (key == "generation") {
        if (!parse_number(v, -128, 127, n))
            return "generation must be -128..127";
        c.generation = static_cast<int>(n);
        return "";
    }
    if (key == "version") {
        if (!parse_number(v, 0, 0xFFFF, n))
            return "version must be 0x0000..0xFFFF (major high byte, minor low byte)";
        c.version = static_cast<uint16_t>(n);
        return "";
    }
    if (key == "date")
        return set_date(c, v);
    if (key == "ipv4")
        return set_ipv4(c, v);
    if (key == "ipv6-enabled")
        return set_flag(c.ipv6_enabled, v);
    if (key == "ipv4-enabled")
        return set_flag(c.ipv4_enabled, v);
    if (key == "ipv6-errcode") {
        // The upper limit needs a long wider than 32 bits, as on 64-bit Linux.
        if (!parse_number(v, 0, 0xFFFFFFFFL, n))
            return "ipv6-errcode must be a 32-bit number";
        c.ipv6_errcode = static_cast<uint32_t>(n);
        return "";
    }
    return "unknown setting: " + key;
}

std::vector<std::string> config_show(const BmcConfig &c)
{
    char buf[128];
    std::vector<std::string> lines;
    lines.push_back("generation " + std::to_string(c.generation));
    snprintf(buf, sizeof(buf), "version 0x%04X", c.version);
    lines.push_back(buf);
    snprintf(buf, sizeof(buf), "date %04d-%02d-%02d", c.year, c.month, c.day);
    lines.push_back(buf);
    snprintf(buf, sizeof(buf), "ipv4 %u.%u.%u.%u", c.ipv4[0], c.ipv4[1], c.ipv4[2], c.ipv4[3]);
    lines.push_back(buf);
    lines.push_back(std::string("ipv6-enabled ") + (c.ipv6_enabled ? "1" : "0"));
    lines.push_back(std::string("ipv4-enabled ") + (c.ipv4_enabled ? "1" : "0"));
    // With no addresses the line is the key alone, which config_set() reads back as an empty list.
    std::string v6 = "ipv6";
    for (const Ipv6Entry &e : c.ipv6) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, e.addr.data(), text, sizeof(text));
        v6 += " " + std::string(text) + "@" + std::to_string(e.state);
    }
    lines.push_back(v6);
    lines.push_back("ipv6-errcode " + std::to_string(c.ipv6_errcode));
    return lines;
}
