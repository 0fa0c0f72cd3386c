// libcheck: runs one operation of the shared BMC access library and prints
// its result, for the demonstration and for operators checking a BMC by hand.
//
//   libcheck supported            system_is_supported
//   libcheck revmode              getRevModeConfig
//   libcheck get NAME [SIZE]      OsGetEV on a channel of its own
//   libcheck set NAME HEX         OsSetEV on a channel of its own
#include "utils/debug_log.h"
#include "utils/kzo_channel.h"
#include "utils/nvram.h"
#include "utils/supported.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns 2, which sets a wrong call apart from the 1 of a failed operation.
int usage()
{
    fprintf(stderr, "usage: libcheck supported | revmode | get NAME [SIZE] | set NAME HEX\n");
    return 2;
}

// Takes two digits per byte: "0aff" gives 0x0a and 0xff. An empty text succeeds with no bytes, so
// cmd_set() tests for that itself. On failure `out` keeps the pairs before the bad one.
bool parse_hex(const char *text, std::vector<uint8_t> &out)
{
    size_t n = strlen(text);
    if (n % 2 != 0)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char byte[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        unsigned long v = strtoul(byte, &end, 16);
        // strtoul() stops at the first character that is no hex digit, so "1g" leaves `end` on the
        // g.
        if (*end != 0)
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string to_hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

int cmd_get(const char *name, unsigned size)
{
    // Tested before a channel is opened. A SIZE that is not a number arrives from atoi() as 0, and
    // a negative one as a huge unsigned value, so both end here.
    if (size == 0 || size > 256)
        return usage();
    int fd = openMP();
    if (fd < 0) {
        printf("get %s: no channel\n", name);
        return 1;
    }
    std::vector<uint8_t> value(size, 0);
    uint8_t status = 0;
    uint64_t len = 0;
    int r = OsGetEV(fd, name, value.data(), static_cast<uint16_t>(size), &status, &len);
    // Closed before the result is looked at, so the failure return below leaves no channel open.
    closeMP(fd);
    if (r != 0) {
        printf("get %s: exchange failed\n", name);
        return 1;
    }
    printf("get %s: status 0x%02x length %llu value %s\n", name, status,
           static_cast<unsigned long long>(len), to_hex(value.data(), len).c_str());
    // `r` tells whether the exchange took place and `status` what came back from it; the exit
    // status is 0 only when both are 0.
    return status == 0 ? 0 : 1;
}

int cmd_set(const char *name, const char *hex)
{
    std::vector<uint8_t> value;
    // One to 256 bytes, that is up to 512 hex digits, so the cast to 16 bits below loses nothing.
    if (!parse_hex(hex, value) || value.empty() || value.size() > 256)
        return usage();
    int fd = openMP();
    if (fd < 0) {
        printf("set %s: no channel\n", name);
        return 1;
    }
    uint8_t status = 0;
    int r = OsSetEV(fd, name, value.data(), static_cast<uint16_t>(value.size()), &status);
    closeMP(fd);
    if (r != 0) {
        printf("set %s: exchange failed\n", name);
        return 1;
    }
    printf("set %s: status 0x%02x\n", name, status);
    return status == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    debug_log_refresh();
    std::string cmd = argv[1];
    if (cmd == "supported" && argc == 2) {
        int r = system_is_supported();
        printf("system_is_supported: %d\n", r);
        // Only 1 counts as supported; any other result is printed as it is and exits with 1.
        return r == 1 ? 0 : 1;
    }
    if (cmd == "revmode" && argc == 2) {
        // The mode is only reported: the exit status is 0 whatever it is.
        printf("getRevModeConfig: %d\n", getRevModeConfig());
        return 0;
    }
    // Without SIZE one byte is asked for.
    if (cmd == "get" && (argc == 3 || argc == 4))
        return cmd_get(argv[2], argc == 4 ? static_cast<unsigned>(atoi(argv[3])) : 1);
    if (cmd == "set" && argc == 4)
        return cmd_set(argv[2], argv[3]);
    return usage();
}
