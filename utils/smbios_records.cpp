// SMBIOS element extraction: the records of one type copied into an array
// of that type's fixed-layout elements.
#include "utils/smbios.h"

#include "utils/smbios_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Copies `src` into a text field of `size` bytes, cut to fit.
void smb_copy(char *dst, size_t size, const char *src)
{
    // A size of n keeps at most n - 1 characters and always ends in a zero, so a long string is
    // cut, never run past the field.
    snprintf(dst, size, "%s", src);
}

// The string whose number is at byte `off`, or null when the record is too
// short to hold that byte (the field then stays empty).
const char *smb_text(uint8_t *rec, int off)
{
    if (!smb_has(rec, off))
        return nullptr;
    // The byte holds a string number, not text; the string itself is looked up through the record.
    return SmbString(rec, rec[1], rec[off]);
}

void smb_copy_text(char *dst, size_t size, uint8_t *rec, int off)
{
    const char *s = smb_text(rec, off);
    // On null the field keeps the zeros that calloc gave it in smb_collect, so it reads as an
    // empty string.
    if (s != nullptr)
        smb_copy(dst, size, s);
}

// Works for each element type that has type, length and handle members. The length stored is the
// record's own, not the element's size, so a caller can tell which fields the record really held.
template <typename T> void smb_set_header(T *e, const uint8_t *rec)
{
    e->type = rec[0];
    e->length = rec[1];
    e->handle = smb_handle(rec);
}

void smb_fill_bios(SmbBiosInfo *e, uint8_t *rec)
{
    smb_copy_text(e->vendor, sizeof(e->vendor), rec, 4);
    smb_copy_text(e->version, sizeof(e->version), rec, 5);
    smb_copy_text(e->releaseDate, sizeof(e->releaseDate), rec, 8);
    uint16_t address = smb_word(rec, 6);
    if (address != 0)
        e->address = address;
    // The byte counts 64 KB blocks less one: 15 gives 16 * 64 = 1024. Read as signed, 255 is -1
    // and gives 0.
    if (smb_has(rec, 9))
        e->romSize = static_cast<uint16_t>((static_cast<int8_t>(rec[9]) + 1) * 64);
    // Each byte is checked on its own, so a record that ends partway leaves zeros for the rest.
    for (int i = 0; i < 8; i++)
        e->characteristics[i] = smb_byte(rec, 10 + i);
    // The length test puts bytes 18 and 19 inside the formatted area, so they are read directly.
    if (rec[1] > 20) {
        e->extCharacteristics1 = rec[18];
        e->extCharacteristics2 = rec[19];
    }
}

// The UUID text of a type-1 record (its bytes 8 to 23).
void smb_format_uuid(char *dst, size_t size, const uint8_t *rec)
{
    // The caller must have checked that the record reaches byte 23; nothing here does.
    const uint8_t *u = rec + 8;
    uint32_t g1 = get_le32(u);
    uint16_t g2 = get_le16(u + 4);
    uint16_t g3 = get_le16(u + 6);
    // Detects a UUID whose first three groups are stored high byte first. Bytes 11 D0 in the third
    // group read as 0xD011, match the second mask but not the first, and are swapped to 0x11D0;
    // bytes D0 11 read as 0x11D0 and stay. The last eight bytes are printed in stored order either
    // way.
    if (g3 != 0 && (g3 & 0x11D0) != 0x11D0 && (g3 & 0xD011) == 0xD011) {
        g1 = __builtin_bswap32(g1);
        g2 = __builtin_bswap16(g2);
        g3 = __builtin_bswap16(g3);
    }
    snprintf(dst, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g1, g2, g3, u[8], u[9],
             u[10], u[11], u[12], u[13], u[14], u[15]);
}

void smb_fill_system(SmbSystemInfo *e, uint8_t *rec)
{
    const uint8_t len = rec[1];
    // Below 8 bytes the four string numbers are not all there, and the element keeps only its
    // header.
    if (len <= 7)
        return;
    smb_copy_text(e->manufacturer, sizeof(e->manufacturer), rec, 4);
    smb_copy_text(e->productName, sizeof(e->productName), rec, 5);
    smb_copy_text(e->version, sizeof(e->version), rec, 6);
    smb_copy_text(e->serialNumber, sizeof(e->serialNumber), rec, 7);
    // The wake-up type is byte 24, so a length of 25 is the least that holds it and the whole
    // UUID.
    if (len <= 24)
        return;
    smb_format_uuid(e->uuid, sizeof(e->uuid), rec);
    e->wakeupType = rec[24];
    if (len >= 27) {
        smb_copy_text(e->sku, sizeof(e->sku), rec, 25);
        smb_copy_text(e->family, sizeof(e->family), rec, 26);
    } else {
        // A length of 25 or 26 gives the sku "." and an empty family; a shorter record leaves both
        // empty.
        smb_copy(e->sku, sizeof(e->sku), ".");
    }
}

void smb_fill_slot(SmbSlot *e, uint8_t *rec)
{
    smb_copy_text(e->designation, sizeof(e->designation), rec, 4);
    e->slotType = smb_byte(rec, 5);
    e->busDataWidth = smb_byte(rec, 6);
    e->currentUsage = smb_byte(rec, 7);
    e->slotLength = smb_byte(rec, 8);
    e->id = smb_word(rec, 9);
    e->characteristics1 = smb_byte(rec, 11);
    e->characteristics2 = smb_byte(rec, 12);
    // Each read is still bounded: a length of 15 gives the segment group, while bus and devfn stay
    // 0.
    if (rec[1] > 13) {
        e->segmentGroupNum = smb_word(rec, 13);
        e->busNum = smb_byte(rec, 15);
        e->devFuncNum = smb_byte(rec, 16);
    }
}

