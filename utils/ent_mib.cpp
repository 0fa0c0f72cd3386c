// Entity-MIB registration file and the BMC's network settings queries.
#include "utils/ent_mib.h"

#include "utils/byte_order.h"
#include "utils/debug_log.h"
#include "utils/kzo_channel.h"
#include "utils/kzo_request.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// The read community announced for the BMC's agent (a build setting).
#ifndef NUV_ENT_MIB_COMMUNITY
#define NUV_ENT_MIB_COMMUNITY "korvel"
#endif

// Zero lies before the current time, so the first update_ent_mib_xml() call does its work at once.
time_t g_ent_mib_next_update = 0;

namespace
{

constexpr uint16_t CMD_IPV4_SETTINGS = 0x0032;
constexpr uint16_t CMD_IPV6_SETTINGS = 0x0120;
constexpr int SETTINGS_REQUEST_LEN = 8;
constexpr int IPV4_RESPONSE_LEN = 276;
constexpr int IPV6_RESPONSE_LEN = 512;

// IPv4 answer: the address, least significant byte first.
constexpr int IPV4_ADDRESS = 32;
// IPv6 answer: the packet's error code, the option word, the address table.
constexpr int IPV6_ERRCODE = 8;
constexpr int IPV6_OPTIONS = 12;
constexpr int IPV6_ADDRS = 20;
constexpr int IPV6_ADDR_SIZE = 20;
// Twelve entries of 20 bytes from offset 20 end at byte 260, inside the 512-byte answer buffer, so
// the scan in get_Kzo_IPv6() needs no bounds check of its own.
constexpr int IPV6_ADDR_COUNT = 12;
// Within an entry the address takes bytes 0 to 15; an entry is used only when the byte at 18 is 0.
constexpr int IPV6_ADDR_STATE = 18;

// Both address queries write up to this many bytes to `out`, so a caller's buffer must be at least
// as large.
constexpr int ADDR_TEXT_SIZE = 128;

// One header-only settings query on a newly claimed channel: 0 with the
// answer in `resp`, the exchange's -1, or 1 when no channel was claimed.
int ent_mib_query(uint16_t command, std::vector<uint8_t> &resp, const char *who)
{
    int ch = openMP();
    if (ch < 0) {
        debug_log("utils: %s: openMP() failed\n", who);
        return 1;
    }
    // getResponse() writes its header into these eight bytes, so the request must be writable and
    // no shorter than the header.
    std::vector<uint8_t> req(SETTINGS_REQUEST_LEN, 0);
    // A short answer is padded with zeros up to the size of `resp`, so the callers can read their
    // fixed offsets whatever length came back.
    int rc = getResponse(ch, command, req.data(), SETTINGS_REQUEST_LEN, resp.data(),
                         static_cast<int>(resp.size()), nullptr);
    // The channel is released before the result is looked at, so a failed exchange does not keep
    // it claimed.
    closeMP(ch);
    return rc;
}

// The text of a 16-byte IPv6 address: eight groups of four hexadecimal
// digits (leading zeros kept) joined by ":", with the longest run of two
// or more all-zero groups (the first of equal runs) written once as "::".
void ent_mib_ipv6_text(const uint8_t *addr, char *out, size_t size)
{
    auto zero = [addr](int g) { return addr[2 * g] == 0 && addr[2 * g + 1] == 0; };
    // A start of -1 means no run was found; it equals no group number, so the output loop then
    // writes all eight groups.
    int run_start = -1, run_len = 0;
    for (int g = 0; g < 8; g++) {
        int len = 0;
        while (g + len < 8 && zero(g + len))
            len++;
        // The strict comparison keeps the first of equal runs, and a lone zero group is still
        // written as 0000.
        if (len >= 2 && len > run_len) {
            run_start = g;
            run_len = len;
        }
        // The group that ended the run is known to be non-zero, so the loop's own increment may
        // step over it.
        g += len;
    }

    // Example: groups fe80, three zero groups, 0211, 22ff, fe33, 4455 give run_start 1 and run_len
    // 3. The loop writes "fe80", then "::", goes on at group 4 without a separator, and ends with
    // "fe80::0211:22ff:fe33:4455".
    size_t n = 0;
    out[0] = 0;
    for (int g = 0; g < 8; g++) {
        int w;
        if (g == run_start) {
            // "::" stands for the run and the separators around it.
            w = snprintf(out + n, size - n, "::");
            g += run_len - 1;
        } else {
            bool first = g == 0 || g == run_start + run_len;
            w = snprintf(out + n, size - n, "%s%02x%02x", first ? "" : ":", addr[2 * g],
                         addr[2 * g + 1]);
        }
        if (w < 0 || static_cast<size_t>(w) >= size - n)
            return;
        n += static_cast<size_t>(w);
    }
}

int ent_mib_write(const char *address)
{
    FILE *f = fopen(ENT_MIB_FILE, "w+");
    if (f == nullptr) {
        error_log("Failed to create file %s\n", ENT_MIB_FILE);
        return 1;
    }
    fprintf(f, "<vmw_ent_mib version=\"1.0\">\n");
    fprintf(f, "<logical>\n");
    fprintf(f, "<Descr>BMC SNMP Management Agent</Descr>\n");
    fprintf(f, "<Type>1.3.6.1.2.1</Type>\n");
    fprintf(f, "<Community>%s</Community>\n", NUV_ENT_MIB_COMMUNITY);
    fprintf(f, "<TAddress>%s</TAddress>\n", address);
    fprintf(f, "<TDomain>1.3.6.1.2.1.100.1.1</TDomain>\n");
    fprintf(f, "<ContextEngineID>None</ContextEngineID>\n");
    fprintf(f, "<ContextName>None</ContextName>\n");
    fprintf(f, "</logical>\n");
    fprintf(f, "</vmw_ent_mib>\n");
    fclose(f);
    return 0;
}

} // namespace

