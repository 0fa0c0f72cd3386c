#include "nuvrev/trap_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <syslog.h>
#include <vector>

#include "nuvrev/mode_control.h"
#include "nuvrev/trap_reception.h"
#include "platform/clock.h"
#include "proxy/channel.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/flag_files.h"
#include "utils/kzo_channel.h"

namespace
{

// The session's poll set: the channel alone.
pollfd poll_set[1];
int numfds = 0;

// What tells a greeting from a connect: its request and its messages.
struct RevControl {
    uint16_t seqno;
    uint16_t operation;
    uint32_t argument;
    int min_answer;           // shortest answer accepted
    const char *write_failed; // "... errno =%d\n"
    const char *waiting;      // standard error, before each wait
    const char *poll_failed;  // "... error=%d\n"
    const char *read_failed;  // "... error=%d\n"
    const char *too_short;    // "... len %d\n"
    const char *errcode;      // "... error=%d\n"
};

// Writes the request, again while the channel is busy: 0 or -1.
int rev_control_send(int channel, const RevControl &c, const uint8_t *request)
{
    for (int writes = 1;; writes++) {
        int sent = writeMP(channel, request, static_cast<int>(PKT_REV_CTRL_SIZE));
        int error = errno;
        clock_usleep(REV_WRITE_PAUSE_US);
        if (sent >= static_cast<int>(PKT_REV_CTRL_SIZE))
            return 0;
        proxy_log(LOG_ERR, c.write_failed, error);
        if (error != EBUSY || writes >= REV_RETRY_LIMIT)
            return -1;
    }
}

// One set of up to REV_RETRY_LIMIT waits for an answer. 0 when the set is
// over (*more holds the last `more` seen, *answered tells whether any answer
// came in this set), -1 on failure.
int rev_control_waits(int channel, const RevControl &c, uint8_t *answer, uint16_t *more,
                      bool *answered)
{
    *answered = false;
    for (int waits = 0; waits < REV_RETRY_LIMIT; waits++) {
        if (proxy_channel_dump_on || proxy_agentx_dump_on)
            fputs(c.waiting, stderr);
        pollfd p{channel, POLLIN, 0};
        int r = clock_poll(&p, 1, REV_ANSWER_WAIT_MS);
        if (r == 0 || (r < 0 && errno == EINTR))
            continue;
        if (r < 0) {
            proxy_log(LOG_ERR, c.poll_failed, errno);
            return -1;
        }
        if (proxy_channel_dump_on)
            fprintf(stderr, "going to read = %d\n", REV_ANSWER_SIZE);
        if (!(p.revents & POLLIN))
            continue;
        int n = readMP(channel, answer, REV_ANSWER_SIZE);
        if (n < 0) {
            proxy_log(LOG_ERR, c.read_failed, errno);
            return -1;
        }
        if (proxy_channel_dump_on) {
            fprintf(stderr, "read = %d idx=%d more =%d\n", n, get_le16(answer + PKT_OFF_IDX),
                    get_le16(answer + PKT_OFF_MORE));
            dump_channel(answer, REV_ANSWER_SIZE);
        }
        if (n < c.min_answer) {
            if (proxy_channel_dump_on)
                dump_channel(answer, REV_ANSWER_SIZE);
            proxy_log(LOG_ERR, c.too_short, n);
            return -1;
        }
        uint32_t err = packet_errcode(answer);
        if (err != 0) {
            proxy_log(LOG_ERR, c.errcode, static_cast<int>(err));
            return -1;
        }
        *answered = true;
        *more = get_le16(answer + PKT_OFF_MORE);
        int seqno = packet_seqno(answer);
        int sent = c.seqno;
        if (seqno == sent || seqno == sent + 1 || seqno == sent + 2)
            return 0;
    }
    return 0;
}

// Sends one reverse control request and reads its answers until the BMC
// has no more to say: 0 or -1.
int rev_control(int channel, const RevControl &c)
{
    uint8_t request[PKT_REV_CTRL_SIZE];
    init_rev_hdr(request, c.seqno, c.operation, c.argument);
    if (rev_control_send(channel, c, request) != 0)
        return -1;
    std::vector<uint8_t> answer(REV_ANSWER_SIZE, 0);
    uint16_t more = 0;
    bool answered = false;
    // A BMC that announced more answers and then fell silent for a whole
    // set of waits is taken as done, as one that never answered at all:
    // otherwise the greeting would wait for it forever.
    do {
        if (rev_control_waits(channel, c, answer.data(), &more, &answered) != 0)
            return -1;
    } while (more != 0 && answered);
    return 0;
}

// Greets the BMC on the open channel, up to three attempts: true when it
// answered (the channel is closed otherwise).
bool session_greet()
{
    for (int attempt = 0; attempt < REV_HELLO_ATTEMPTS; attempt++) {
        if (do_hello_rev(bmc_fd) == 0)
            return true;
        proxy_debug("no Reverse mode Kzo hello,  retries [%d]\n", attempt);
        if (attempt + 1 < REV_HELLO_ATTEMPTS)
            clock_sleep(REV_REOPEN_PAUSE_S);
    }
    closeMP(bmc_fd);
    bmc_fd = -1;
    proxy_debug("Max hello_rev retries. Close BMC.\n");
    clock_sleep(REV_REOPEN_PAUSE_S);
    return false;
}

void session_farewell()
{
    go_bye(bmc_fd, 1);
    bmc_fd = -1;
}

void session_hang_up()
{
    proxy_debug("reverse mode: main nuvrev: HUP exit. bmc_fd exit\n");
    session_farewell();
}

void session_stop_check()
{
    if (!bmc_stop_requested())
        return;
    proxy_log(LOG_INFO,
              "proxy_bmc_rev: Detected request to disable and stop NUV Reverse mode for Kzo.\n");
    clear_bmc_stop_request();
    proxy_log(LOG_INFO, "nuvd: BMC Reverse Proxy Service shutting down...\n");
    if (bmc_fd != -1)
        session_farewell();
    exit(1);
}

// One poll cycle of the connected session.
void session_cycle()
{
    clock_poll(poll_set, 1, REV_POLL_MS);
    short events = poll_set[0].revents;
    if (events & POLLIN) {
        if (bmc_recv(bmc_fd) == 1) {
            proxy_debug("reverse mode: proxy_bmc_trap returns recvd Kzo reset trap\n");
            proxy_debug("reverse mode: performing disconnect and reconnect to Kzo\n");
            session_farewell();
            clock_sleep(REV_RESET_PAUSE_S);
        }
        if ((events & (POLLHUP | POLLERR)) && bmc_fd != -1)
            session_hang_up();
    } else if (events & (POLLHUP | POLLERR)) {
        session_hang_up();
    }
    reap_children();
    session_stop_check();
}

} // namespace

