// Channel driver back end for the host: the channels are character devices
// opened exclusively and read with one device control request.
#include "platform/kzo_driver.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int kzo_driver_open(const char *path)
{
    return open(path, O_RDWR | O_EXCL);
}

ssize_t kzo_driver_write(int fd, const void *data, size_t len)
{
    return write(fd, data, len);
}

int kzo_driver_read(int fd, void *buf)
{
    return ioctl(fd, KZO_DRIVER_READ_REQUEST, buf);
}

int kzo_driver_close(int fd)
{
    return close(fd);
}
