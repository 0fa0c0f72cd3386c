#include "utils/unix_connect.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "utils/unix_address.h"

int unix_connect_to(const char *path, int type, UnixConnectStep *failed)
{
    sockaddr_un sa;
    socklen_t len = 0;
    if (!unix_address(path, sa, &len)) {
        *failed = UNIX_CONNECT_CONNECT;
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0) {
        *failed = UNIX_CONNECT_SOCKET;
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), len) != 0) {
        int error = errno;
        close(fd);
        *failed = UNIX_CONNECT_CONNECT;
        errno = error;
        return -1;
    }
    return fd;
}
