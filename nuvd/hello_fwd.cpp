// do_hello_fwd: greeting the BMC's AgentX service.
#include "nuvd/hello_fwd.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <poll.h>
#include <syslog.h>
#include <vector>

#include "platform/clock.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/kzo_channel.h"

namespace
{

constexpr int HELLO_LEN = static_cast<int>(PKT_FWD_CTRL_SIZE);
constexpr unsigned long WRITE_PAUSE_US = 10000;
constexpr int HELLO_POLL_MS = 10000;

bool hello_alloc(std::vector<uint8_t> &buf)
{
    try {
        buf.assign(PKT_FWD_CTRL_SIZE, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Writes the request; 0 once it went out whole, -1 when it cannot.
int hello_write(int bmc, const std::vector<uint8_t> &request)
{
    for (int retries = HELLO_RETRIES_MAX;;) {
        errno = 0;
        proxy_debug("do_hello_fwd(): WRITE-loop: retries [%d] out of max [%d] errno [%d]\n",
                    retries, HELLO_RETRIES_MAX, 0);
        proxy_debug("do_hello_fwd(): Writing SNMP_HELLO_HELLO svc=%d pktlen=%d\n", PKT_SVC_PROXY,
                    HELLO_LEN);
        int rc = writeMP(bmc, request.data(), HELLO_LEN);
        int error = errno;
        clock_usleep(WRITE_PAUSE_US);
        proxy_debug("bytes from write [%d]  expected len [%d] errno [%d]\n", rc, HELLO_LEN, error);
        if (rc == HELLO_LEN)
            return 0;
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: Writing VRKZO SNMP_HELLO errno =%d\n", error);
        if (error != EBUSY)
            return -1;
        if (--retries == 0)
            return -1;
    }
}

// One poll attempt: 0 when the matching answer came, 1 when the attempt
// ended without it, -1 on failure.
int hello_attempt(int bmc, uint16_t seqno, std::vector<uint8_t> &reply)
{
    pollfd p{bmc, POLLIN, 0};
    int n = clock_poll(&p, 1, HELLO_POLL_MS);
    if (n < 0) {
        int error = errno;
        if (error == EINTR)
            return 1;
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: poll() errno=%d\n", error);
        return -1;
    }
    if (n == 0 || !(p.revents & POLLIN))
        return 1;
    proxy_debug("Got event.  Call readMP()...\n");
    int rc = readMP(bmc, reply.data(), HELLO_LEN);
    int error = errno;
    if (rc < 0) {
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: read() bytes=%d  errno=%d\n", rc, error);
        return -1;
    }
    proxy_debug(" readMP() return bytes [%d]; expected len [%d]\n", rc, HELLO_LEN);
    dump_channel(reply.data(), reply.size());
    if (rc < HELLO_LEN) {
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: read() bytes=%d < rlen : errno=%d\n", rc,
                  error);
        return -1;
    }
    uint32_t err = packet_errcode(reply.data());
    if (err != 0) {
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: read()<errcode pkt.error=%d  errno=%d\n",
                  static_cast<int>(err), error);
        return -1;
    }
    return packet_seqno(reply.data()) == seqno ? 0 : 1;
}

} // namespace

int do_hello_fwd(int bmc)
{
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    if (!hello_alloc(request)) {
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: malloc for send_pkt.\n");
        return -1;
    }
    if (!hello_alloc(reply)) {
        proxy_log(LOG_ERR, "do_hello_fwd(): Failed: malloc for recv_pkt.\n");
        return -1;
    }
    uint16_t seqno = seqno_take();
    init_fwd_hdr(request.data(), seqno, SNMP_HELLO_HELLO, SNMP_HELLO_MODE);
    if (hello_write(bmc, request) < 0)
        return -1;
    for (int retries = HELLO_RETRIES_MAX; retries > 0; retries--) {
        errno = 0;
        proxy_debug("do_hello_fwd(): POLL-loop: retries [%d] out of max [%d] errno [%d]\n", retries,
                    HELLO_RETRIES_MAX, 0);
        int rc = hello_attempt(bmc, seqno, reply);
        if (rc <= 0)
            return rc;
    }
    return 0;
}
