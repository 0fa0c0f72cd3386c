// SMBIOS lookups: PCI functions and disk serial numbers tied to the strings
// of the server's OEM records (device correlation, NIC information, drive
// records). A record too short to hold a field that a lookup compares is
// passed over.
#include "utils/smbios.h"

#include "utils/debug_log.h"
#include "utils/smbios_image.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace
{

// Type 203 (device correlation) fields.
constexpr int COR_DEVICE_HANDLE = 4;
constexpr int COR_NIC_PORT = 25;
constexpr int COR_PCI_NAME = 30;
constexpr int COR_PCI_LOCATION = 31;
constexpr int COR_PART_NUMBER = 34;
constexpr int COR_PCI_BUS = 38;
constexpr int COR_PCI_DEVFN = 39;
// Type 233 (NIC information) fields.
constexpr int NIC_BUS = 6;
constexpr int NIC_DEVFN = 7;
constexpr int NIC_PORT = 40;
// Type 240 fields.
constexpr int LINK_CORRELATION_HANDLE = 4;
constexpr int LINK_STRING = 10;
// Type 242 (drive) fields.
constexpr int DRIVE_SERIAL = 39;
constexpr int DRIVE_SECOND_STRING = 40;
constexpr int DRIVE_LOCATION = 42;

// The next record of `type` after `*cursor` (the first when it is null).
bool smb_next_of(uint8_t type, uint8_t **cursor)
{
    while (SmbNextRecord(cursor)) {
        if ((*cursor)[0] == type)
            return true;
    }
    return false;
}

uint8_t smb_devfn(uint8_t device, uint8_t function)
{
    return static_cast<uint8_t>(device * 8 + function);
}

// Whether a type-203 record describes the PCI function bus:devfn.
bool smb_correlates_pci(const uint8_t *rec, uint8_t bus, uint8_t devfn)
{
    return smb_has(rec, COR_PCI_DEVFN) && rec[COR_PCI_BUS] == bus && rec[COR_PCI_DEVFN] == devfn;
}

// Whether a type-203 record describes the slot or onboard device `handle`.
bool smb_correlates_handle(const uint8_t *rec, uint16_t handle)
{
    return smb_has(rec, COR_DEVICE_HANDLE, 2) && smb_word(rec, COR_DEVICE_HANDLE) == handle;
}

// The slot or onboard device record of a PCI function: its handle, or 0.
uint16_t smb_device_handle(uint8_t bus, uint8_t device, uint8_t function)
{
    uint8_t *dev = SmbFindSlotByBus(bus);
    if (dev == nullptr)
        dev = SmbFindOnboardDevice(bus, device, function);
    return dev == nullptr ? 0 : smb_handle(dev);
}

// The string at byte `field` of the first type-203 record that describes
// the device `handle`; with `min_length`, null at the first record whose
// length is that or less.
const char *smb_correlated_string(uint16_t handle, int field, int min_length)
{
    uint8_t *rec = nullptr;
    while (smb_next_of(SMB_TYPE_CORRELATION, &rec)) {
        if (min_length > 0 && rec[1] <= min_length)
            return nullptr;
        if (smb_correlates_handle(rec, handle))
            return SmbRawString(rec, smb_byte(rec, field));
    }
    return nullptr;
}

// The string at byte `field` of the first type-203 record that describes
// the PCI function bus:device.function.
const char *smb_pci_string(uint8_t bus, uint8_t device, uint8_t function, int field)
{
    const uint8_t devfn = smb_devfn(device, function);
    uint8_t *rec = nullptr;
    while (smb_next_of(SMB_TYPE_CORRELATION, &rec)) {
        if (smb_correlates_pci(rec, bus, devfn))
            return SmbRawString(rec, smb_byte(rec, field));
    }
    return nullptr;
}

// Trims a copy of a drive's serial number: no leading or trailing character
// that is not a letter or digit, nothing from the first two blanks on.
char *smb_trim_serial(char *s)
{
    while (*s != 0 && !isalnum(static_cast<unsigned char>(*s)))
        s++;
    size_t n = strlen(s);
    while (n > 0 && !isalnum(static_cast<unsigned char>(s[n - 1])))
        s[--n] = 0;
    char *blanks = strstr(s, "  ");
    if (blanks != nullptr)
        *blanks = 0;
    return s;
}

// The first type-242 record whose trimmed serial number begins with
// `serial`; null at the first record whose length is `min_length` or less.
uint8_t *smb_find_drive(const char *serial, int min_length, bool log)
{
    if (serial == nullptr)
        return nullptr;
    const size_t want = strlen(serial);
    uint8_t *rec = nullptr;
    while (smb_next_of(SMB_TYPE_DRIVE, &rec)) {
        if (rec[1] <= min_length)
            return nullptr;
        char copy[64] = {};
        snprintf(copy, sizeof(copy), "%s", SmbRawString(rec, rec[DRIVE_SERIAL]));
        if (log)
            debug_log("ide_vmware: SmbGetHdLoc(): Serial=%s\n", copy);
        if (strncmp(smb_trim_serial(copy), serial, want) == 0)
            return rec;
    }
    return nullptr;
}

} // namespace

uint8_t *SmbFindSlotByBus(uint8_t bus)
{
    uint8_t *rec = nullptr;
    while (smb_next_of(SMB_TYPE_SLOT, &rec)) {
        if (smb_has(rec, 15) && rec[15] == bus)
            return rec;
    }
    return nullptr;
}

uint8_t *SmbFindOnboardDevice(uint8_t bus, uint8_t device, uint8_t function)
{
    uint8_t *rec = nullptr;
    while (smb_next_of(SMB_TYPE_ONBOARD, &rec)) {
        if (smb_has(rec, 10) && rec[9] == bus && (rec[10] >> 3) == device &&
            (rec[10] & 0x07) == function)
            return rec;
    }
    return nullptr;
}

