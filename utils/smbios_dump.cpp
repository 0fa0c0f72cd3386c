// SMBIOS element dumps on standard output.
#include "utils/smbios.h"

#include <cstdio>

// Prints already decoded SMBIOS elements to standard output as labelled lines, one function for
// each element type. The functions only read the elements passed in and touch neither the table
// image nor each other's data, so they can be called in any order. A null pointer prints nothing.
// Text fields go through %s, so each must end with a NUL inside its array.
void SmbDumpBiosInfo(const SmbBiosInfo *bios)
{
    if (bios == nullptr)
        return;
    printf("SMBios Info record  (Type %d)\n", 0);
    printf("   vendor                 : %s\n", bios->vendor);
    printf("   version                : %s\n", bios->version);
    printf("   releaseDate            : %s\n", bios->releaseDate);
    printf("   address                : 0x%x\n", bios->address);
    printf("   romSize                : %u\n", bios->romSize);
    for (int i = 0; i < 8; i++)
        printf("   characteristics[%d]     : 0x%x\n", i, bios->characteristics[i]);
    printf("   extCharacteristics1    : 0x%x\n", bios->extCharacteristics1);
    printf("   extCharacteristics2    : 0x%x\n", bios->extCharacteristics2);
    printf("\n");
}

// Takes a single element rather than an array with a count. The uuid and family fields are not
// part of the output.
void SmbDumpSystemInfo(const SmbSystemInfo *sys)
{
    if (sys == nullptr)
        return;
    printf("System Information record  (Type %d)\n", 1);
    printf("   Manufacturer     : %s\n", sys->manufacturer);
    printf("   Product Name     : %s\n", sys->productName);
    printf("   Version          : %s\n", sys->version);
    printf("   SerialNumber     : %s\n", sys->serialNumber);
    printf("   Wakeup Type      : %u\n", sys->wakeupType);
    printf("   SKU              : %s\n", sys->sku);
}

void SmbDumpSlots(const SmbSlot *slots, int count)
{
    // The null test sits in the loop condition, so a null array and a count of 0 or less both
    // print nothing.
    for (int i = 0; slots != nullptr && i < count; i++) {
        const SmbSlot *s = &slots[i];
        // Records are numbered from 1 in the output, while the array index starts at 0.
        printf("System Slot record #%d  (Type %d)\n", i + 1, 9);
        printf("   Handle              : 0x%04X\n", s->handle);
        printf("   Length              : %u\n", s->length);
        printf("   designation         : %s\n", s->designation);
        printf("   type                : %u\n", s->slotType);
        printf("   busDataWidth        : %u\n", s->busDataWidth);
        printf("   currentUsage        : %u\n", s->currentUsage);
        // This is the slot's own length code; the "Length" line above is the size of the SMBIOS
        // record.
        printf("   length              : %u\n", s->slotLength);
        printf("   id                  : %u\n", s->id);
        printf("   characteristics1    : 0x%x\n", s->characteristics1);
        printf("   characteristics2    : 0x%x\n", s->characteristics2);
        printf("   segmentGroupNum     : 0x%x\n", s->segmentGroupNum);
        printf("   busNum              : 0x%x\n", s->busNum);
        printf("   devFuncNum          : 0x%x\n", s->devFuncNum);
        printf("\n");
    }
}

void SmbDumpServerSystemId(const SmbServerSystemId *ids, int count)
{
    // Prints only when there is exactly one record; with two or more, nothing is shown.
    if (ids == nullptr || count != 1)
        return;
    printf("   serverSystemIdStr          : %s\n", ids->serverSystemIdStr);
}

void SmbDumpEnclosure(const SmbEnclosure *encl, int count)
{
    for (int i = 0; encl != nullptr && i < count; i++) {
        const SmbEnclosure *e = &encl[i];
        printf("   totalEnclosureBays     : %u\n", e->totalEnclosureBays);
        printf("   usedEnclosureBays      : %u\n", e->usedEnclosureBays);
        printf("   rackName               : %s\n", e->rackName);
        printf("   enclosureName          : %s\n", e->enclosureName);
        printf("   enclosureModel         : %s\n", e->enclosureModel);
        printf("   enclosureBayNumber     : %d\n", e->enclosureBayNumber);
        printf("   enclosureSerialNumber  : %s\n", e->enclosureSerialNumber);
        printf("\n");
    }
}

namespace
{

// Decodes the upper four bits of the port byte: 0x21 gives 2, mezzanine 2, and 0xF0 gives 15, the
// embedded device. Values 5 to 14 fall through to the reserved line, so the test for 15 must come
// before the final else.
void smb_dump_connection(uint8_t port)
{
    const int conn = port >> 4;
    if (conn == 0)
        printf("   Not Connected\n");
    else if (conn <= 4)
        printf("   Switch Port Connects to MEZZ# %d\n", conn);
    else if (conn == 15)
        printf("   Switch Port Connects to Embedded Device on Virtual MEZZ\n");
    else
        printf("   Reserved Value\n");
}

void smb_dump_port_map(int entry, int item, const SmbYrxPortMap *map)
{
    printf(" YrxConnectorEntry [%d] portMap[%d]:\n", entry, item);
    // The low two bits hold the port number, so 0x21 prints port 1; bits 2 and 3 are not shown.
    printf("   MEZZ Port Number   %d\n", map->port & 0x03);
    smb_dump_connection(map->port);
    // Offset and width share one byte: 0x83 prints offset 3 and double wide. Bits 5 and 6 are
    // masked out.
    printf("   Port Offset from QTB bay   %d\n", map->bay & 0x1F);
    if (map->bay & 0x80)
        printf("   Bay Width:  Double Wide\n");
    else
        printf("   Bay Width:  Single Wide\n");
}

} // namespace

void SmbDumpYrxTable(const SmbYrxTable *yrx, int count)
{
    for (int i = 0; yrx != nullptr && i < count; i++) {
        const SmbYrxTable *y = &yrx[i];
        printf("   YrxTableVersion            : 0x%x\n", y->YrxTableVersion);
        printf("   Total YrXEntries           : %d\n", y->entryCount);
        printf("   recordCount %d, maxyrxconnectorentry %d, maxbays %d\n", count,
               SMB_YRX_MAX_ENTRIES, SMB_YRX_PORTS);
        // Walks all 4 x 8 = 32 items whatever entryCount says. An item left at zero prints as port
        // 0, not connected, offset 0 and single wide.
        for (int e = 0; e < SMB_YRX_MAX_ENTRIES; e++) {
            for (int p = 0; p < SMB_YRX_PORTS; p++)
                smb_dump_port_map(e, p, &y->entries[e][p]);
        }
    }
}
