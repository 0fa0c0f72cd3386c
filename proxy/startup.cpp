#include "proxy/startup.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy/proxy_log.h"

namespace
{

constexpr mode_t SOCKET_DIR_MODE = 0700;
// Room for a link's target, terminator included.
constexpr size_t LINK_BUFSIZE = 4096;

// The path that a link's target names: a relative target is taken from the
// directory that holds the link, as the link itself means it, not from the
// daemon's working directory.
std::string link_target_path(const char *link, const char *target)
{
    if (target[0] == '/')
        return target;
    std::string dir(link);
    size_t slash = dir.rfind('/');
    dir.resize(slash == std::string::npos ? 0 : slash + 1);
    return dir + target;
}

} // namespace

int startup_driver_present()
{
    struct stat st;
    return stat(KZO_DRIVER_NODE, &st) == 0;
}

void startup_close_inherited()
{
    for (int fd = getdtablesize() - 1; fd >= 3; fd--)
        close(fd);
}

void startup_make_socket_dir()
{
    struct stat st;
    if (stat(AGENT_SOCKET_DIR, &st) == 0)
        return;
    char target[LINK_BUFSIZE] = {};
    ssize_t n = readlink(AGENT_SOCKET_DIR, target, sizeof(target));
    if (n <= 0) {
        mkdir(AGENT_SOCKET_DIR, SOCKET_DIR_MODE);
        return;
    }
    if (static_cast<size_t>(n) >= sizeof(target)) {
        // No room left for the terminator: the target may be cut short.
        proxy_debug("startup_make_socket_dir(): link target too long. Nothing created.\n");
        return;
    }
    target[n] = '\0';
    std::string path = link_target_path(AGENT_SOCKET_DIR, target);
    if (stat(path.c_str(), &st) != 0)
        mkdir(path.c_str(), SOCKET_DIR_MODE);
}
