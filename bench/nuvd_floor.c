/* The floor of the forward daemon's connection child, for the benchmark: a
 * program that relays a sub-agent's AgentX session to the BMC emulator's
 * channel with exactly the calls and pauses that the connection child must
 * make, and nothing else. It accepts agents on the agent socket and forks a
 * child for each, as the daemon does (with "single", the accepting process
 * serves the first agent itself, to show what the fork costs); the
 * agent's first Open-PDU claims a channel (from channel 15 down, as the
 * daemon does) and greets the BMC; then every PDU of the agent goes to the
 * BMC as one AgentX packet (a number from the counter, cmdno 0x8094 for a
 * Response-PDU, zero padding to a multiple of 16) followed by the pause,
 * and the PDU of every AgentX packet of the BMC goes to the agent. The
 * buffers are the daemon's, each for its call: zero-filled from the heap
 * the 4096 bytes of the PDU to the agent, the 4080 of the agent's bytes and
 * the packet to the BMC; the channel's read lands in a bounce buffer from
 * the heap and is copied to a 4096-byte packet on the stack, the rest of it
 * zeroed. Its loop polls the agent and the channel with the daemon's time-out.
 * It checks nothing that the daemon checks beyond what the relay needs.
 *
 * Usage: nuvd_floor SOCKET_PATH CHANNEL_PREFIX DIVISOR [single]
 * DIVISOR divides the pause and the relay's poll time-out as the daemon's
 * fast build does (1 for the shipped daemon's 10 ms and 10 s, 1000 for
 * nuvd_fast's). A child ends when its agent or its channel hangs up; the
 * listener runs until a signal ends it. */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "bench/floor_channel.h"

#define FLOOR_CHANNELS 16
#define FLOOR_PACKET_MAX 4096
#define FLOOR_PDU_MAX 4080
#define FLOOR_HEADER 16
#define FLOOR_HELLO_SIZE 12
#define FLOOR_POLL_MS 10000
#define FLOOR_SENT_PAUSE_NS 10000000L
#define FLOOR_CMD_HELLO 0x0093
#define FLOOR_CMD_AGENTX 0x0094
#define FLOOR_CMD_RESPONSE 0x8094
#define FLOOR_SVC 13
#define AGENTX_OPEN 1
#define AGENTX_RESPONSE 18
#define AGENTX_NETWORK_ORDER 0x10

static int seqno;
static long pause_ns;
static int poll_ms;

static void put16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t *p, uint32_t v)
{
    put16(p, v & 0xffff);
    put16(p + 2, v >> 16);
}

