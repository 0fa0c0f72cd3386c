#include "tools/bmcsim/unix_listen.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int unix_listen(const std::string &path, int backlog, std::string &err)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
        err = path + ": path too long";
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        mkdir(path.substr(0, slash).c_str(), 0755);
    struct stat st {
    };
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) != 0 ||
        listen(fd, backlog) != 0) {
        err = path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}
