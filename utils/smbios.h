// SMBIOS table reader: loads the host's SMBIOS 2.x structure table from the
// platform's device once per process, walks its records, copies the records
// of six types into fixed-layout elements (and prints them), and ties PCI
// functions and disk serial numbers to the strings of the server's OEM
// records.
//
// Every record that the walk yields lies wholly inside the bytes read
// (header, formatted area and string set), and a field that lies beyond a
// record's formatted area reads as absent: 0, or no string.
#pragma once

#include <cstddef>
#include <cstdint>

// The platform's SMBIOS device.
constexpr const char *SMBIOS_DEVICE_PATH = "/vmfs/devices/char/mem/smbios";
// Size of the table image: the most that one read of the device takes.
constexpr size_t SMBIOS_IMAGE_SIZE = 65536;

// Type 0: BIOS information.
struct SmbBiosInfo {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
    char vendor[128];
    char version[64];
    char releaseDate[64];
    uint32_t address;
    uint16_t romSize; // kilobytes
    uint8_t characteristics[8];
    uint8_t extCharacteristics1;
    uint8_t extCharacteristics2;
};

// Type 1: system information.
struct SmbSystemInfo {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
    char manufacturer[64];
    char productName[128];
    char version[128];
    char serialNumber[128];
    char uuid[255];
    uint8_t wakeupType;
    char sku[128];
    char family[64];
};

// Type 9: system slot.
struct SmbSlot {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
    char designation[128];
    uint8_t slotType;
    uint8_t busDataWidth;
    uint8_t currentUsage;
    uint8_t slotLength;
    uint16_t id;
    uint8_t characteristics1;
    uint8_t characteristics2;
    uint16_t segmentGroupNum;
    uint8_t busNum;
    uint8_t devFuncNum;
};

// Type 195: server system id.
struct SmbServerSystemId {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
    char serverSystemIdStr[32];
};

// Type 204: enclosure.
struct SmbEnclosure {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
    char rackName[256];
    char enclosureName[128];
    char enclosureModel[128];
    uint8_t enclosureBayNumber;
    uint8_t totalEnclosureBays;
    uint8_t usedEnclosureBays;
    char enclosureSerialNumber[128];
};

// One item of a YrX port map. `port`: mezzanine port number in bits 1-0,
// connection in bits 7-4 (0 none, 1-4 mezzanine number, 15 embedded device
// on a virtual mezzanine, others reserved). `bay`: port offset from the QTB
// bay in bits 4-0, double width in bit 7.
struct SmbYrxPortMap {
    uint8_t port;
    uint8_t bay;
};

constexpr int SMB_YRX_MAX_ENTRIES = 4;
constexpr int SMB_YRX_PORTS = 8;

// Type 222: YrX table.
struct SmbYrxTable {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
    uint8_t YrxTableVersion;
    uint8_t entryCount;
    SmbYrxPortMap entries[SMB_YRX_MAX_ENTRIES][SMB_YRX_PORTS];
};

// Loads the table image from the device (once: 0 at once when an image is
// already held). Returns 0, or -1 when the device cannot be read or holds no
// acceptable entry point.
int SmBiosInit();
// Loads the table image from `len` bytes already read from the device (at
// most SMBIOS_IMAGE_SIZE of them are kept). Same results as SmBiosInit.
int SmBiosInitFrom(const uint8_t *data, size_t len);
// Frees the image and destroys its mutex; nothing when no image is held.
void SmBiosClose();

// Moves `*cursor` to the next record (to the first when it is null): 1, or
// 0 at the end of the table.
int SmbNextRecord(uint8_t **cursor);
// The `n`-th record (from 0) of `type` into `*out`: 1, or 0.
int SmbFindRecord(uint8_t type, uint16_t n, uint8_t **out);
// String `number` of `record`, whose formatted area is `length` bytes, with
// each character outside blank..tilde replaced by "." in the image;
// "Undefined" for number 0, a missing or an empty string.
const char *SmbString(uint8_t *record, uint8_t length, uint8_t number);
// String `number` of `record` as stored; "" for number 0 or a missing one.
const char *SmbRawString(const uint8_t *record, uint8_t number);

// Copies every record of `type` (0, 1, 9, 195, 204 or 222) into a new,
// zero-filled array of that type's element (SmbBiosInfo ... SmbYrxTable),
// in table order. Returns 0 with the array in `*out` (release it with free())
// and its length in `*count`; -1 with null and 0 when no image is held, the
// type is not one of those, it has no record, or memory runs out.
int SmbGetRecords(uint8_t type, void **out, int *count);

// Dumps of the elements on standard output.
void SmbDumpBiosInfo(const SmbBiosInfo *bios);
void SmbDumpSystemInfo(const SmbSystemInfo *sys);
void SmbDumpSlots(const SmbSlot *slots, int count);
void SmbDumpServerSystemId(const SmbServerSystemId *ids, int count);
void SmbDumpEnclosure(const SmbEnclosure *encl, int count);
void SmbDumpYrxTable(const SmbYrxTable *yrx, int count);

// Lookups over the image (no lock taken). Strings returned point into the
// image and live until SmBiosClose, except SmbGetPciLocation's copy, which
// the caller releases with free().
uint8_t *SmbFindSlotByBus(uint8_t bus);
uint8_t *SmbFindOnboardDevice(uint8_t bus, uint8_t device, uint8_t function);
char *SmbGetPciLocation(uint8_t bus, uint8_t device, uint8_t function);
const char *SmbGetPartNumber(uint8_t bus, uint8_t device, uint8_t function);
const char *SmbGetPciName(uint8_t bus, uint8_t device, uint8_t function);
const char *SmbGetLinkedString(uint8_t bus, uint8_t device, uint8_t function);
const char *SmbGetHdLoc(const char *serial);
const char *SmbGetDriveString(const char *serial);
uint8_t SmbGetNicPortNum(uint8_t bus, uint8_t devfunc);
