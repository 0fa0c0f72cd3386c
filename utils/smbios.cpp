// SMBIOS table image: loading from the device, the record walk and strings.
#include "utils/smbios.h"

#include "utils/debug_log.h"
#include "utils/smbios_image.h"

#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

SmbImage g_smbios = {};

namespace
{

constexpr char SMB_ANCHOR[] = "_SM_";
constexpr int SMB_ANCHOR_LEN = 4;
// Entry point bytes used: the length at 5, the table length at 22 and 23.
constexpr int SMB_EP_LENGTH = 5;
constexpr int SMB_EP_TABLE_LENGTH = 22;
constexpr int SMB_EP_USED = 24;
constexpr int SMB_HEADER_LEN = 4;

const char SMB_UNDEFINED[] = "Undefined";
const char SMB_EMPTY[] = "";

uint8_t *smb_table_begin()
{
    return g_smbios.bytes.data() + g_smbios.start;
}

uint8_t *smb_table_end()
{
    return smb_table_begin() + g_smbios.length;
}

bool smb_in_table(const uint8_t *p)
{
    return g_smbios.initialized && p >= smb_table_begin() && p < smb_table_end();
}

// The first byte after the record at `rec`, or null when its header, its
// formatted area or its string set (up to the two NULs that end it) runs
// past the table's end.
uint8_t *smb_record_end(uint8_t *rec)
{
    uint8_t *end = smb_table_end();
    if (end - rec < SMB_HEADER_LEN || rec[1] < SMB_HEADER_LEN || rec[1] > end - rec)
        return nullptr;
    // The first two NULs in a row after the formatted area end the string
    // set: every walk and lookup goes through here, so memmem does the
    // scanning.
    uint8_t *s = rec + rec[1];
    static const uint8_t nuls[2] = {0, 0};
    void *found = memmem(s, static_cast<size_t>(end - s), nuls, sizeof(nuls));
    return found == nullptr ? nullptr : static_cast<uint8_t *>(found) + sizeof(nuls);
}

// String `number` (from 1) of the set that starts `length` bytes after
// `rec`, or null when the set ends before it. The string found is NUL-ended
// inside the table.
uint8_t *smb_find_string(const uint8_t *rec, int length, uint8_t number)
{
    if (number == 0 || !smb_in_table(rec) || length > smb_table_end() - rec)
        return nullptr;
    uint8_t *end = smb_table_end();
    uint8_t *s = const_cast<uint8_t *>(rec) + length;
    for (int k = 1; k < number; k++) {
        while (s < end && *s != 0)
            s++;
        if (s >= end)
            return nullptr;
        s++;
        if (s >= end || *s == 0)
            return nullptr;
    }
    uint8_t *nul = static_cast<uint8_t *>(memchr(s, 0, end - s));
    return nul == nullptr ? nullptr : s;
}

// Finds the first acceptable entry point in `buf` and takes it as the image.
int smb_take_image(std::vector<uint8_t> &buf)
{
    const size_t n = buf.size();
    for (size_t off = 0; off + SMB_ANCHOR_LEN <= n; off += 4) {
        if (memcmp(buf.data() + off, SMB_ANCHOR, SMB_ANCHOR_LEN) != 0)
            continue;
        if (off + SMB_EP_USED > n)
            continue;
        size_t start = off + buf[off + SMB_EP_LENGTH];
        size_t length = get_le16(buf.data() + off + SMB_EP_TABLE_LENGTH);
        if (start + length > n)
            continue;
        if (pthread_mutex_init(&g_smbios.mutex, nullptr) != 0)
            return -1;
        g_smbios.bytes.swap(buf);
        g_smbios.start = static_cast<int>(start);
        g_smbios.length = static_cast<int>(length);
        g_smbios.initialized = 1;
        debug_log("smbios: SmBiosInit: SmBiosTableLength is [%d]\n", g_smbios.length);
        return 0;
    }
    return -1;
}

} // namespace

int SmBiosInitFrom(const uint8_t *data, size_t len)
{
    if (g_smbios.initialized)
        return 0;
    if (data == nullptr || len == 0)
        return -1;
    if (len > SMBIOS_IMAGE_SIZE)
        len = SMBIOS_IMAGE_SIZE;
    try {
        std::vector<uint8_t> buf(data, data + len);
        return smb_take_image(buf);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int SmBiosInit()
{
    if (g_smbios.initialized)
        return 0;
    int fd = open(SMBIOS_DEVICE_PATH, O_RDONLY | O_SYNC);
    if (fd < 0)
        return -1;
    int rc = -1;
    try {
        std::vector<uint8_t> buf(SMBIOS_IMAGE_SIZE);
        ssize_t got = read(fd, buf.data(), buf.size());
        if (got > 0) {
            buf.resize(static_cast<size_t>(got));
            rc = smb_take_image(buf);
        }
    } catch (const std::bad_alloc &) {
        rc = -1;
    }
    close(fd);
    return rc;
}

void SmBiosClose()
{
    if (!g_smbios.initialized)
        return;
    pthread_mutex_lock(&g_smbios.mutex);
    g_smbios.bytes.clear();
    g_smbios.bytes.shrink_to_fit();
    g_smbios.start = 0;
    g_smbios.length = 0;
    g_smbios.initialized = 0;
    pthread_mutex_unlock(&g_smbios.mutex);
    pthread_mutex_destroy(&g_smbios.mutex);
}

int SmbNextRecord(uint8_t **cursor)
{
    if (cursor == nullptr || !g_smbios.initialized)
        return 0;
    uint8_t *next = smb_table_begin();
    if (*cursor != nullptr) {
        if (!smb_in_table(*cursor))
            return 0;
        next = smb_record_end(*cursor);
        if (next == nullptr)
            return 0;
    }
    if (next >= smb_table_end() || smb_record_end(next) == nullptr)
        return 0;
    *cursor = next;
    return 1;
}

int SmbFindRecord(uint8_t type, uint16_t n, uint8_t **out)
{
    uint8_t *rec = nullptr;
    unsigned seen = 0;
    while (SmbNextRecord(&rec)) {
        if (rec[0] != type)
            continue;
        if (seen++ == n) {
            if (out != nullptr)
                *out = rec;
            return 1;
        }
    }
    return 0;
}

const char *SmbString(uint8_t *record, uint8_t length, uint8_t number)
{
    uint8_t *s = smb_find_string(record, length, number);
    if (s == nullptr || *s == 0)
        return SMB_UNDEFINED;
    for (uint8_t *c = s; *c != 0; c++) {
        if (*c < 0x20 || *c > 0x7E)
            *c = '.';
    }
    return reinterpret_cast<const char *>(s);
}

const char *SmbRawString(const uint8_t *record, uint8_t number)
{
    if (!smb_in_table(record) || smb_table_end() - record < 2)
        return SMB_EMPTY;
    const uint8_t *s = smb_find_string(record, record[1], number);
    return s == nullptr ? SMB_EMPTY : reinterpret_cast<const char *>(s);
}
