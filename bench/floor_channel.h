/* What the floor programs share: the Unix socket address of a path, and
 * the claim of one channel of the BMC emulator (a connection, then the
 * emulator's grant byte within 500 ms). */
#ifndef NUV_BENCH_FLOOR_CHANNEL_H
#define NUV_BENCH_FLOOR_CHANNEL_H

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define FLOOR_GRANT_WAIT_MS 500

/* Fills `sa` with `path`; -1 when it does not fit. */
static int floor_unix_address(struct sockaddr_un *sa, const char *path)
{
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(sa->sun_path))
        return -1;
    strcpy(sa->sun_path, path);
    return 0;
}

/* The channel at `path` claimed, or -1. */
static int floor_channel_claim(const char *path)
{
    struct sockaddr_un sa;
    if (floor_unix_address(&sa, path) != 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0)
        return -1;
    struct pollfd p = {fd, POLLIN, 0};
    unsigned char grant = 0;
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 ||
        poll(&p, 1, FLOOR_GRANT_WAIT_MS) != 1 || recv(fd, &grant, 1, 0) != 1 || grant != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

#endif
