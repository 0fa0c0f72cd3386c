#include "utils/unix_listen.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "utils/unix_address.h"

namespace
{

// Fails the step `step`, keeping the errno of the call that failed.
int listen_failed(int fd, UnixListenStep step, UnixListenStep *failed)
{
    // close() may overwrite errno, so it is saved first and restored last.
    int error = errno;
    if (fd >= 0)
        close(fd);
    *failed = step;
    errno = error;
    return -1;
}

void listen_replace(const char *path, UnixListenReplace replace)
{
    struct stat st;
    // lstat looks at a link itself, so a link to a socket is left in place.
    if (replace == UNIX_REPLACE_SOCKET && (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)))
        return;
    unlink(path);
}

} // namespace

int unix_listen_at(const char *path, int backlog, int type_flags, UnixListenReplace replace,
                   UnixListenStep *failed)
{
    sockaddr_un sa;
    socklen_t addr_len = 0;
    if (!unix_address(path, sa, &addr_len)) {
        errno = ENAMETOOLONG;
        return listen_failed(-1, UNIX_LISTEN_BIND, failed);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | type_flags, 0);
    if (fd < 0)
        return listen_failed(-1, UNIX_LISTEN_SOCKET, failed);
    listen_replace(path, replace);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), addr_len) != 0)
        return listen_failed(fd, UNIX_LISTEN_BIND, failed);
    if (listen(fd, backlog) != 0)
        return listen_failed(fd, UNIX_LISTEN_LISTEN, failed);
    return fd;
}
