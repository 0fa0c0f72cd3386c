// libFuzzer target: the reader of the platform's interface listing
// (host_ipaddress_from_output, the parser behind get_host_ipaddress), given
// the listing as a stream.
//
// Input: byte 0 turns the debug lines on (bit 0); the rest is the command's
// output. Checked: host_ipaddress ends with a zero inside its 32 bytes; an address
// found is one blank-free field of the output (none made up).
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FuzzGuard guard;
    std::vector<uint8_t> out(data + 1, data + size);
    // fmemopen wants at least one byte; an empty output is one that ends at once.
    FILE *f = fmemopen(out.empty() ? nullptr : out.data(), out.size(), "r");
    if (f == nullptr && !out.empty())
        fuzz_fail("fmemopen");
    memset(host_ipaddress, 0, sizeof(host_ipaddress));
    if (f != nullptr) {
        proxy_debug_on = data[0] & 1;
        host_ipaddress_from_output(f);
        proxy_debug_on = false;
        fclose(f);
    }
    size_t len = strnlen(host_ipaddress, sizeof(host_ipaddress));
    if (len == sizeof(host_ipaddress))
        fuzz_fail("host address without its terminating zero");
    if (len > 0) {
        if (strpbrk(host_ipaddress, " \t\r\n\v\f") != nullptr)
            fuzz_fail("host address holding a blank");
        if (memmem(out.data(), out.size(), host_ipaddress, len) == nullptr)
            fuzz_fail("host address that the output does not hold");
    }
    return 0;
}
