// libFuzzer target: the KCS pass-through and NVRAM answers of the BMC.
//
// Input: one byte choosing the entry, three bytes of its arguments, then the
// BMC's answers in the form of fuzz_driver.h (with seqno stamping, answers
// can match their requests). Entries:
//   0  OsKcsExecCmd_TLNK: net function, command, response buffer size
//   1  OsGetEV on one of the named variables, destination size
//   2  getRevModeConfig, or readRevModeConfig (first argument byte odd)
//   3  getIntervalEV with a selector (10, 9, 8 or another)
// Every caller buffer is exactly as large as it claims, so the sanitizers see
// any write past it. Checked: results in their ranges, lengths within the
// buffers, and every channel released by the operations that claim one.
#include "tests/fuzz/fuzz_driver.h"
#include "tests/fuzz/fuzz_support.h"
#include "utils/kzo_channel.h"
#include "utils/nvram.h"

#include <cstdint>
#include <vector>

namespace
{

const char *const names[] = {EV_REV_MODE, EV_INTERVAL_10, EV_INTERVAL_9, EV_INTERVAL_8};

void fuzz_exchange(uint8_t netfn, uint8_t cmd, uint8_t size)
{
    int fd = openMP();
    if (fd < 0)
        fuzz_fail("no channel from the fuzz driver");
    const uint8_t request[3] = {0x04, 0x01, 0x00};
    std::vector<uint8_t> response(size);
    uint16_t received = 0xFFFF;
    uint8_t ccode = 0xEE;
    KcsRequest req{netfn, cmd, request, sizeof(request), response.data(), size, &received, &ccode};
    int rc = OsKcsExecCmd_TLNK(fd, req);
    if (rc < -1 || rc > 1)
        fuzz_fail("OsKcsExecCmd_TLNK result out of range");
    if (rc == 0 && received > KCS_PACKET_SIZE - 11)
        fuzz_fail("received length beyond the pass-through packet");
    closeMP(fd);
}

void fuzz_get(uint8_t which, uint8_t size)
{
    int fd = openMP();
    if (fd < 0)
        fuzz_fail("no channel from the fuzz driver");
    std::vector<uint8_t> dest(size);
    uint8_t status = 0;
    uint64_t len = 0xDEAD;
    int rc = OsGetEV(fd, names[which % 4], dest.data(), size, &status, &len);
    if (rc != 0 && rc != 1)
        fuzz_fail("OsGetEV result out of range");
    if (len > size)
        fuzz_fail("OsGetEV value length beyond the destination");
    if (rc == 1 && len != 0)
        fuzz_fail("OsGetEV failed with a value length");
    closeMP(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    FuzzGuard guard;
    fuzz_driver_load(data + 4, size - 4);
    switch (data[0] % 4) {
    case 0:
        fuzz_exchange(data[1], data[2], data[3]);
        break;
    case 1:
        fuzz_get(data[1], data[2]);
        break;
    case 2: {
        // Either read, by the first argument byte: the same steps.
        RevModeSetting r;
        if (data[1] & 1)
            r = readRevModeConfig();
        else
            r.value = getRevModeConfig();
        if (r.value < 0 || r.value > 255)
            fuzz_fail("getRevModeConfig answer beyond one byte");
        if (r.read != REV_MODE_ANSWERED && r.value != 0)
            fuzz_fail("a read that failed answers a value");
        if (r.read == REV_MODE_BMC_STATUS && (r.status == 0 || r.status == NVRAM_STATUS_NOT_FOUND))
            fuzz_fail("an error status that is none");
        break;
    }
    case 3: {
        static const int selectors[] = {10, 9, 8, 7};
        int64_t v = getIntervalEV(selectors[data[1] % 4]);
        if (v < 0 || v > 0xFFFFFFFFLL)
            fuzz_fail("getIntervalEV answer beyond 32 bits");
        break;
    }
    }
    if (fuzz_driver_open_count() != 0)
        fuzz_fail("a channel was left claimed");
    fuzz_driver_reset();
    return 0;
}
