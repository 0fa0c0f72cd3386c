// nuvd, the forward proxy daemon: carries AgentX traffic between the host's
// management agent and the AgentX master inside the BMC.
//
// Startup checks that the channel driver is there and the BMC is of the
// supported generation, reads the debug switches, drops inherited
// descriptors, makes sure the socket directory exists and then hands over
// to the supervisor, which ends the process itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "nuvd/forward.h"
#include "proxy/proxy_log.h"
#include "utils/supported.h"

namespace
{

constexpr const char *DRIVER_NODE = "/vmfs/devices/vrkzo-d0ccb0";
constexpr mode_t SOCKET_DIR_MODE = 0700;
constexpr size_t LINK_BUFSIZE = 4096;

void close_inherited()
{
    for (int fd = getdtablesize() - 1; fd >= 3; fd--)
        close(fd);
}

// The directory that a link target names; a relative target is taken from
// the directory that holds the link, where the link itself points.
std::string link_target_path(const char *link, const char *target)
{
    if (target[0] == '/')
        return target;
    std::string dir(link);
    size_t slash = dir.rfind('/');
    dir.resize(slash == std::string::npos ? 0 : slash + 1);
    return dir + target;
}

// Creates the socket directory, or the directory its dangling link names.
// Only the last path component is ever created; what mkdir() says is left
// to the bind that follows.
void make_socket_dir()
{
    struct stat st;
    if (stat(NUVD_SOCKET_DIR, &st) == 0)
        return;
    char target[LINK_BUFSIZE] = {};
    ssize_t n = readlink(NUVD_SOCKET_DIR, target, sizeof(target));
    if (n <= 0) {
        mkdir(NUVD_SOCKET_DIR, SOCKET_DIR_MODE);
        return;
    }
    if (static_cast<size_t>(n) >= sizeof(target)) {
        // No room left for the terminator: the target may be cut short.
        proxy_debug("nuvd: socket directory link target too long. Nothing created.\n");
        return;
    }
    target[n] = '\0';
    std::string path = link_target_path(NUVD_SOCKET_DIR, target);
    if (stat(path.c_str(), &st) != 0)
        mkdir(path.c_str(), SOCKET_DIR_MODE);
}

} // namespace

int main()
{
    struct stat st;
    if (stat(DRIVER_NODE, &st) != 0) {
        proxy_log(LOG_INFO, "nuvd: ERROR: Missing kzo driver.\n");
        exit(0);
    }
    if (system_is_supported() == 0) {
        proxy_log(LOG_INFO, "mk10 nuvd: Server not supported.\n");
        printf("mk10 nuvd:  Server not supported.\n");
        exit(0);
    }
    proxy_log(LOG_INFO, "nuvd:  Supported Mk10 server detected.\n");
    proxy_debug_init();
    close_inherited();
    proxy_debug("nuvd Top of main\n");
    make_socket_dir();
    nuvd_forward();
}
