// TLNK_OVL_LOG and TLNK_SHUTDOWN handling: the texts, the replies, and
// the abort's outcome told as the pending timer answered it.
#include "proxy/bmc_requests.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>

#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/proxy_stats.h"
#include "proxy/shutdown_pending.h"
#include "utils/kzo_channel.h"

namespace
{

// Pause between writes of a reply while the channel is busy.
constexpr unsigned long REPLY_BUSY_PAUSE_US = 1000;

// Writes a reply of `len` bytes, again and again while the channel is
// busy; any other failure is dropped. errno is 0 afterwards.
void request_reply(int fd, const uint8_t *reply, int len)
{
    writeMP_busy(fd, reply, len, REPLY_BUSY_PAUSE_US, 0);
    errno = 0;
}

// Bytes of a `received`-byte packet that follow its header.
size_t payload_room(int received)
{
    if (received <= static_cast<int>(PKT_OFF_PAYLOAD))
        return 0;
    return static_cast<size_t>(received) - PKT_OFF_PAYLOAD;
}

} // namespace

void tlnk_shutdown_aborted(const std::string &reason, const ShutdownPending &p)
{
    switch (p.state) {
    case SHUTDOWN_NONE:
    case SHUTDOWN_ABORTED:
        proxy_syslog(LOG_INFO, "Shutdown due to %s has been Aborted.\n", reason.c_str());
        if (p.state == SHUTDOWN_ABORTED && p.pid != 0)
            proxy_syslog(LOG_INFO, "Terminating Shutdown timer ( PID [%d])...\n", p.pid);
        break;
    case SHUTDOWN_STARTED:
        proxy_syslog(LOG_INFO,
                     "Shutdown due to %s cannot be Aborted: Shutdown timer ( PID [%d]) has "
                     "already started \"%s\".\n",
                     reason.c_str(), p.pid,
                     (p.action & SHUTDOWN_ACTION_REBOOT) ? "reboot" : "poweroff");
        break;
    case SHUTDOWN_WAITING:
    case SHUTDOWN_FAILED:
        proxy_log(LOG_ERR,
                  "tlnk_shutdown(): Shutdown due to %s may not have been Aborted: the Shutdown "
                  "timer gave no answer.\n",
                  reason.c_str());
        break;
    }
}

void tlnk_shutdown_answer(int bmc_fc, uint16_t request_seqno, int32_t counter_at)
{
    uint8_t reply[PKT_SHUTDOWN_REPLY_SIZE] = {};
    packet_set_pktsize(reply, PKT_SHUTDOWN_REPLY_SIZE);
    packet_set_seqno(reply, seqno_shutdown_reply(request_seqno, counter_at));
    packet_set_cmdno(reply, TLNK_SHUTDOWN_REPLY);
    packet_set_svc(reply, PKT_SVC_PROXY);
    dump_channel(reply, PKT_SHUTDOWN_REPLY_SIZE);
    if (proxy_channel_dump_on) {
        fputs("BMC_SEND:  ", stderr);
        dump_channel(reply, PKT_SHUTDOWN_REPLY_SIZE);
    }
    request_reply(bmc_fc, reply, static_cast<int>(PKT_SHUTDOWN_REPLY_SIZE));
}

void tlnk_ovl_log(uint8_t *packet, int received, int bmc_fc)
{
    stats_count(stat_bmc_log_lines);
    proxy_debug("case TLNK_OVL_LOG: Received log packet [0x%04x].\n", TLNK_OVL_LOG);
    dump_channel(packet, PKT_HDR_SIZE);
    size_t len = get_le16(packet + PKT_OFF_LOG_LEN);
    size_t room = payload_room(received);
    if (len > room) {
        proxy_debug("case TLNK_OVL_LOG: log length [%zu] runs past the packet of [%d] bytes. "
                    "Cutting it to [%zu].\n",
                    len, received, room);
        len = room;
    }
    // The text ends at the given length, or at a zero byte before it.
    const char *raw = reinterpret_cast<const char *>(packet + PKT_OFF_PAYLOAD);
    std::string text(raw, strnlen(raw, len));
    proxy_syslog(LOG_ALERT, "%s", text.c_str());

    memset(packet, 0, PKT_LOG_REPLY_SIZE);
    packet_set_pktsize(packet, PKT_LOG_REPLY_SIZE);
    packet_set_seqno(packet, seqno_take());
    packet_set_cmdno(packet, TLNK_OVL_LOG_REPLY);
    packet_set_svc(packet, PKT_SVC_PROXY);
    request_reply(bmc_fc, packet, static_cast<int>(PKT_LOG_REPLY_SIZE));
}

void tlnk_shutdown(uint8_t *packet, int received, int bmc_fc)
{
    long long received_us = shutdown_received_now();
    int32_t counter_at = proxy_seqno;
    stats_count(stat_shutdown_orders);
    proxy_debug("case TLNK_SHUTDOWN: Received log packet [0x%04x].\n", TLNK_SHUTDOWN);
    uint32_t action = get_le32(packet + PKT_OFF_ACTION);
    int delay = static_cast<int>(get_le32(packet + PKT_OFF_DELAY));
    // The reason ends at its zero byte, or else at the end of the packet.
    size_t room = payload_room(received);
    const char *raw = reinterpret_cast<const char *>(packet + PKT_OFF_PAYLOAD);
    size_t len = strnlen(raw, room);
    if (len == room)
        proxy_debug("case TLNK_SHUTDOWN: reason has no end inside the packet of [%d] bytes. "
                    "Cutting it at the packet's end.\n",
                    received);
    std::string reason(raw, len);
    dump_channel(packet, PKT_HDR_SIZE);
    proxy_debug("Shutdown received: action [0x%x] delay [%d] reason [%s].\n", action, delay,
                reason.c_str());

    // Held until it is carried out, and answered then (or at once when
    // there is nothing to wait for).
    uint16_t seqno = packet_seqno(packet);
    if (action & SHUTDOWN_ACTION_REBOOT) {
        proxy_syslog(LOG_ALERT, "System will reboot in %d seconds due to %s.\n", delay,
                     reason.c_str());
        shutdown_hold_order(action, delay, reason, received_us, bmc_fc, seqno, counter_at);
    } else if (action & SHUTDOWN_ACTION_ABORT) {
        shutdown_hold_abort(reason, received_us, bmc_fc, seqno, counter_at);
    } else {
        proxy_syslog(LOG_ALERT, "System will shutdown in %d seconds due to %s.\n", delay,
                     reason.c_str());
        shutdown_hold_order(action, delay, reason, received_us, bmc_fc, seqno, counter_at);
    }
    errno = 0;
}