char *SmbGetPciLocation(uint8_t bus, uint8_t device, uint8_t function)
{
    const uint16_t handle = smb_device_handle(bus, device, function);
    if (handle == 0)
        return nullptr;
    const char *loc = smb_correlated_string(handle, COR_PCI_LOCATION, 0);
    if (loc == nullptr)
        return nullptr;
    char *copy = strdup(loc);
    if (copy == nullptr)
        return nullptr;
    debug_log("smbios_vmw: %s : pci location from smbios is [%s].\n", "SmbGetPciLocation", copy);
    return copy;
}

const char *SmbGetPartNumber(uint8_t bus, uint8_t device, uint8_t function)
{
    const uint16_t handle = smb_device_handle(bus, device, function);
    if (handle != 0)
        return smb_correlated_string(handle, COR_PART_NUMBER, 35);
    uint8_t *first = nullptr;
    if (!SmbFindRecord(SMB_TYPE_CORRELATION, 0, &first))
        return nullptr;
    debug_log("smbios: %s: Type 203 record length is [%d].\n", "SmbGetPartNumber", first[1]);
    if (first[1] <= 39) {
        debug_log("smbios: SmbGetPartNumber: PCI Info not yet implemented in Type 203.  Return "
                  "NULL for Part Number.\n");
        return nullptr;
    }
    debug_log("smbios: SmbGetPartNumber: Using Type 203 record (DEVICE CORRELATION) to find Part "
              "Number...\n");
    return smb_pci_string(bus, device, function, COR_PART_NUMBER);
}

const char *SmbGetPciName(uint8_t bus, uint8_t device, uint8_t function)
{
    const uint16_t handle = smb_device_handle(bus, device, function);
    if (handle != 0)
        return smb_correlated_string(handle, COR_PCI_NAME, 0);
    uint8_t *first = nullptr;
    if (!SmbFindRecord(SMB_TYPE_CORRELATION, 0, &first))
        return nullptr;
    if (first[1] <= 39) {
        debug_log("smbios: SmbGetPciName: PCI Info not yet implemented in Type 203.  Return NULL "
                  "for PCI name.\n");
        return nullptr;
    }
    debug_log("smbios: SmbGetPciName: Using Type 203 record (DEVICE CORRELATION) to find PCI "
              "name...\n");
    return smb_pci_string(bus, device, function, COR_PCI_NAME);
}

const char *SmbGetLinkedString(uint8_t bus, uint8_t device, uint8_t function)
{
    const uint16_t handle = smb_device_handle(bus, device, function);
    if (handle == 0)
        return nullptr;
    uint8_t *cor = nullptr;
    while (smb_next_of(SMB_TYPE_CORRELATION, &cor)) {
        if (!smb_correlates_handle(cor, handle))
            continue;
        const uint16_t own = smb_handle(cor);
        uint8_t *link = nullptr;
        while (smb_next_of(SMB_TYPE_LINK, &link)) {
            if (smb_has(link, LINK_CORRELATION_HANDLE, 2) &&
                smb_word(link, LINK_CORRELATION_HANDLE) == own)
                return SmbRawString(link, smb_byte(link, LINK_STRING));
        }
    }
    return nullptr;
}

const char *SmbGetHdLoc(const char *serial)
{
    uint8_t *rec = smb_find_drive(serial, 43, true);
    if (rec == nullptr)
        return nullptr;
    const char *loc = SmbRawString(rec, rec[DRIVE_LOCATION]);
    debug_log("ide_vmware: SmbGetHdLoc(): hdloc=%s\n", loc);
    return loc;
}

const char *SmbGetDriveString(const char *serial)
{
    uint8_t *rec = smb_find_drive(serial, 41, false);
    return rec == nullptr ? nullptr : SmbRawString(rec, rec[DRIVE_SECOND_STRING]);
}

uint8_t SmbGetNicPortNum(uint8_t bus, uint8_t devfunc)
{
    debug_log("smbios: SmbGetNicPortNum: for PCI bus [0x%x] devfunc [0x%x]...\n", bus, devfunc);
    uint8_t *first = nullptr;
    if (!SmbFindRecord(SMB_TYPE_CORRELATION, 0, &first))
        return 0;
    debug_log("smbios: SmbGetNicPortNum: Using Type 233 record (NIC_INFO)...\n");
    uint8_t *nic = nullptr;
    while (smb_next_of(SMB_TYPE_NIC_INFO, &nic)) {
        if (!smb_has(nic, NIC_DEVFN) || nic[NIC_BUS] != bus || nic[NIC_DEVFN] != devfunc)
            continue;
        debug_log("smbios: SmbGetNicPortNum: NIC FOUND in Type 233 record (NIC_INFO)...\n");
        const uint8_t port = smb_byte(nic, NIC_PORT);
        if (port != 0)
            return port;
        break;
    }
    debug_log("smbios: SmbGetNicPortNum: NIC NOT FOUND in Type 233 record (NIC_INFO)!\n");
    if (first[1] <= 39)
        return 0;
    debug_log("smbios: SmbGetNicPortNum: Using Type 203 record (DEVICE CORRELATION)...\n");
    uint8_t *cor = nullptr;
    while (smb_next_of(SMB_TYPE_CORRELATION, &cor)) {
        if (smb_correlates_pci(cor, bus, devfunc)) {
            debug_log("smbios: SmbGetNicPortNum: NIC FOUND in Type 203 record (DEVICE "
                      "CORRELATION)...\n");
            return smb_byte(cor, COR_NIC_PORT);
        }
    }
    return 0;
}
