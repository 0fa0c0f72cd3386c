#include "nuvrev/trap_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <syslog.h>
#include <vector>

#include "nuvrev/mode_control.h"
#include "nuvrev/nuvrev_stats.h"
#include "nuvrev/trap_reception.h"
#include "platform/clock.h"
#include "proxy/channel_ends.h"
#include "proxy/control_exchange.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/shutdown_pending.h"
#include "proxy/shutdown_timer.h"
#include "utils/flag_files.h"
#include "utils/kzo_channel.h"

namespace
{

// The session's poll set: the channel alone.
pollfd poll_set[1];
int numfds = 0;
// The BMC's reset notification came while a greeting or a connect waited:
// its farewell and the new cycle are due once that exchange is over.
bool reset_pending = false;

// What tells a greeting from a connect: its request, the answers it takes
// and its messages; and what its answers said.
struct RevControl {
    int channel;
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
    const char *kept;         // "... [0x%04x] of [%d] bytes ...\n"
    const char *other;        // the same, for a packet taken as it came
    uint16_t more;            // the last `more` an answer gave
    bool answered;            // an answer came in the current set of waits
};

void rev_report(ControlEvent event, const ControlStep &s, void *ctx)
{
    const RevControl &c = *static_cast<const RevControl *>(ctx);
    switch (event) {
    case CONTROL_WRITE_FAILED:
        proxy_log(LOG_ERR, c.write_failed, s.error);
        break;
    case CONTROL_WAITING:
        if (proxy_channel_dump_on || proxy_agentx_dump_on)
            fputs(c.waiting, stderr);
        break;
    case CONTROL_POLL_FAILED:
        proxy_log(LOG_ERR, c.poll_failed, s.error);
        break;
    case CONTROL_EVENT:
        if (proxy_channel_dump_on)
            fprintf(stderr, "going to read = %d\n", REV_ANSWER_SIZE);
        break;
    case CONTROL_READ_FAILED:
        proxy_log(LOG_ERR, c.read_failed, s.error);
        break;
    case CONTROL_READ:
        if (proxy_channel_dump_on) {
            fprintf(stderr, "read = %d idx=%d more =%d\n", s.rc, get_le16(s.answer + PKT_OFF_IDX),
                    get_le16(s.answer + PKT_OFF_MORE));
            dump_channel(s.answer, REV_ANSWER_SIZE);
        }
        break;
    case CONTROL_SHORT:
        if (proxy_channel_dump_on)
            dump_channel(s.answer, REV_ANSWER_SIZE);
        proxy_log(LOG_ERR, c.too_short, s.rc);
        break;
    case CONTROL_ERRCODE:
        proxy_log(LOG_ERR, c.errcode, static_cast<int>(s.errcode));
        break;
    case CONTROL_KEPT:
        proxy_debug(c.kept, packet_cmdno(s.answer), s.rc);
        break;
    case CONTROL_DATA:
        proxy_debug(c.other, packet_cmdno(s.answer), s.rc);
        break;
    case CONTROL_WRITING:
    case CONTROL_WRITTEN:
    case CONTROL_SET_ASIDE:
        break;
    }
}

// Every answer that passed is remembered for its `more`; the one whose
// seqno lies within two of the request's ends the set of waits.
bool rev_matches(const uint8_t *answer, int, void *ctx)
{
    RevControl &c = *static_cast<RevControl *>(ctx);
    c.answered = true;
    c.more = get_le16(answer + PKT_OFF_MORE);
    int seqno = packet_seqno(answer);
    int sent = c.seqno;
    return seqno == sent || seqno == sent + 1 || seqno == sent + 2;
}

// A packet that is no answer (a notification above all) is received as in
// the connected session; the BMC's reset is remembered for later.
void rev_data(const uint8_t *packet, int rc, void *ctx)
{
    const RevControl &c = *static_cast<const RevControl *>(ctx);
    if (bmc_recv_read(packet, rc, errno, c.channel) == 1)
        reset_pending = true;
}

// Sends one reverse control request and reads its answers until the BMC
// has no more to say: 0 or -1.
int rev_control(int channel, RevControl &c)
{
    uint8_t request[PKT_REV_CTRL_SIZE];
    init_rev_hdr(request, c.seqno, c.operation, c.argument);
    // Whole packets are read, so that a request of the BMC that comes
    // meanwhile can be carried out; an answer is judged on its first 16
    // bytes and the length the channel gives.
    std::vector<uint8_t> answer(PKT_MAX_SIZE, 0);
    ControlExchange x{.request = request,
                      .request_len = static_cast<int>(PKT_REV_CTRL_SIZE),
                      .write_tries = REV_RETRY_LIMIT,
                      .write_pause_us = REV_WRITE_PAUSE_US,
                      .answer = answer.data(),
                      .answer_len = static_cast<int>(PKT_MAX_SIZE),
                      .min_answer = c.min_answer,
                      .waits = REV_RETRY_LIMIT,
                      .wait_ms = REV_ANSWER_WAIT_MS,
                      .answer_cmdno = HELLO_RESPONSE_REV,
                      .matches = rev_matches,
                      .data = rev_data,
                      .report = rev_report,
                      .ctx = &c};
    if (control_write(channel, x) < static_cast<int>(PKT_REV_CTRL_SIZE))
        return -1;
    c.more = 0;
    // A BMC that announced more answers and then fell silent for a whole
    // set of waits is taken as done, as one that never answered at all:
    // otherwise the greeting would wait for it forever.
    do {
        c.answered = false;
        if (control_await(channel, x) < 0)
            return -1;
    } while (c.more != 0 && c.answered);
    return 0;
}

void session_farewell()
{
    go_bye(bmc_fd, 1);
    bmc_fd = -1;
}

// Closes the channel without farewell, once the shutdown requests held that
// came on it are answered.
void session_close()
{
    shutdown_pending_answer(bmc_fd);
    closeMP(bmc_fd);
    bmc_fd = -1;
}

// The BMC announced its reset: farewell, a pause, and a new cycle.
void session_reset()
{
    stats_count(stat_bmc_resets);
    proxy_debug("reverse mode: proxy_bmc_trap returns recvd Kzo reset trap\n");
    proxy_debug("reverse mode: performing disconnect and reconnect to Kzo\n");
    session_farewell();
    shutdown_pending_sleep(REV_RESET_PAUSE_S * 1000000UL);
}

// Carries out a reset that came while an exchange waited, now that it is
// over: true when there was one (the channel is then closed).
bool session_reset_pending()
{
    if (!reset_pending)
        return false;
    reset_pending = false;
    session_reset();
    return true;
}

// Greets the BMC on the open channel, up to three attempts: true when it
// answered (the channel is closed otherwise).
bool session_greet()
{
    for (int attempt = 0; attempt < REV_HELLO_ATTEMPTS; attempt++) {
        int rc = do_hello_rev(bmc_fd);
        if (session_reset_pending())
            return false;
        if (rc == 0)
            return true;
        stats_count(stat_greetings_failed);
        proxy_debug("no Reverse mode Kzo hello,  retries [%d]\n", attempt);
        if (attempt + 1 < REV_HELLO_ATTEMPTS)
            shutdown_pending_sleep(REV_REOPEN_PAUSE_S * 1000000UL);
    }
    session_close();
    proxy_debug("Max hello_rev retries. Close BMC.\n");
    shutdown_pending_sleep(REV_REOPEN_PAUSE_S * 1000000UL);
    return false;
}

void session_hang_up()
{
    stats_count(stat_hangups);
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
    // With no channel now: what is still held goes to the host's timer.
    shutdown_pending_drain();
    exit(1);
}

// One poll cycle of the connected session.
void session_cycle()
{
    clock_poll(poll_set, 1, shutdown_pending_poll_ms(REV_POLL_MS));
    shutdown_pending_step();
    short events = poll_set[0].revents;
    if (events & POLLIN) {
        if (bmc_recv(bmc_fd) == 1)
            session_reset();
        if ((events & (POLLHUP | POLLERR)) && bmc_fd != -1)
            session_hang_up();
    } else if (events & (POLLHUP | POLLERR)) {
        session_hang_up();
    }
    reap_children();
    shutdown_watch();
    session_stop_check();
}

} // namespace

