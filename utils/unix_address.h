// The address of a Unix socket at a path, for the listen and the connect
// helpers (utils/unix_listen.h, utils/unix_connect.h).
#pragma once

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

// Fills `sa` with `path` and `*len` with the address length: the path's
// without its terminator, plus the family field. False, with nothing
// filled, when the path does not fit.
inline bool unix_address(const char *path, sockaddr_un &sa, socklen_t *len)
{
    size_t n = strlen(path);
    if (n >= sizeof(sa.sun_path))
        return false;
    sa = sockaddr_un{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, n + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    return true;
}