void smb_fill_server_id(SmbServerSystemId *e, uint8_t *rec)
{
    // Only a length of exactly 5 is accepted; with another the string stays empty.
    if (rec[1] == 5)
        smb_copy_text(e->serverSystemIdStr, sizeof(e->serverSystemIdStr), rec, 4);
}

void smb_fill_enclosure(SmbEnclosure *e, uint8_t *rec)
{
    // A length of 11 or more covers bytes 4 to 10, which is why bytes 8 and 9 are read unchecked
    // below.
    if (rec[1] <= 10)
        return;
    smb_copy_text(e->rackName, sizeof(e->rackName), rec, 4);
    smb_copy_text(e->enclosureName, sizeof(e->enclosureName), rec, 5);
    smb_copy_text(e->enclosureModel, sizeof(e->enclosureModel), rec, 6);
    e->enclosureBayNumber = static_cast<uint8_t>(strtol(smb_text(rec, 7), nullptr, 10));
    e->totalEnclosureBays = rec[8];
    e->usedEnclosureBays = rec[9];
    smb_copy_text(e->enclosureSerialNumber, sizeof(e->enclosureSerialNumber), rec, 10);
}

void smb_fill_yrx(SmbYrxTable *e, uint8_t *rec)
{
    if (rec[1] <= 5)
        return;
    e->YrxTableVersion = rec[4];
    // Entries of 16 bytes follow a 6-byte head: a length of 38 gives (38 - 6) / 16 = 2, and a
    // partial entry at the end is dropped.
    e->entryCount = static_cast<uint8_t>((rec[1] - 6) / 16);
    // entryCount keeps the record's own number, so it can be larger than the number of entries
    // copied.
    const int copied = e->entryCount < SMB_YRX_MAX_ENTRIES ? e->entryCount : SMB_YRX_MAX_ENTRIES;
    for (int k = 0; k < copied; k++) {
        for (int i = 0; i < SMB_YRX_PORTS; i++) {
            const uint8_t *item = rec + 6 + 16 * k + 2 * i;
            e->entries[k][i].port = item[0];
            e->entries[k][i].bay = item[1];
        }
    }
}

int smb_count(uint8_t type)
{
    int n = 0;
    uint8_t *rec = nullptr;
    while (SmbNextRecord(&rec)) {
        if (rec[0] == type)
            n++;
    }
    return n;
}

// One element per record of `type`, filled by `fill`; the mutex is held.
template <typename T>
int smb_collect(uint8_t type, void (*fill)(T *, uint8_t *), void **out, int *count)
{
    // Two walks, one to size the array and one to fill it; the held mutex keeps the table the same
    // between them.
    const int n = smb_count(type);
    // A type with no records and a failed allocation both return -1, with the outputs untouched.
    if (n == 0)
        return -1;
    // The fill functions rely on zeroed memory: they skip what a short record lacks.
    T *elems = static_cast<T *>(calloc(static_cast<size_t>(n), sizeof(T)));
    if (elems == nullptr)
        return -1;
    int i = 0;
    uint8_t *rec = nullptr;
    while (i < n && SmbNextRecord(&rec)) {
        if (rec[0] != type)
            continue;
        // Set before the fill, so an element whose fill returns early still has its type, length
        // and handle.
        smb_set_header(&elems[i], rec);
        fill(&elems[i], rec);
        i++;
    }
    *out = elems;
    *count = n;
    return 0;
}

// The type alone decides the element layout behind the untyped pointer, so the caller must cast to
// the matching struct. A new type needs its case here and a fill function.
int smb_collect_type(uint8_t type, void **out, int *count)
{
    switch (type) {
    case 0:
        return smb_collect<SmbBiosInfo>(type, smb_fill_bios, out, count);
    case 1:
        return smb_collect<SmbSystemInfo>(type, smb_fill_system, out, count);
    case 9:
        return smb_collect<SmbSlot>(type, smb_fill_slot, out, count);
    case 195:
        return smb_collect<SmbServerSystemId>(type, smb_fill_server_id, out, count);
    case 204:
        return smb_collect<SmbEnclosure>(type, smb_fill_enclosure, out, count);
    case 222:
        return smb_collect<SmbYrxTable>(type, smb_fill_yrx, out, count);
    default:
        return -1;
    }
}

} // namespace

// On success the caller owns one calloc block of `*count` elements; the texts are copied into it.
// On failure the outputs that were given are null and 0.
int SmbGetRecords(uint8_t type, void **out, int *count)
{
    if (count != nullptr)
        *count = 0;
    if (out == nullptr || count == nullptr)
        return -1;
    *out = nullptr;
    if (!g_smbios.initialized)
        return -1;
    pthread_mutex_lock(&g_smbios.mutex);
    // Tested again under the mutex, since the state may have changed while waiting for it.
    int rc = g_smbios.initialized ? smb_collect_type(type, out, count) : -1;
    pthread_mutex_unlock(&g_smbios.mutex);
    return rc;
}
