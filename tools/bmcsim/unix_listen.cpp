/*
 * Prepares the path's directory, leaves the socket work to unix_listen_at(), and turns a failure
 * into a message.
 */
#include "tools/bmcsim/unix_listen.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "utils/unix_listen.h"

int unix_listen(const std::string &path, int backlog, std::string &err)
{
    // A path that fills sun_path leaves no room for its terminating zero.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        err = path + ": path too long";
        return -1;
    }
    size_t slash = path.rfind('/');
    // Makes one directory level; the result is ignored, as the directory may already exist.
    if (slash != std::string::npos && slash > 0)
        mkdir(path.substr(0, slash).c_str(), 0755);
    UnixListenStep failed = UNIX_LISTEN_SOCKET;
    int fd = unix_listen_at(path.c_str(), backlog, SOCK_CLOEXEC | SOCK_NONBLOCK,
                            UNIX_REPLACE_SOCKET, &failed);
    if (fd < 0)
        err =
            (failed == UNIX_LISTEN_SOCKET ? std::string("socket") : path) + ": " + strerror(errno);
    return fd;
}