int do_hello_rev(int channel)
{
    RevControl c{
        .channel = channel,
        .seqno = seqno_take(),
        .operation = NUV_HELLO_REV,
        .argument = 0,
        .min_answer = static_cast<int>(PKT_MIN_DISPATCH),
        .write_failed = "do_hello_rev(): Failed: Writing VRKZO NUV_HELLO errno =%d\n",
        .waiting = "waiting on Kzo reverse mode response\n",
        .poll_failed = "do_hello_rev(): Failed: poll() error=%d\n",
        .read_failed = "do_hello_rev(): Failed: read() error=%d\n",
        .too_short = "do_hello_rev(): Failed: NUV_HELLO_REV response read() < len %d\n",
        .errcode = "do_hello_rev(): Failed: read()<errcode error=%d\n",
        .kept = "do_hello_rev(): packet [0x%04x] of [%d] bytes is a request of the BMC, not the "
                "answer. Carried out.\n",
        .other = "do_hello_rev(): packet [0x%04x] of [%d] bytes is not the answer. Received as it "
                 "came.\n",
        .more = 0,
        .answered = false,
    };
    return rev_control(channel, c);
}

int do_connect_rev(int channel, uint32_t argument)
{
    RevControl c{
        .channel = channel,
        .seqno = 0,
        .operation = NUV_HELLO_CONNECT,
        .argument = argument,
        .min_answer = static_cast<int>(PKT_HDR_SIZE),
        .write_failed = "do_connect_rev(): Failed: Writing VRKZO NUV_HELLO_CONNECT errno =%d\n",
        .waiting = "waiting on Kzo NUV_HELLO_CONNECT response\n",
        .poll_failed = "do_connect_rev(): Failed: poll() error=%d\n",
        .read_failed = "do_connect_rev(): Failed: read() error=%d\n",
        .too_short = "do_connect_rev(): Failed: NUV_HELLO_CONNECT response read()< len %d\n",
        .errcode = "do_connect_rev(): Failed: read()<errcode error=%d\n",
        .kept = "do_connect_rev(): packet [0x%04x] of [%d] bytes is a request of the BMC, not "
                "the answer. Carried out.\n",
        .other = "do_connect_rev(): packet [0x%04x] of [%d] bytes is not the answer. Received as "
                 "it came.\n",
        .more = 0,
        .answered = false,
    };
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
            stats_count(stat_channels_unavailable);
            proxy_debug("reverse mode: bmc_init() Failed. Sleeping then retrying...\n");
            shutdown_pending_sleep(REV_REOPEN_PAUSE_S * 1000000UL);
            continue;
        }
        if (!session_greet())
            continue;
        proxy_debug("reverse mode: Successful with reverse Kzo Hello.\n");
        int connected = do_connect_rev(bmc_fd, 0);
        if (session_reset_pending())
            continue;
        if (connected != 0) {
            stats_count(stat_connects_failed);
            session_close();
            shutdown_pending_sleep(REV_CONNECT_FAIL_PAUSE_S * 1000000UL);
            continue;
        }
        proxy_debug("reverse mode: BMC Reverse Proxy Connected. Starting proxy loop\n");
        nuvrev_count_connected();
        proxy_log(LOG_INFO, "[nuvd]: BMC Reverse Proxy Connected.\n");
        proxy_log(LOG_INFO, "[nuvd]: BMC Reverse channel is [%d].\n", bmc_fd);
        poll_set[numfds] = pollfd{.fd = bmc_fd, .events = POLLIN | POLLERR | POLLHUP, .revents = 0};
        numfds++;
        proxy_debug("nuvd: BMC Reverse Proxy: numfds [%d].\n", numfds);
        while (bmc_fd != -1)
            session_cycle();
    }
}
