// BMC channels: claiming a free channel device exclusively, and the thin
// read, write and close operations on a claimed one.
#pragma once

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
