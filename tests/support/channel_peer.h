// Reading a SOCK_SEQPACKET channel as the BMC's or the host's end of it, for
// the channel peers that tests write themselves.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

// recv() on one end of a channel. When the other end closes while packets
// of ours are still unread on its side, the kernel reports ECONNRESET once,
// ahead of the packets it sent before its close: those are read all the
// same, and 0 (the end) comes once nothing of them is left.
inline ssize_t peer_recv(int fd, void *buf, size_t size, int flags)
{
    ssize_t r = recv(fd, buf, size, flags);
    if (r < 0 && errno == ECONNRESET)
        r = recv(fd, buf, size, flags | MSG_DONTWAIT);
    return r;
}
