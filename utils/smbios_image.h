// The process's SMBIOS table image and the bounded field reads that the
// reader's files share. Not part of the library's interface.
#pragma once

#include "utils/byte_order.h"

#include <cstdint>
#include <pthread.h>
#include <vector>

struct SmbImage {
    std::vector<uint8_t> bytes; // exactly what one read of the device returned
    int start;                  // offset of the structure table in `bytes`
    int length;                 // length of the structure table
    int initialized;
    pthread_mutex_t mutex;
};

extern SmbImage g_smbios;

// Record types read by the lookups.
constexpr uint8_t SMB_TYPE_SLOT = 9;
constexpr uint8_t SMB_TYPE_ONBOARD = 41;
constexpr uint8_t SMB_TYPE_CORRELATION = 203;
constexpr uint8_t SMB_TYPE_NIC_INFO = 233;
constexpr uint8_t SMB_TYPE_LINK = 240;
constexpr uint8_t SMB_TYPE_DRIVE = 242;

// Whether the `width` bytes at `off` lie inside the record's formatted area.
inline bool smb_has(const uint8_t *rec, int off, int width = 1)
{
    return off + width <= rec[1];
}

// A byte of the formatted area; 0 when the record is too short to hold it.
inline uint8_t smb_byte(const uint8_t *rec, int off)
{
    return smb_has(rec, off) ? rec[off] : 0;
}

// A little-endian word of the formatted area; 0 when the record is too short.
inline uint16_t smb_word(const uint8_t *rec, int off)
{
    return smb_has(rec, off, 2) ? get_le16(rec + off) : 0;
}

inline uint16_t smb_handle(const uint8_t *rec)
{
    return get_le16(rec + 2);
}
