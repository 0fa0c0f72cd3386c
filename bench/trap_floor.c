/* The floor of the reverse daemon's trap path, for the benchmark: a program
 * that makes only the system calls the daemon must make per trap, and
 * nothing else. It claims a channel of the BMC emulator, and for every
 * packet read there sends a datagram given on the command line to each
 * destination, each on a UDP socket of its own (socket, bind to an
 * ephemeral port, sendto port 162, close), writing the "Sending trap" line
 * to the system log around each send (openlog, syslog, closelog). After
 * every poll cycle it collects ended children and looks for the stop
 * request, as the daemon's session does. It decodes nothing and builds
 * nothing: the datagram is the daemon's own, made beforehand.
 *
 * Usage: trap_floor CHANNEL HEX_DATAGRAM TRAP_OID ADDRESS...
 * It says "trap_floor: channel claimed" in the system log once it holds
 * the channel, and runs until the channel hangs up, the stop request
 * appears, or a signal ends it. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "bench/floor_channel.h"

#define FLOOR_MAX_DESTS 3
#define FLOOR_PACKET_SIZE 4096
#define FLOOR_LINE_SIZE 512
#define FLOOR_POLL_MS 1000
#define FLOOR_STOP_FILE "/opt/qeld/tmp/nuvrevbmcstop.text"

static unsigned char datagram[65536];
static size_t datagram_len;
static struct sockaddr_in dests[FLOOR_MAX_DESTS];
static char lines[FLOOR_MAX_DESTS][FLOOR_LINE_SIZE];
static int dest_count;

static int floor_hex(const char *hex)
{
    size_t len = strlen(hex);
    if (len % 2 != 0 || len / 2 > sizeof(datagram))
        return -1;
    for (size_t i = 0; i < len / 2; i++) {
        unsigned int byte;
        if (sscanf(hex + 2 * i, "%2x", &byte) != 1)
            return -1;
        datagram[i] = (unsigned char)byte;
    }
    datagram_len = len / 2;
    return 0;
}

static void floor_log(const char *text)
{
    openlog("qeld", LOG_PID, LOG_DAEMON);
    syslog(LOG_INFO, "%s", text);
    closelog();
}

/* One destination: a socket of its own for this one datagram. */
static void floor_send(int i)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    if (bind(s, (struct sockaddr *)&local, sizeof(local)) == 0) {
        floor_log(lines[i]);
        sendto(s, datagram, datagram_len, 0, (struct sockaddr *)&dests[i], sizeof(dests[i]));
    }
    close(s);
}

int main(int argc, char **argv)
{
    if (argc < 5 || argc - 4 > FLOOR_MAX_DESTS || floor_hex(argv[2]) != 0) {
        fprintf(stderr, "usage: trap_floor CHANNEL HEX_DATAGRAM TRAP_OID ADDRESS...\n");
        return 2;
    }
    for (int i = 4; i < argc; i++) {
        struct sockaddr_in *d = &dests[dest_count];
        d->sin_family = AF_INET;
        d->sin_port = htons(162);
        if (inet_pton(AF_INET, argv[i], &d->sin_addr) != 1) {
            fprintf(stderr, "trap_floor: %s is no IPv4 address\n", argv[i]);
            return 2;
        }
        snprintf(lines[dest_count], FLOOR_LINE_SIZE, "nuvrev: Sending trap [%s] to dest [%s] ...\n",
                 argv[3], argv[i]);
        dest_count++;
    }
    int fd = floor_channel_claim(argv[1]);
    if (fd < 0) {
        fprintf(stderr, "trap_floor: cannot claim %s\n", argv[1]);
        return 1;
    }
    floor_log("trap_floor: channel claimed");
    static unsigned char packet[FLOOR_PACKET_SIZE];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, FLOOR_POLL_MS);
        if (p.revents & POLLIN) {
            ssize_t n = recv(fd, packet, sizeof(packet), 0);
            /* An AgentX packet: a header of 16 bytes and a PDU. */
            if (n > 16) {
                for (int i = 0; i < dest_count; i++)
                    floor_send(i);
            }
        } else if (p.revents & (POLLHUP | POLLERR)) {
            return 0;
        }
        while (waitpid(-1, NULL, WNOHANG) > 0) {
        }
        struct stat st;
        if (stat(FLOOR_STOP_FILE, &st) == 0)
            return 0;
    }
}
