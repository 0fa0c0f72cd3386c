// proxy_socket: from the sub-agent to the BMC.
#include "nuvd/relay_agent.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <syslog.h>
#include <vector>

#include "nuvd/agent_send.h"
#include "nuvd/hello_fwd.h"
#include "nuvd/nuvd_stats.h"
#include "platform/clock.h"
#include "proxy/channel_ends.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/kzo_channel.h"
#include "utils/rate_limit.h"

#ifndef ECOMM
#define ECOMM 70
#endif

AgentxStream agent_stream;
RateLimit framing_log_limit;

namespace
{

// Most bytes taken from the socket at once.
constexpr size_t RECV_MAX = AGENTX_MAX_PDU;
// Pause between writes while the channel is busy, and after each packet.
constexpr unsigned long BUSY_PAUSE_US = 1000;
constexpr unsigned long SENT_PAUSE_US = 10000;
// The entries a connection child polls once its channel is open: the
// agent socket and the channel.
constexpr int CHILD_POLL_ENTRIES = 2;
// Bytes of a Close-PDU answer cleared behind its header.
constexpr size_t CLOSE_ANSWER_CLEAR_END = 28;

int send_fail(int error)
{
    errno = error;
    proxy_debug("bmc_send: errno = [0x%x] ", error);
    errno = error;
    return -1;
}

// Sends one PDU to the BMC as an AgentX packet; 0 when written whole.
int bmc_send(int bmc, const uint8_t *pdu, size_t p_count)
{
    proxy_debug(" proxy_socket:  bmc_send\n");
    if (p_count > AGENTX_MAX_PDU) {
        proxy_debug("bmc_send ERROR: input size [%d] is grtr agentx pkt sz [%d]",
                    static_cast<int>(p_count), static_cast<int>(AGENTX_MAX_PDU));
        errno = EMSGSIZE;
        return -1;
    }
    if (bmc < 0) {
        stats_count(stat_pdus_dropped_before_open);
        return send_fail(errno);
    }
    std::vector<uint8_t> packet = packet_build_agentx(pdu, p_count);
    if (packet.empty())
        return send_fail(ENOMEM);
    if (proxy_channel_dump_on) {
        proxy_debug("BMC_SEND TLNK:  ");
        dump_channel(packet.data(), packet.size());
    }
    if (agentx_type(pdu) == AGENTX_OPEN_PDU)
        proxy_debug("bmc_send: AGENTX_OPEN: kzo pkt.svc [%d].  Sending to kzo...\n", PKT_SVC_PROXY);
    int len = static_cast<int>(packet.size());
    proxy_debug("Sending %d bytes\n", len);
    int rc = writeMP_busy(bmc, packet.data(), len, BUSY_PAUSE_US, 0);
    if (rc < len)
        stats_count(stat_bmc_writes_failed);
    if (rc < 0)
        return send_fail(errno);
    if (rc < len) {
        proxy_debug("bmc_send ERROR: rc [%d] gtr-eq 0 and less len [%d]", rc, len);
        return send_fail(ECOMM);
    }
    nuvd_count_pdu(stat_pdus_to_bmc, stat_bytes_to_bmc, p_count);
    clock_usleep(SENT_PAUSE_US);
    return 0;
}

// Opens and greets the BMC channel for the agent's first Open-PDU (AgentX
// data of the BMC that comes meanwhile goes to `sock`). Returns
// AGENT_RELAY_DONE with the channel in *bmc, or how it failed.
int agent_connect(int sock, int *bmc)
{
    bmc_init();
    *bmc = bmc_fd;
    if (*bmc == -1)
        return AGENT_RELAY_NO_CHANNEL;
    stats_count(stat_channels_opened);
    proxy_debug("nuvd: proxy_socket: bmc [%d] numfds [%d]. Calling do_hello_fwd... \n", *bmc,
                CHILD_POLL_ENTRIES);
    int rc = do_hello_fwd(*bmc, sock);
    proxy_debug("nuvd: proxy_socket: do_hello_fwd returns [%d] \n", rc);
    if (rc < 0)
        return AGENT_RELAY_NO_GREETING;
    proxy_log(LOG_INFO, "[nuvd]: Connected to AgentX master \n");
    return AGENT_RELAY_DONE;
}

// Answers the agent's Close-PDU itself, in the PDU's byte order `order`.
// The child ends after it, whether or not the answer went.
void agent_close(int sock, const uint8_t *pdu, size_t p_count, uint8_t order)
{
    proxy_debug("proxy_socket: Received AgentX close from socket\n");
    std::vector<uint8_t> answer(pdu, pdu + p_count);
    put_agentx32(answer.data() + 12, get_agentx32(answer.data() + 12, order) + 1, order);
    answer[1] = AGENTX_RESPONSE_PDU;
    std::fill(answer.begin() + AGENTX_HDR_SIZE,
              answer.begin() + std::min(p_count, CLOSE_ANSWER_CLEAR_END), 0);
    dump_agentx(answer.data(), answer.size());
    if (agent_send(sock, answer.data(), answer.size()) != AGENT_SEND_DONE)
        proxy_debug("proxy_socket: the answer to the Close-PDU did not go whole: errno [%d].\n",
                    errno);
}

// The relay of one call: the channel, and what the call has found so far.
struct AgentCall {
    int sock;
    int bmc;
    bool opened;
    int result;    // what ends the call, once a PDU has ended it
    uint8_t order; // byte order of the PDU at hand (the connection's)
    size_t p_sum;  // offset of the PDU at hand among the bytes of this call
    size_t n;      // bytes this call received
};

// Handles one whole PDU of `p_count` bytes: AGENT_RELAY_DONE to go on with
// the next, or what ends the call.
int agent_pdu(AgentCall &c, const uint8_t *pdu, size_t p_count)
{
    if (proxy_agentx_dump_on)
        dump_agentx(pdu, p_count);
    bool open = agentx_type(pdu) == AGENTX_OPEN_PDU;
    if (open) {
        proxy_log(LOG_INFO, "[nuvd]: QEL VMware AgentX sub-agent connecting to AgentX master\n");
        if (c.bmc == -1) {
            int rc = agent_connect(c.sock, &c.bmc);
            if (rc != AGENT_RELAY_DONE)
                return rc;
            c.opened = true;
        }
    }
    if (p_count != c.n || c.p_sum != 0)
        proxy_debug(" proxy_socket:  bmc_send p_buf with p_count %d (p_sum %d)\n",
                    static_cast<int>(p_count), static_cast<int>(c.p_sum));
    if (open)
        proxy_debug(" proxy_socket: Calling bmc_send() to send AGENTX_OPEN_PDU to kzo...\n");
    if (bmc_send(c.bmc, pdu, p_count) < 0) {
        proxy_debug("proxy_socket: bmc_send_error.  Return -1.\n");
        return AGENT_RELAY_ERROR;
    }
    if (agentx_type(pdu) == AGENTX_CLOSE_PDU) {
        agent_close(c.sock, pdu, p_count, c.order);
        return AGENT_RELAY_CLOSED;
    }
    c.p_sum += p_count;
    return AGENT_RELAY_DONE;
}

// The stream's handler of each whole PDU: false once one ended the call.
bool agent_each(const uint8_t *pdu, size_t len, uint8_t order, void *ctx)
{
    AgentCall &c = *static_cast<AgentCall *>(ctx);
    c.order = order;
    c.result = agent_pdu(c, pdu, len);
    return c.result == AGENT_RELAY_DONE;
}

// The stream's report of what it does not forward: one LOG_ERR line each,
// one a second at most.
void agent_refused(int event, const uint8_t *header, uint64_t len, uint8_t order, void *)
{
    unsigned long long p_count = len;
    int max = static_cast<int>(AGENTX_MAX_PDU);
    unsigned payload = get_agentx32(header + 16, order);
    bool log = rate_limit_pass_or_count(&framing_log_limit, stat_framing_lines_unlogged);
    switch (event) {
    case AGENTX_STREAM_PASSED_OVER:
        stats_count(stat_pdus_dropped_too_long);
        if (log)
            proxy_log(LOG_ERR,
                      "proxy_socket(): p_count [%llu] exceeds MAX AgentX Pkt Size [%d]. Passing "
                      "over the whole PDU, not sending it to bmc.\n",
                      p_count, max);
        break;
    case AGENTX_STREAM_OUT_OF_STEP:
        stats_count(stat_pdus_dropped_out_of_step);
        if (log)
            proxy_log(LOG_ERR,
                      "proxy_socket(): AgentX header out of step: version [%d] type [%d] flags "
                      "[0x%x] payload_length [%u]. Ending the connection, nothing after it sent "
                      "to bmc.\n",
                      agentx_version(header), agentx_type(header), agentx_flags(header), payload);
        break;
    case AGENTX_STREAM_OVERSIZED:
        stats_count(stat_pdus_dropped_oversized);
        if (log)
            proxy_log(LOG_ERR,
                      "proxy_socket: p_count [%llu] exceeds MAX AgentX Pkt Size [%d] and 64 KiB. "
                      "Ending the connection, nothing after it sent to bmc.\n",
                      p_count, max);
        break;
    case AGENTX_STREAM_UNSOUND:
        stats_count(stat_pdus_dropped_out_of_step);
        if (log)
            proxy_log(LOG_ERR,
                      "proxy_socket(): AgentX PDU out of step: the first flag-set PDU, type [%d] "
                      "payload_length [%u], does not read as %s-endian. Ending the connection, "
                      "nothing after it sent to bmc.\n",
                      agentx_type(header), payload, order != 0 ? "big" : "little");
        break;
    }
}

// The body of proxy_socket().
int agent_relay(AgentCall &c)
{
    proxy_debug(" proxy_socket: sock [%d]  bmc [%d]\n", c.sock, c.bmc);
    std::vector<uint8_t> buf;
    if (!kzo_buffer_alloc(buf, RECV_MAX)) {
        proxy_log(LOG_INFO, "proxy_socket(): malloc for buffer Failed.\n");
        return AGENT_RELAY_ERROR;
    }
    proxy_debug("proxy_socket: allocated 4K buffer to send data from qeld to kzo: [%p]...\n",
                static_cast<void *>(buf.data()));
    ssize_t got = recv(c.sock, buf.data(), RECV_MAX, 0);
    if (got < 0) {
        proxy_debug(" proxy_socket socket recv() error.  Return -1.\n");
        return AGENT_RELAY_ERROR;
    }
    if (got == 0) {
        // End of stream, a half-close included: the sub-agent has ended its
        // session.
        proxy_debug("proxy_socket: end of stream from the sub-agent on sock [%d].\n", c.sock);
        return AGENT_RELAY_HUNG_UP;
    }
    size_t n = static_cast<size_t>(got);
    c.n = n;
    proxy_debug("proxy_socket: received %d bytes . . .\n", static_cast<int>(n));
    if (proxy_agentx_dump_on)
        proxy_debug("proxy_socket: after recv \n");

    int r = agentx_stream_receive(&agent_stream, buf.data(), n,
                                  AgentxStreamUser{agent_each, agent_refused, &c});
    if (r == AGENTX_RECEIVE_STOPPED)
        return c.result;
    if (r == AGENTX_RECEIVE_ENDED)
        return AGENT_RELAY_OUT_OF_STEP;
    size_t pending = agentx_stream_pending(&agent_stream);
    if (pending > 0)
        proxy_debug("proxy_socket: holding [%d] bytes of a PDU cut short. Waiting for the rest "
                    "of the PDU from QEL...\n",
                    static_cast<int>(pending));
    return AGENT_RELAY_DONE;
}

} // namespace

void relay_agent_setup()
{
    rate_limit_share(&framing_log_limit);
}

void relay_agent_init()
{
    agentx_stream_init(&agent_stream);
}

int proxy_socket(int sock, int bmc, bool *opened)
{
    AgentCall c{sock, bmc, false, AGENT_RELAY_DONE, 0, 0, 0};
    int rc = agent_relay(c);
    if (opened != nullptr)
        *opened = c.opened;
    return rc;
}