int get_Kzo_IPv4(char *out)
{
    std::vector<uint8_t> resp(IPV4_RESPONSE_LEN, 0);
    int rc = ent_mib_query(CMD_IPV4_SETTINGS, resp, "get_Kzo_IPv4");
    if (rc != 0)
        return rc;
    const uint8_t *a = resp.data() + IPV4_ADDRESS;
    char text[ADDR_TEXT_SIZE] = {};
    snprintf(text, sizeof(text), "%d.%d.%d.%d", a[3], a[2], a[1], a[0]);
    debug_log("utils: get_Kzo_IPv4(): Kzo IPv4 address is [%s]\n", text);
    if (out != nullptr)
        snprintf(out, ADDR_TEXT_SIZE, "%s", text);
    return 0;
}

int get_Kzo_IPv6(char *out, int *ipv6enabled, int *ipv4enabled)
{
    std::vector<uint8_t> resp(IPV6_RESPONSE_LEN, 0);
    int rc = ent_mib_query(CMD_IPV6_SETTINGS, resp, "get_Kzo_IPv6");
    if (rc != 0)
        return rc;
    // The caller's variables keep their values on this path although the result is 0, so a caller
    // has to preset them, as update_ent_mib_xml() does.
    if (get_le32(resp.data() + IPV6_ERRCODE) != 0)
        return 0;
    const uint32_t options = get_le32(resp.data() + IPV6_OPTIONS);
    // Bit 0 is the IPv6 switch and bit 1 the IPv4 switch: options 0x2 gives v6 = 0 and v4 = 1.
    const int v6 = options & 0x1;
    const int v4 = (options >> 1) & 0x1;
    debug_log("utils: get_Kzo_IPv6(): ipv6Options is [0x%x], ipv6enabled is [%d], ipv4enabled is "
              "[%d]\n",
              options, v6, v4);
    if (ipv6enabled != nullptr)
        *ipv6enabled = v6;
    if (ipv4enabled != nullptr)
        *ipv4enabled = v4;

    char text[ADDR_TEXT_SIZE] = {};
    for (int k = 0; v6 == 1 && k < IPV6_ADDR_COUNT; k++) {
        const uint8_t *entry = resp.data() + IPV6_ADDRS + IPV6_ADDR_SIZE * k;
        if (entry[IPV6_ADDR_STATE] != 0)
            continue;
        debug_log("utils: get_Kzo_IPv6(): ipv6addr[%d] state is [%d]\n", k, 0);
        ent_mib_ipv6_text(entry, text, sizeof(text));
        debug_log("utils: get_Kzo_IPv6(): ipv6addr[%d] address is [%s]\n", k, text);
        break;
    }
    if (out != nullptr)
        snprintf(out, ADDR_TEXT_SIZE, "%s", text);
    return 0;
}

int update_ent_mib_xml()
{
    const time_t now = time(nullptr);
    if (now < g_ent_mib_next_update)
        return 0;
    debug_log("entity:  update_ent_mib_xml...");
    // The next due time is set before the queries, so a failed attempt also waits the full 1800
    // seconds before the next one.
    g_ent_mib_next_update = now + ENT_MIB_HOLD_SECONDS;

    char v6_text[ADDR_TEXT_SIZE] = {};
    int v6_enabled = 0, v4_enabled = 0;
    const int v6_rc = get_Kzo_IPv6(v6_text, &v6_enabled, &v4_enabled);
    char v4_text[ADDR_TEXT_SIZE] = "0.0.0.0";
    if (get_Kzo_IPv4(v4_text) != 0)
        return 1;

    const char *address = v4_text;
    if (strstr(v4_text, "0.0.0.0") != nullptr) {
        // Without an IPv4 address the IPv6 result decides: if that query failed, an existing
        // registration file stays as it is and the call still returns 0.
        if (v6_rc != 0)
            return 0;
        address = v6_text;
    }
    return ent_mib_write(address);
}