int do_hello_rev(int channel)
{
    RevControl c{seqno_take(),
                 NUV_HELLO_REV,
                 0,
                 static_cast<int>(PKT_MIN_DISPATCH),
                 "do_hello_rev(): Failed: Writing VRKZO NUV_HELLO errno =%d\n",
                 "waiting on Kzo reverse mode response\n",
                 "do_hello_rev(): Failed: poll() error=%d\n",
                 "do_hello_rev(): Failed: read() error=%d\n",
                 "do_hello_rev(): Failed: NUV_HELLO_REV response read() < len %d\n",
                 "do_hello_rev(): Failed: read()<errcode error=%d\n"};
    return rev_control(channel, c);
}

int do_connect_rev(int channel, uint32_t argument)
{
    RevControl c{0,
                 NUV_HELLO_CONNECT,
                 argument,
                 static_cast<int>(PKT_HDR_SIZE),
                 "do_connect_rev(): Failed: Writing VRKZO NUV_HELLO_CONNECT errno =%d\n",
                 "waiting on Kzo NUV_HELLO_CONNECT response\n",
                 "do_connect_rev(): Failed: poll() error=%d\n",
                 "do_connect_rev(): Failed: read() error=%d\n",
                 "do_connect_rev(): Failed: NUV_HELLO_CONNECT response read()< len %d\n",
                 "do_connect_rev(): Failed: read()<errcode error=%d\n"};
    return rev_control(channel, c);
}

void proxy_bmc_rev()
{
    for (;;) {
        reap_children();
        proxy_debug(" main BMC reverse proxy loop\n");
        numfds = 0;
        proxy_debug("reverse mode: call bmc_init()\n");
        bmc_fd = -1;
        bmc_init();
        if (bmc_fd == -1) {
            proxy_debug("reverse mode: bmc_init() Failed. Sleeping then retrying...\n");
            clock_sleep(REV_REOPEN_PAUSE_S);
            continue;
        }
        if (!session_greet())
            continue;
        proxy_debug("reverse mode: Successful with reverse Kzo Hello.\n");
        if (do_connect_rev(bmc_fd, 0) != 0) {
            closeMP(bmc_fd);
            clock_sleep(REV_CONNECT_FAIL_PAUSE_S);
            continue;
        }
        proxy_debug("reverse mode: BMC Reverse Proxy Connected. Starting proxy loop\n");
        proxy_log(LOG_INFO, "[nuvd]: BMC Reverse Proxy Connected.\n");
        proxy_log(LOG_INFO, "[nuvd]: BMC Reverse channel is [%d].\n", bmc_fd);
        poll_set[numfds] = pollfd{bmc_fd, POLLIN | POLLERR | POLLHUP, 0};
        numfds++;
        proxy_debug("nuvd: BMC Reverse Proxy: numfds [%d].\n", numfds);
        while (bmc_fd != -1)
            session_cycle();
    }
}
