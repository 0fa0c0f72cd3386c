// The BMC channel driver: the only four operations the system performs on a
// channel. Two back ends implement them, chosen when a program is linked:
// kzo_driver_esxi.cpp (the host's character devices) and kzo_driver_sim.cpp
// (the emulator's socket transport). A descriptor returned by
// kzo_driver_open() can be given to poll(): POLLIN while a packet waits,
// POLLHUP or POLLERR once the channel has broken.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Size of the buffer that one read request fills.
constexpr size_t KZO_DRIVER_BUFSIZE = 4096;
// Device control request that reads one packet.
constexpr unsigned long KZO_DRIVER_READ_REQUEST = 0x100;

// Claims the channel at `path` for this process alone. Returns the
// descriptor, or -1 with errno set (EBUSY when another holder has it).
int kzo_driver_open(const char *path);

// Writes one whole packet. Returns the bytes written, or -1 with errno set
// (EBUSY: the channel is busy and the write may be tried again).
ssize_t kzo_driver_write(int fd, const void *data, size_t len);

// Reads one packet into `buf`, which holds KZO_DRIVER_BUFSIZE bytes.
// Returns its length (> 0); 0 or less means nothing was read, errno tells why.
int kzo_driver_read(int fd, void *buf);

// Releases the channel.
int kzo_driver_close(int fd);
