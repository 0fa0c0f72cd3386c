// libFuzzer target: the SMBIOS table reader over arbitrary device contents.
// The first input byte chooses the form: odd, the rest is the whole device
// content; even, the rest is a structure table behind a well-formed entry
// point (so that the walk, the strings and the lookups are reached at once).
// Every record, string, element and lookup is taken; the sanitizers report
// any read outside the bytes read.
#include "utils/byte_order.h"
#include "utils/smbios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

std::vector<uint8_t> fuzz_device(const uint8_t *data, size_t size)
{
    if (data[0] & 1)
        return std::vector<uint8_t>(data + 1, data + size);
    const size_t table = size - 1 > 0xFFFF ? 0xFFFF : size - 1;
    std::vector<uint8_t> dev(0x1F, 0);
    memcpy(dev.data(), "_SM_", 4);
    dev[5] = 0x1F;
    put_le16(dev.data() + 22, static_cast<uint16_t>(table));
    dev.insert(dev.end(), data + 1, data + size);
    return dev;
}

void fuzz_records()
{
    uint8_t *rec = nullptr;
    while (SmbNextRecord(&rec)) {
        for (uint8_t k = 0; k < 5; k++) {
            SmbRawString(rec, k);
            SmbString(rec, rec[1], k);
        }
        SmbRawString(rec, 255);
    }
    for (uint8_t type : {0, 1, 9, 195, 204, 222, 203}) {
        void *out = nullptr;
        int count = 0;
        if (SmbGetRecords(type, &out, &count) != 0)
            continue;
        switch (type) {
        case 0:
            SmbDumpBiosInfo(static_cast<SmbBiosInfo *>(out));
            break;
        case 1:
            SmbDumpSystemInfo(static_cast<SmbSystemInfo *>(out));
            break;
        case 9:
            SmbDumpSlots(static_cast<SmbSlot *>(out), count);
            break;
        case 195:
            SmbDumpServerSystemId(static_cast<SmbServerSystemId *>(out), count);
            break;
        case 204:
            SmbDumpEnclosure(static_cast<SmbEnclosure *>(out), count);
            break;
        case 222:
            SmbDumpYrxTable(static_cast<SmbYrxTable *>(out), count);
            break;
        }
        free(out);
    }
}

void fuzz_lookups(const uint8_t *data, size_t size)
{
    const uint8_t bus = size > 1 ? data[1] : 0;
    const uint8_t devfn = size > 2 ? data[2] : 0;
    const uint8_t dev = devfn >> 3, fn = devfn & 7;
    uint8_t *rec = nullptr;
    SmbFindRecord(bus, devfn, &rec);
    SmbFindSlotByBus(bus);
    SmbFindOnboardDevice(bus, dev, fn);
    free(SmbGetPciLocation(bus, dev, fn));
    SmbGetPartNumber(bus, dev, fn);
    SmbGetPciName(bus, dev, fn);
    SmbGetLinkedString(bus, dev, fn);
    SmbGetNicPortNum(bus, devfn);
    char serial[8] = {};
    for (size_t i = 0; i < sizeof(serial) - 1 && 3 + i < size; i++)
        serial[i] = static_cast<char>(data[3 + i] ? data[3 + i] : 'A');
    SmbGetHdLoc(serial);
    SmbGetDriveString(serial);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    SmBiosClose();
    const std::vector<uint8_t> dev = fuzz_device(data, size);
    if (SmBiosInitFrom(dev.data(), dev.size()) == 0) {
        fuzz_records();
        fuzz_lookups(data, size);
    }
    SmBiosClose();
    return 0;
}
