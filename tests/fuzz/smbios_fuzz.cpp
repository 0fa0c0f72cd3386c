// libFuzzer target: the SMBIOS table reader over arbitrary device contents.
// The first input byte chooses the form: odd, the rest is the whole device
// content; even, the rest is a structure table behind a well-formed entry
// point (so that the walk, the strings and the lookups are reached at once).
// Every record, string, element and lookup is taken; the sanitizers report
// any read outside the bytes read.
#include "utils/byte_order.h"
#include "utils/smbios.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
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

void fuzz_lookup_pci(uint8_t bus, uint8_t devfn)
{
    const uint8_t dev = devfn >> 3, fn = devfn & 7;
    SmbFindSlotByBus(bus);
    SmbFindOnboardDevice(bus, dev, fn);
    free(SmbGetPciLocation(bus, dev, fn));
    SmbGetPartNumber(bus, dev, fn);
    SmbGetPciName(bus, dev, fn);
    SmbGetLinkedString(bus, dev, fn);
    SmbGetNicPortNum(bus, devfn);
}

void fuzz_lookup_serial(const char *serial)
{
    char copy[16] = {};
    snprintf(copy, sizeof(copy), "%s", serial);
    SmbGetHdLoc(copy);
    SmbGetDriveString(copy);
}

// Byte `off` of a record, 0 when the record is shorter.
uint8_t fuzz_byte(const uint8_t *rec, int off)
{
    return off < rec[1] ? rec[off] : 0;
}

// At most this many PCI functions, serials and record types are looked up
// per input: each lookup walks the whole table (some twice), so that asking
// for every record would make an input's cost grow with the square of its
// records.
constexpr size_t FUZZ_LOOKUP_KEYS = 2;

// Adds `key` to `keys` unless it is there or `keys` is full.
template <typename T> void fuzz_key_add(std::vector<T> *keys, const T &key)
{
    if (keys->size() < FUZZ_LOOKUP_KEYS &&
        std::find(keys->begin(), keys->end(), key) == keys->end())
        keys->push_back(key);
}

// The lookups, asked for the PCI functions and serials that the records
// themselves name (so that they find something), the first distinct ones
// among the first records; and the search by type and number, once for
// each of the first types met there.
void fuzz_lookups()
{
    std::vector<std::pair<uint8_t, uint8_t>> pci;
    std::vector<std::string> serials;
    std::vector<uint8_t> types;
    uint8_t *rec = nullptr;
    for (int n = 0; n < 16 && SmbNextRecord(&rec); n++) {
        switch (rec[0]) {
        case 9:
            fuzz_key_add(&pci, {fuzz_byte(rec, 15), fuzz_byte(rec, 16)});
            break;
        case 41:
            fuzz_key_add(&pci, {fuzz_byte(rec, 9), fuzz_byte(rec, 10)});
            break;
        case 203:
            fuzz_key_add(&pci, {fuzz_byte(rec, 38), fuzz_byte(rec, 39)});
            break;
        case 233:
            fuzz_key_add(&pci, {fuzz_byte(rec, 6), fuzz_byte(rec, 7)});
            break;
        case 242:
            fuzz_key_add(&serials, std::string(SmbRawString(rec, fuzz_byte(rec, 39))));
            break;
        default:
            if (types.size() < FUZZ_LOOKUP_KEYS &&
                std::find(types.begin(), types.end(), rec[0]) == types.end()) {
                types.push_back(rec[0]);
                uint8_t *same = nullptr;
                SmbFindRecord(rec[0], static_cast<uint16_t>(n), &same);
            }
            break;
        }
    }
    for (const auto &[bus, devfn] : pci)
        fuzz_lookup_pci(bus, devfn);
    for (const std::string &serial : serials)
        fuzz_lookup_serial(serial.c_str());
    fuzz_lookup_serial("");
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
        fuzz_lookups();
    }
    SmBiosClose();
    return 0;
}
