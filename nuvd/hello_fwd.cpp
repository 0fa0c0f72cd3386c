// do_hello_fwd: greeting the BMC's AgentX service.
#include "nuvd/hello_fwd.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <syslog.h>
#include <vector>

#include "nuvd/relay_bmc.h"
#include "proxy/control_exchange.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/kzo_channel.h"

namespace
{

constexpr int HELLO_LEN = static_cast<int>(PKT_FWD_CTRL_SIZE);
// Over 30 tries these pauses of 10 ms add up to about 300 ms at most.
constexpr unsigned long WRITE_PAUSE_US = 10000;
// One wait lasts up to 10 s, so 30 waits on a silent BMC can hold the connection child for 300 s,
// during which it does not read the agent's socket.
constexpr int HELLO_POLL_MS = 10000;

// What the greeting waits for, and where the sub-agent's data goes.
struct HelloFwd {
    int bmc;
    int agent;
    uint16_t seqno;
};

// The greeting's texts, step by step.
void hello_report(ControlEvent event, const ControlStep &s, void *)
{
    switch (event) {
    case CONTROL_WRITING:
        proxy_debug("do_hello_fwd(): WRITE-loop: retries [%d] out of max [%d] errno [%d]\n", s.left,
                    HELLO_RETRIES_MAX, 0);
        proxy_debug("do_hello_fwd(): Writing SNMP_HELLO_HELLO svc=%d pktlen=%d\n", PKT_SVC_PROXY,
                    HELLO_LEN);
        break;
    case CONTROL_WRITTEN:
        proxy_debug("bytes from write [%d]  expected len [%d] errno [%d]\n", s.rc, HELLO_LEN,
                    s.error);
        break;
    case CONTROL_WRITE_FAILED:
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: Writing VRKZO SNMP_HELLO errno =%d\n", s.error);
        break;
    case CONTROL_WAITING:
        proxy_debug("do_hello_fwd(): POLL-loop: retries [%d] out of max [%d] errno [%d]\n", s.left,
                    HELLO_RETRIES_MAX, 0);
        break;
    case CONTROL_POLL_FAILED:
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: poll() errno=%d\n", s.error);
        break;
    case CONTROL_EVENT:
        if (s.revents & POLLIN)
            proxy_debug("Got event.  Call readMP()...\n");
        break;
    case CONTROL_READ_FAILED:
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: read() bytes=%d  errno=%d\n", s.rc, s.error);
        break;
    case CONTROL_READ:
        proxy_debug(" readMP() return bytes [%d]; expected len [%d]\n", s.rc, HELLO_LEN);
        dump_channel(s.answer, PKT_FWD_REPLY_READ);
        break;
    case CONTROL_SHORT:
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: read() bytes=%d < rlen : errno=%d\n", s.rc,
                  s.error);
        break;
    case CONTROL_ERRCODE:
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: read()<errcode pkt.error=%d  errno=%d\n",
                  static_cast<int>(s.errcode), s.error);
        break;
    case CONTROL_KEPT:
        proxy_debug("do_hello_fwd(): packet [0x%04x] of [%d] bytes is a request of the BMC, not "
                    "the answer. Carried out.\n",
                    packet_cmdno(s.answer), s.rc);
        break;
    case CONTROL_DATA:
        proxy_debug("do_hello_fwd(): packet [0x%04x] of [%d] bytes is not the answer. Relayed "
                    "as it came.\n",
                    packet_cmdno(s.answer), s.rc);
        break;
    case CONTROL_SET_ASIDE:
        break;
    }
}

// The answer carries the request's sequence number.
bool hello_matches(const uint8_t *answer, int, void *ctx)
{
    return packet_seqno(answer) == static_cast<const HelloFwd *>(ctx)->seqno;
}

// A packet that is no answer is relayed as in the connected relay: its PDU
// reaches the sub-agent. A delivery that fails is counted; the hang-up
// behind it ends the connection at the child's next poll.
void hello_data(const uint8_t *packet, int rc, void *ctx)
{
    const HelloFwd &h = *static_cast<const HelloFwd *>(ctx);
    proxy_bmc_read(packet, rc, errno, h.bmc, h.agent);
}

} // namespace

int do_hello_fwd(int bmc, int agent)
{
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    if (!kzo_buffer_alloc(request, PKT_FWD_CTRL_SIZE)) {
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: malloc for send_pkt.\n");
        return -1;
    }
    // Whole packets are read, so that a request of the BMC that comes
    // meanwhile can be carried out; an answer is judged on its first 12
    // bytes and the length the channel gives.
    if (!kzo_buffer_alloc(reply, PKT_MAX_SIZE)) {
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: malloc for recv_pkt.\n");
        return -1;
    }
    HelloFwd h{bmc, agent, seqno_take()};
    init_fwd_hdr(request.data(), h.seqno, SNMP_HELLO_HELLO, SNMP_HELLO_MODE);
    ControlExchange x{.request = request.data(),
                      .request_len = HELLO_LEN,
                      .write_tries = HELLO_RETRIES_MAX,
                      .write_pause_us = WRITE_PAUSE_US,
                      .answer = reply.data(),
                      .answer_len = static_cast<int>(PKT_MAX_SIZE),
                      .min_answer = static_cast<int>(PKT_FWD_REPLY_READ),
                      .waits = HELLO_RETRIES_MAX,
                      .wait_ms = HELLO_POLL_MS,
                      .answer_cmdno = HELLO_RESPONSE,
                      .matches = hello_matches,
                      .data = hello_data,
                      .report = hello_report,
                      .ctx = &h};
    if (control_write(bmc, x) != HELLO_LEN)
        return -1;
    // 30 waits without the matching answer count as a greeting done.
    return control_await(bmc, x) < 0 ? -1 : 0;
}