static uint32_t get32(const uint8_t *p, int big)
{
    if (big)
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

/* The PDU's length from its header (20 bytes and payload_length). */
static size_t pdu_length(const uint8_t *pdu)
{
    return 20 + (size_t)get32(pdu + 16, pdu[2] & AGENTX_NETWORK_ORDER);
}

/* Makes the directories above `path`, as the daemon's start does. */
static void floor_make_dirs(const char *path)
{
    char dir[sizeof(((struct sockaddr_un *)0)->sun_path)];
    snprintf(dir, sizeof(dir), "%s", path);
    for (char *p = strchr(dir + 1, '/'); p != NULL; p = strchr(p + 1, '/')) {
        *p = '\0';
        mkdir(dir, 0755);
        *p = '/';
    }
}

static int floor_listen(const char *path)
{
    struct sockaddr_un sa;
    if (floor_unix_address(&sa, path) != 0)
        return -1;
    floor_make_dirs(path);
    unlink(path);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || bind(s, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(s, 5) != 0)
        return -1;
    return s;
}

/* Claims the first channel granted, from the highest down. */
static int floor_claim(const char *prefix)
{
    for (int n = FLOOR_CHANNELS - 1; n >= 0; n--) {
        char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
        snprintf(path, sizeof(path), "%s%d", prefix, n);
        int fd = floor_channel_claim(path);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

static void floor_pause(void)
{
    struct timespec t = {pause_ns / 1000000000L, pause_ns % 1000000000L};
    nanosleep(&t, NULL);
}

/* The greeting: the forward control form, then its answer by seqno. */
static int floor_hello(int bmc)
{
    uint8_t hello[FLOOR_HELLO_SIZE];
    memset(hello, 0, sizeof(hello));
    unsigned mine = (unsigned)seqno++ & 0xffff;
    put16(hello, FLOOR_HELLO_SIZE);
    put16(hello + 2, mine);
    put16(hello + 4, FLOOR_CMD_HELLO);
    put16(hello + 6, FLOOR_SVC);
    put16(hello + 8, 1);
    put16(hello + 10, 4);
    if (send(bmc, hello, sizeof(hello), MSG_NOSIGNAL) != (ssize_t)sizeof(hello))
        return -1;
    floor_pause();
    for (;;) {
        struct pollfd p = {bmc, POLLIN, 0};
        uint8_t answer[FLOOR_PACKET_MAX];
        if (poll(&p, 1, FLOOR_POLL_MS) != 1)
            return -1;
        ssize_t n = recv(bmc, answer, sizeof(answer), 0);
        if (n < FLOOR_HELLO_SIZE)
            return -1;
        if ((unsigned)(answer[2] | answer[3] << 8) == mine)
            return 0;
    }
}

/* One PDU of the agent to the BMC as an AgentX packet, then the pause. */
static int floor_to_bmc(int bmc, const uint8_t *pdu, size_t len)
{
    size_t total = (FLOOR_HEADER + len + 15) / 16 * 16;
    uint8_t *packet = calloc(1, total);
    if (packet == NULL)
        return -1;
    memcpy(packet + FLOOR_HEADER, pdu, len);
    put16(packet + 2, (unsigned)seqno++ & 0xffff);
    put16(packet + 4, pdu[1] == AGENTX_RESPONSE ? FLOOR_CMD_RESPONSE : FLOOR_CMD_AGENTX);
    put16(packet + 6, FLOOR_SVC);
    put32(packet + 12, (uint32_t)len);
    ssize_t rc = send(bmc, packet, total, MSG_NOSIGNAL);
    free(packet);
    if (rc != (ssize_t)total)
        return -1;
    floor_pause();
    return 0;
}

/* What the agent sent: each whole PDU to the BMC, the first Open-PDU
 * claiming and greeting the channel. -1 ends the relay. */
static int floor_agent(int agent, int *bmc, const char *prefix)
{
    uint8_t *buf = malloc(FLOOR_PDU_MAX);
    if (buf == NULL)
        return -1;
    memset(buf, 0, FLOOR_PDU_MAX);
    ssize_t n = recv(agent, buf, FLOOR_PDU_MAX, 0);
    int rc = n > 0 ? 0 : -1;
    for (size_t at = 0; rc == 0 && at + 20 <= (size_t)n;) {
        size_t len = pdu_length(buf + at);
        if (at + len > (size_t)n)
            break;
        if (buf[at + 1] == AGENTX_OPEN && *bmc < 0) {
            *bmc = floor_claim(prefix);
            if (*bmc < 0 || floor_hello(*bmc) != 0)
                rc = -1;
        }
        if (rc == 0)
            rc = floor_to_bmc(*bmc, buf + at, len);
        at += len;
    }
    free(buf);
    return rc;
}

/* One packet of the BMC: its PDU to the agent. -1 ends the relay. */
static int floor_bmc(int bmc, int agent)
{
    uint8_t *deliver = malloc(FLOOR_PACKET_MAX);
    uint8_t *bounce = malloc(FLOOR_PACKET_MAX);
    uint8_t packet[FLOOR_PACKET_MAX];
    int rc = -1;
    if (deliver != NULL && bounce != NULL) {
        memset(deliver, 0, FLOOR_PACKET_MAX);
        ssize_t n = recv(bmc, bounce, FLOOR_PACKET_MAX, 0);
        size_t got = n > 0 ? (size_t)n : 0;
        memcpy(packet, bounce, got);
        memset(packet + got, 0, FLOOR_PACKET_MAX - got);
        rc = n > 0 ? 0 : -1;
        size_t len = (size_t)get32(packet + 12, 0);
        if (n > FLOOR_HEADER && len > 0 && len <= got - FLOOR_HEADER) {
            memcpy(deliver, packet + FLOOR_HEADER, len);
            if (send(agent, deliver, len, 0) < 0)
                rc = -1;
        }
    }
    free(bounce);
    free(deliver);
    return rc;
}

/* The relay of one agent connection, until it ends. */
static int floor_relay(int agent, const char *prefix)
{
    int bmc = -1;
    struct pollfd set[2] = {{agent, POLLIN | POLLERR | POLLHUP, 0}, {-1, POLLIN, 0}};
    for (;;) {
        set[1].fd = bmc;
        if (poll(set, bmc < 0 ? 1 : 2, poll_ms) < 0 && errno != EINTR)
            return 1;
        if ((set[0].revents | (bmc < 0 ? 0 : set[1].revents)) & (POLLERR | POLLHUP))
            return 0;
        if (bmc >= 0 && (set[1].revents & POLLIN) && floor_bmc(bmc, agent) != 0)
            return 1;
        if ((set[0].revents & POLLIN) && floor_agent(agent, &bmc, prefix) != 0)
            return 1;
    }
}

int main(int argc, char **argv)
{
    long divisor = argc == 4 || argc == 5 ? strtol(argv[3], NULL, 10) : 0;
    int single = argc == 5 && strcmp(argv[4], "single") == 0;
    if (divisor <= 0 || (argc == 5 && !single)) {
        fprintf(stderr, "usage: nuvd_floor SOCKET_PATH CHANNEL_PREFIX DIVISOR [single]\n");
        return 2;
    }
    pause_ns = FLOOR_SENT_PAUSE_NS / divisor;
    poll_ms = FLOOR_POLL_MS / divisor > 0 ? (int)(FLOOR_POLL_MS / divisor) : 1;
    int listener = floor_listen(argv[1]);
    if (listener < 0) {
        perror(argv[1]);
        return 1;
    }
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        int agent = accept(listener, NULL, NULL);
        if (agent < 0)
            return 1;
        if (single) {
            close(listener);
            return floor_relay(agent, argv[2]);
        }
        pid_t child = fork();
        if (child == 0) {
            close(listener);
            return floor_relay(agent, argv[2]);
        }
        close(agent);
    }
}
