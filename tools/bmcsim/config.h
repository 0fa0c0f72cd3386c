// What this BMC reports about itself: the status record values and the
// network settings. One process-wide instance, set from the command line and
// changed at run time through the control socket.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr int BMC_CHANNELS = 16;
constexpr int BMC_IPV6_ENTRIES = 12;

struct Ipv6Entry {
    std::array<uint8_t, 16> addr{};
    uint8_t state = 0; // 0 = the active address
};

struct BmcConfig {
    int generation = 5;
    uint16_t version = 0x020A; // major in the high byte, minor in the low byte
    int year = 2019;
    int month = 5;
    int day = 17;
    std::array<uint8_t, 4> ipv4{192, 168, 0, 1}; // in the order written a.b.c.d
    bool ipv6_enabled = false;
    bool ipv4_enabled = true;
    std::vector<Ipv6Entry> ipv6;
    uint32_t ipv6_errcode = 0;
};

extern BmcConfig g_config;

// Changes one setting from its text form. Keys: generation, version, date,
// ipv4, ipv6 (replaces the address list with the given ADDR[@STATE] words),
// ipv6-enabled, ipv4-enabled, ipv6-errcode. Returns "" on success, else why
// the value was refused (the setting is then unchanged).
std::string config_set(BmcConfig &c, const std::string &key,
                       const std::vector<std::string> &values);
// Appends one ADDR[@STATE] entry to the IPv6 address list.
std::string config_add_ipv6(BmcConfig &c, const std::string &word);
// The settings as "key value" lines, in the form config_set() accepts.
std::vector<std::string> config_show(const BmcConfig &c);
// The status record's date word: year-1990 in bits 31..26, month in 25..22,
// day in 21..17.
uint32_t config_date_word(const BmcConfig &c);

// Parses a decimal or 0x-prefixed number within [min, max].
bool parse_number(const std::string &text, long min, long max, long &out);
// Parses a channel list such as "0-15", "3", "0,2,5-7" or "" (none).
bool parse_channel_list(const std::string &text, std::array<bool, BMC_CHANNELS> &out);
// The set channels of a list, written back in the form parse_channel_list reads.
std::string format_channel_list(const std::array<bool, BMC_CHANNELS> &set);
