// BMC channels: claiming a free channel device exclusively, and the thin
// read, write and close operations on a claimed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A channel's device path is this prefix followed by its number (0 to 15).
constexpr const char *KZO_CHANNEL_PREFIX = "/vmfs/devices/char/vmkdriver/vrkzo-d0ccb";
// Size of the bounce buffer one read fills; the most a read can copy.
constexpr int KZO_READ_BUFSIZE = 4096;

// Claims a free channel, searching down from 15 ("qobd" in the name: 9; no
// name: 4) for at most five sweeps. Returns its descriptor, or -1.
int kzo_chrdev(const char *name);
// kzo_chrdev() without a name: the library's own short transactions.
int openMP();
// One read request; copies `length` bytes of the packet read (or of the
// zeroed buffer after a failed read) to `dest`. Returns the driver's result.
int readMP(int fd, void *dest, int length);
// Up to ten read requests until one returns data; copies as readMP().
// Returns the last driver result.
int readMPr(int fd, void *dest, int length);
// One write of `length` bytes: the bytes written, or -1 with errno set.
int writeMP(int fd, const void *data, int length);
// Releases the channel; nothing for -1.
void closeMP(int fd);

// What writeMP_busy() tells its caller about each write, so that the caller
// can log it in its own words (either hook may be null): `before` ahead of a
// write, with the writes left counting this one; `after` behind it, with the
// write's result and errno.
struct KzoWriteReport {
    void (*before)(int left, const void *ctx);
    void (*after)(int rc, int error, int left, const void *ctx);
    const void *ctx;
};

// Writes one packet, and again while write() fails with EBUSY: at most
// `max_tries` writes (0: for as long as the channel stays busy), each busy
// one followed by a pause of `pause_us`. errno is cleared before each write.
// Returns the last write's result, errno as that write left it. Logs
// nothing; `report`, when given, hears of every write.
int writeMP_busy(int fd, const void *data, int length, unsigned long pause_us, int max_tries,
                 const KzoWriteReport *report = nullptr);

// A fresh zero-filled buffer of `len` bytes in `buf`. False when there is no
// memory for it (the caller reports that in its own words).
bool kzo_buffer_alloc(std::vector<uint8_t> &buf, size_t len);
