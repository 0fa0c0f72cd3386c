// Opening the current channel and saying farewell on it.
#include "proxy/channel.h"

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

// Opens the process's channel once and later closes it with a farewell exchange. bmc_init() stores
// the descriptor in bmc_fd, while go_bye() works on the descriptor it is given: it builds a
// request, writes it, lets bye_await() judge the answer, then closes. go_bye() leaves bmc_fd as it
// is, so bmc_init() opens nothing new until a caller sets it back to -1.
int bmc_fd = -1;

namespace
{

// How long the farewell waits for the BMC's answer.
constexpr int BYE_POLL_MS = 1000000;
// Pause after the farewell has been written.
constexpr unsigned long BYE_WRITE_PAUSE_US = 1000;

// A zero-filled buffer of `len` bytes; false when there is no memory.
bool bye_alloc(std::vector<uint8_t> &buf, size_t len)
{
    try {
        buf.assign(len, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Waits for the farewell's answer on `fd` and judges it. The caller closes.
int bye_await(int fd, size_t reply_len)
{
    std::vector<uint8_t> reply;
    if (!bye_alloc(reply, reply_len)) {
        proxy_log(LOG_ERR, "go_bye(): Failed: malloc for recv_pkt.\n");
        return -1;
    }
    pollfd p{fd, POLLIN, 0};
    int n = clock_poll(&p, 1, BYE_POLL_MS);
    // Taken at once, since later calls may overwrite errno.
    int poll_errno = errno;
    // Silence, an interrupted poll and an event without input all count as a successful farewell;
    // only a failed poll or a bad answer gives -1.
    if (n == 0)
        return 0;
    if (n < 0) {
        if (poll_errno == EINTR)
            return 0;
        proxy_log(LOG_ERR, "go_bye(): poll() errno=%d\n", poll_errno);
        return -1;
    }
    if (!(p.revents & POLLIN))
        return 0;
    int len = static_cast<int>(reply_len);
    int rc = readMP(fd, reply.data(), len);
    if (rc < 0) {
        proxy_log(LOG_ERR, "go_bye(): read() bytes=%d  errno=%d\n", rc, errno);
        return -1;
    }
    // Must come before the error check: the buffer starts zeroed, so an answer cut off before
    // offset 8 would read as error 0 and pass.
    if (rc < len) {
        proxy_log(LOG_ERR, "go_bye(): read() bytes=%d < len=%d  errno=%d\n", rc, len, errno);
        return -1;
    }
    uint32_t err = packet_errcode(reply.data());
    if (err != 0) {
        proxy_log(LOG_ERR, "go_bye(): read() returned rsp_pkt->err=%d  errno=%d\n",
                  static_cast<int>(err), errno);
        return -1;
    }
    return 0;
}

} // namespace

void bmc_init()
{
    if (bmc_fd != -1)
        return;
    int fd = kzo_chrdev(BMC_CHANNEL_NAME);
    // Every failure becomes -1, the one value the guard above takes as closed, so a later call
    // tries again.
    bmc_fd = fd < 0 ? -1 : fd;
}

int go_bye(int bmc_fc, int reverse)
{
    std::vector<uint8_t> request;
    // Sized for the larger form, 16 bytes; the forward form sends only the first 12.
    if (!bye_alloc(request, PKT_REV_CTRL_SIZE)) {
        proxy_log(LOG_ERR, "go_bye(): Failed: malloc for send_pkt.\n");
        closeMP(bmc_fc);
        return -1;
    }
    int len;
    size_t reply_len;
    if (reverse == 0) {
        init_fwd_hdr(request.data(), 0, SNMP_HELLO_BYE, SNMP_HELLO_MODE);
        len = static_cast<int>(PKT_FWD_CTRL_SIZE);
        reply_len = PKT_FWD_REPLY_READ;
    } else {
        init_rev_hdr(request.data(), 0, NUV_HELLO_BYE, 0);
        len = static_cast<int>(PKT_REV_CTRL_SIZE);
        reply_len = PKT_REV_REPLY_READ;
    }
    proxy_debug("go_bye(): bmc_fc [%d] Writing SNMP_HELLO_BYE svc=%d pktlen=%d\n", bmc_fc,
                PKT_SVC_PROXY, len);
    int sent = writeMP(bmc_fc, request.data(), len);
    int write_errno = errno;
    proxy_debug("go_bye(): After kzo write bytes=%d errno =%d\n", sent, write_errno);
    clock_usleep(BYE_WRITE_PAUSE_US);
    if (sent < len) {
        proxy_log(LOG_ERR, "go_bye(): Failed: Writing SNMP_HELLO_BYE send=%d errno =%d\n", sent,
                  write_errno);
        closeMP(bmc_fc);
        // May be a positive count, such as 8 when 8 of 12 bytes went out.
        return sent;
    }
    int rc = bye_await(bmc_fc, reply_len);
    closeMP(bmc_fc);
    return rc;
}
