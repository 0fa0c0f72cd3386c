// proxy_socket: from the sub-agent to the BMC.
#include "nuvd/relay_agent.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "nuvd/forward.h"
#include "nuvd/hello_fwd.h"
#include "platform/clock.h"
#include "proxy/channel_ends.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/kzo_channel.h"

#ifndef ECOMM
#define ECOMM 70
#endif

AgentxStream agent_stream;

namespace
{

// Most bytes taken from the socket at once.
constexpr size_t RECV_MAX = AGENTX_MAX_PDU;
// Pause between writes while the channel is busy, and after each packet.
constexpr unsigned long BUSY_PAUSE_US = 1000;
constexpr unsigned long SENT_PAUSE_US = 10000;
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
    if (bmc < 0)
        return send_fail(errno);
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
    if (rc < 0)
        return send_fail(errno);
    if (rc < len) {
        proxy_debug("bmc_send ERROR: rc [%d] gtr-eq 0 and less len [%d]", rc, len);
        return send_fail(ECOMM);
    }
    clock_usleep(SENT_PAUSE_US);
    return 0;
}

// Opens and greets the BMC channel for the agent's first Open-PDU; exits
// the process when that fails.
int agent_connect(int sock)
{
    bmc_init();
    int bmc = bmc_fd;
    if (bmc == -1) {
        proxy_log(LOG_ERR, "Could not get an vrkzo channel, Closing socket and exit\n");
        close(sock);
        exit(1);
    }
    forward_poll_add(bmc);
    proxy_debug("nuvd: proxy_socket: bmc [%d] numfds [%d]. Calling do_hello_fwd... \n", bmc,
                numfds);
    int rc = do_hello_fwd(bmc);
    proxy_debug("nuvd: proxy_socket: do_hello_fwd returns [%d] \n", rc);
    if (rc < 0) {
        no_kzo_hello++;
        proxy_log(LOG_ERR, "No response from Kzo for Hello. [%d]\n", no_kzo_hello);
        forward_save_hello_count();
        close(sock);
        closeMP(bmc);
        exit(1);
    }
    proxy_log(LOG_INFO, "[nuvd]: Connected to AgentX master \n");
    if (no_kzo_hello != 0) {
        no_kzo_hello = 0;
        proxy_debug(" proxy_socket:  reset no_kzo_hello to 0 and save.\n");
        forward_save_hello_count();
    }
    return bmc;
}

// Answers the agent's Close-PDU itself, says farewell and ends the child.
[[noreturn]] void agent_close(int sock, int bmc, const uint8_t *pdu, size_t p_count)
{
    proxy_debug("proxy_socket: Received AgentX close from socket\n");
    std::vector<uint8_t> answer(pdu, pdu + p_count);
    uint8_t flags = agentx_flags(answer.data());
    put_agentx32(answer.data() + 12, agentx_packet_id(answer.data()) + 1, flags);
    answer[1] = AGENTX_RESPONSE_PDU;
    std::fill(answer.begin() + AGENTX_HDR_SIZE,
              answer.begin() + std::min(p_count, CLOSE_ANSWER_CLEAR_END), 0);
    dump_agentx(answer.data(), answer.size());
    send(sock, answer.data(), answer.size(), 0);
    close(sock);
    go_bye(bmc, 0);
    exit(0);
}

// Handles one whole PDU of `p_count` bytes; p_sum is its offset among the
// bytes relayed in this call and n the bytes this call received.
int agent_pdu(int sock, int *bmc, const uint8_t *pdu, size_t p_count, size_t p_sum, size_t n)
{
    if (proxy_agentx_dump_on)
        dump_agentx(pdu, p_count);
    bool open = agentx_type(pdu) == AGENTX_OPEN_PDU;
    if (open) {
        proxy_log(LOG_INFO, "[nuvd]: QEL VMware AgentX sub-agent connecting to AgentX master\n");
        if (*bmc == -1)
            *bmc = agent_connect(sock);
    }
    if (p_count != n || p_sum != 0)
        proxy_debug(" proxy_socket:  bmc_send p_buf with p_count %d (p_sum %d)\n",
                    static_cast<int>(p_count), static_cast<int>(p_sum));
    if (open)
        proxy_debug(" proxy_socket: Calling bmc_send() to send AGENTX_OPEN_PDU to kzo...\n");
    if (bmc_send(*bmc, pdu, p_count) < 0) {
        proxy_debug("proxy_socket: bmc_send_error.  Return -1.\n");
        return -1;
    }
    if (agentx_type(pdu) == AGENTX_CLOSE_PDU)
        agent_close(sock, *bmc, pdu, p_count);
    return 0;
}

// Hands every whole PDU held in the stream to agent_pdu().
int agent_drain(int sock, int *bmc, size_t *p_sum, size_t n)
{
    for (;;) {
        const uint8_t *pdu = nullptr;
        uint64_t len = 0;
        int r = agentx_stream_next(&agent_stream, &pdu, &len);
        if (r == AGENTX_STREAM_NEED_MORE)
            return 0;
        if (r == AGENTX_STREAM_OVERSIZED) {
            proxy_log(LOG_ERR,
                      "proxy_socket: p_count [%llu] exceeds MAX AgentX Pkt Size [%d]. Skipping "
                      "the whole PDU, not sending it to bmc.\n",
                      static_cast<unsigned long long>(len), static_cast<int>(AGENTX_MAX_PDU));
            continue;
        }
        if (agent_pdu(sock, bmc, pdu, static_cast<size_t>(len), *p_sum, n) < 0)
            return -1;
        *p_sum += static_cast<size_t>(len);
    }
}

} // namespace

void relay_agent_init()
{
    agentx_stream_init(&agent_stream);
}

int proxy_socket(int sock, int bmc)
{
    proxy_debug(" proxy_socket: sock [%d]  bmc [%d]\n", sock, bmc);
    std::vector<uint8_t> buf;
    if (!kzo_buffer_alloc(buf, RECV_MAX)) {
        proxy_log(LOG_INFO, "proxy_socket(): malloc for buffer Failed.\n");
        return -1;
    }
    proxy_debug("proxy_socket: allocated 4K buffer to send data from qeld to kzo: [%p]...\n",
                static_cast<void *>(buf.data()));
    ssize_t got = recv(sock, buf.data(), RECV_MAX, 0);
    if (got < 0) {
        proxy_debug(" proxy_socket socket recv() error.  Return -1.\n");
        return -1;
    }
    if (got == 0)
        return 1;
    size_t n = static_cast<size_t>(got);
    proxy_debug("proxy_socket: received %d bytes . . .\n", static_cast<int>(n));
    if (proxy_agentx_dump_on)
        proxy_debug("proxy_socket: after recv \n");

    size_t fed = 0;
    size_t p_sum = 0;
    while (fed < n) {
        size_t took = agentx_stream_feed(&agent_stream, buf.data() + fed, n - fed);
        fed += took;
        if (agent_drain(sock, &bmc, &p_sum, n) < 0)
            return -1;
        // After a drain the window always has room; a stream that takes
        // nothing would never make progress.
        if (took == 0)
            return -1;
    }
    size_t pending = agentx_stream_pending(&agent_stream);
    if (pending > 0)
        proxy_debug("proxy_socket: holding [%d] bytes of a PDU cut short. Waiting for the rest "
                    "of the PDU from QEL...\n",
                    static_cast<int>(pending));
    return 1;
}
