// Opening the current channel and saying farewell on it.
#include "proxy/channel_ends.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <syslog.h>
#include <vector>

#include "platform/clock.h"
#include "proxy/control_exchange.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/proxy_stats.h"
#include "proxy/shutdown_pending.h"
#include "utils/kzo_channel.h"

int bmc_fd = -1;

namespace
{

// How long the farewell waits for the BMC's answer.
constexpr int BYE_POLL_MS = 1000000;
// Pause after the farewell has been written.
constexpr unsigned long BYE_WRITE_PAUSE_US = 1000;

// What the farewell's texts name, and the answer it waits for.
struct Bye {
    int fd;
    int len;        // of the request
    int reply_len;  // bytes the answer must have
    uint16_t cmdno; // of the answer: HELLO_RESPONSE or HELLO_RESPONSE_REV
};

void bye_report(ControlEvent event, const ControlStep &s, void *ctx)
{
    const Bye &b = *static_cast<const Bye *>(ctx);
    switch (event) {
    case CONTROL_WRITING:
        proxy_debug("go_bye(): bmc_fc [%d] Writing SNMP_HELLO_BYE svc=%d pktlen=%d\n", b.fd,
                    PKT_SVC_PROXY, b.len);
        break;
    case CONTROL_WRITTEN:
        proxy_debug("go_bye(): After kzo write bytes=%d errno =%d\n", s.rc, s.error);
        break;
    case CONTROL_WRITE_FAILED:
        proxy_log(LOG_ERR, "go_bye(): Failed: Writing SNMP_HELLO_BYE send=%d errno =%d\n", s.rc,
                  s.error);
        break;
    case CONTROL_POLL_FAILED:
        proxy_log(LOG_ERR, "go_bye(): poll() errno=%d\n", s.error);
        break;
    case CONTROL_READ_FAILED:
        proxy_log(LOG_ERR, "go_bye(): read() bytes=%d  errno=%d\n", s.rc, s.error);
        break;
    case CONTROL_SHORT:
        proxy_log(LOG_ERR, "go_bye(): read() bytes=%d < len=%d  errno=%d\n", s.rc, b.reply_len,
                  s.error);
        break;
    case CONTROL_ERRCODE:
        proxy_log(LOG_ERR, "go_bye(): read() returned rsp_pkt->err=%d  errno=%d\n",
                  static_cast<int>(s.errcode), s.error);
        break;
    case CONTROL_SET_ASIDE:
        // Anything but a BMC request (AgentX data above all) is dropped.
        stats_count(stat_farewell_packets_dropped);
        [[fallthrough]];
    case CONTROL_KEPT:
        proxy_debug("go_bye(): packet [0x%04x] of [%d] bytes is not the answer to the farewell. "
                    "Set aside.\n",
                    packet_cmdno(s.answer), s.rc);
        break;
    case CONTROL_WAITING:
    case CONTROL_EVENT:
    case CONTROL_READ:
    case CONTROL_DATA:
        break;
    }
}

// Closes the farewell's channel once the shutdown requests held that came
// on it are answered: nothing is answered on a channel that has gone.
void bye_close(int fd)
{
    shutdown_pending_answer(fd);
    closeMP(fd);
}

} // namespace

void bmc_init()
{
    if (bmc_fd != -1)
        return;
    int fd = kzo_chrdev(BMC_CHANNEL_NAME);
    bmc_fd = fd < 0 ? -1 : fd;
}

int go_bye(int bmc_fc, int reverse)
{
    // Every shutdown request held is answered before the farewell.
    shutdown_pending_answer(bmc_fc);
    std::vector<uint8_t> request;
    if (!kzo_buffer_alloc(request, PKT_REV_CTRL_SIZE)) {
        proxy_log(LOG_ERR, "go_bye(): Failed: malloc for send_pkt.\n");
        bye_close(bmc_fc);
        return -1;
    }
    Bye b{bmc_fc, static_cast<int>(PKT_REV_CTRL_SIZE), static_cast<int>(PKT_REV_REPLY_READ),
          HELLO_RESPONSE_REV};
    if (reverse == 0) {
        init_fwd_hdr(request.data(), 0, SNMP_HELLO_BYE, SNMP_HELLO_MODE);
        b.len = static_cast<int>(PKT_FWD_CTRL_SIZE);
        b.reply_len = static_cast<int>(PKT_FWD_REPLY_READ);
        b.cmdno = HELLO_RESPONSE;
    } else {
        init_rev_hdr(request.data(), 0, NUV_HELLO_BYE, 0);
    }
    // One wait, within which every packet but the answer to the farewell
    // itself is set aside: the BMC's requests are carried out as they come,
    // the rest (AgentX answers still on their way above all) dropped.
    ControlExchange x{.request = request.data(),
                      .request_len = b.len,
                      .write_tries = 1,
                      .write_pause_us = BYE_WRITE_PAUSE_US,
                      .answer = nullptr,
                      .answer_len = static_cast<int>(PKT_MAX_SIZE),
                      .min_answer = b.reply_len,
                      .waits = 1,
                      .wait_ms = BYE_POLL_MS,
                      .answer_cmdno = b.cmdno,
                      .matches = nullptr,
                      .data = nullptr,
                      .report = bye_report,
                      .ctx = &b};
    int sent = control_write(bmc_fc, x);
    if (sent < b.len) {
        bye_close(bmc_fc);
        return sent;
    }
    stats_count(stat_farewells_sent);
    std::vector<uint8_t> reply;
    if (!kzo_buffer_alloc(reply, PKT_MAX_SIZE)) {
        proxy_log(LOG_ERR, "go_bye(): Failed: malloc for recv_pkt.\n");
        bye_close(bmc_fc);
        return -1;
    }
    x.answer = reply.data();
    int rc = control_await(bmc_fc, x);
    stats_count(rc == 0 ? stat_farewells_answered : stat_farewells_unanswered);
    bye_close(bmc_fc);
    return rc < 0 ? -1 : 0;
}
