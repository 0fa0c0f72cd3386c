#include "proxy/control_exchange.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

#include "platform/clock.h"
#include "proxy/bmc_receive.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/shutdown_pending.h"
#include "utils/kzo_channel.h"

namespace
{

void control_report(const ControlExchange &x, ControlEvent event, const ControlStep &step)
{
    x.report(event, step, x.ctx);
}

void write_before(int left, const void *ctx)
{
    const ControlExchange &x = *static_cast<const ControlExchange *>(ctx);
    control_report(x, CONTROL_WRITING, ControlStep{.left = left});
}

void write_after(int rc, int error, int left, const void *ctx)
{
    const ControlExchange &x = *static_cast<const ControlExchange *>(ctx);
    ControlStep step{.left = left, .rc = rc, .error = error};
    control_report(x, CONTROL_WRITTEN, step);
    if (rc != x.request_len)
        control_report(x, CONTROL_WRITE_FAILED, step);
}

long long monotonic_ms()
{
    return clock_monotonic_us() / 1000;
}

// What is left of a wait of `wait_ms` begun at `start_ms`, in the units
// that clock_poll() takes.
int wait_left(int wait_ms, long long start_ms)
{
    long long gone = (monotonic_ms() - start_ms) * clock_divisor();
    return gone >= wait_ms ? 0 : static_cast<int>(wait_ms - gone);
}

// Carries out the packet of `rc` bytes in the answer buffer and answers it
// on `fd` when the receive step would class it as a BMC request (its sizes
// included) and it was read whole: true when it was one. errno is left as
// it was.
bool request_carry_out(int fd, const ControlExchange &x, int rc)
{
    if (rc > x.answer_len || !bmc_is_request(x.answer, rc))
        return false;
    control_report(x, CONTROL_KEPT, ControlStep{.rc = rc, .error = errno, .answer = x.answer});
    int error = errno;
    bmc_request_carry_out(x.answer, rc, fd);
    errno = error;
    return true;
}

// True for a packet of `rc` bytes in the answer buffer that is an answer:
// one of the answer's command number, or one too short to tell.
bool answer_is(const ControlExchange &x, int rc)
{
    return rc < static_cast<int>(PKT_OFF_CMDNO + 2) || packet_cmdno(x.answer) == x.answer_cmdno;
}

// Takes a packet of `rc` bytes that is neither an answer nor a BMC request:
// handed to the caller's `data`, or dropped. errno is left as it was.
void other_packet_take(const ControlExchange &x, int rc)
{
    int error = errno;
    ControlStep step{.rc = rc, .error = error, .answer = x.answer};
    if (x.data == nullptr || rc > x.answer_len) {
        control_report(x, CONTROL_SET_ASIDE, step);
    } else {
        control_report(x, CONTROL_DATA, step);
        errno = error;
        x.data(x.answer, rc, x.ctx);
    }
    errno = error;
}

// Judges an answer of `rc` bytes: 0 when it passes, -1 (reported) when it
// is short or carries an error.
int answer_judge(const ControlExchange &x, int rc)
{
    if (rc < x.min_answer) {
        control_report(x, CONTROL_SHORT, ControlStep{.rc = rc, .error = errno, .answer = x.answer});
        return -1;
    }
    uint32_t err = packet_errcode(x.answer);
    if (err != 0) {
        control_report(x, CONTROL_ERRCODE,
                       ControlStep{.rc = rc, .error = errno, .errcode = err, .answer = x.answer});
        return -1;
    }
    return 0;
}

// One wait: 0 when the matching answer came and passed, 1 when the wait
// ended without it, -1 on a failure.
int await_once(int fd, const ControlExchange &x)
{
    long long start = monotonic_ms();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int left = wait_left(x.wait_ms, start);
        int timeout = shutdown_pending_poll_ms(left);
        int n = clock_poll(&p, 1, timeout);
        // The shutdown requests held are tried again while the exchange
        // waits (a poll shortened for them); the wait goes on for the rest
        // of its time-out.
        shutdown_pending_step();
        if (n == 0 && timeout < left && wait_left(x.wait_ms, start) > 0)
            continue;
        if (n < 0) {
            int error = errno;
            if (error == EINTR)
                return 1;
            control_report(x, CONTROL_POLL_FAILED, ControlStep{.rc = n, .error = error});
            return -1;
        }
        if (n == 0)
            return 1;
        control_report(x, CONTROL_EVENT, ControlStep{.rc = n, .revents = p.revents});
        if (!(p.revents & POLLIN))
            return 1;
        int rc = readMP(fd, x.answer, x.answer_len);
        int error = errno;
        if (rc < 0) {
            control_report(x, CONTROL_READ_FAILED, ControlStep{.rc = rc, .error = error});
            return -1;
        }
        control_report(x, CONTROL_READ, ControlStep{.rc = rc, .error = error, .answer = x.answer});
        errno = error;
        if (request_carry_out(fd, x, rc))
            continue;
        // A packet that is no answer is not judged; a read that brought
        // nothing is judged (as a short answer).
        if (!answer_is(x, rc)) {
            other_packet_take(x, rc);
            continue;
        }
        errno = error;
        if (answer_judge(x, rc) != 0)
            return -1;
        return x.matches == nullptr || x.matches(x.answer, rc, x.ctx) ? 0 : 1;
    }
}

// Zeroes the `size`-byte control form and fills the fields both forms share.
void control_header(uint8_t *packet, size_t size, uint16_t cmdno, uint16_t seqno,
                    uint16_t operation)
{
    memset(packet, 0, size);
    packet_set_pktsize(packet, static_cast<uint16_t>(size));
    packet_set_seqno(packet, seqno);
    packet_set_cmdno(packet, cmdno);
    packet_set_svc(packet, PKT_SVC_PROXY);
    put_le16(packet + PKT_OFF_OPERATION, operation);
}

} // namespace

void init_fwd_hdr(uint8_t *packet, uint16_t seqno, uint16_t operation, uint16_t mode)
{
    control_header(packet, PKT_FWD_CTRL_SIZE, SNMP_HELLO, seqno, operation);
    put_le16(packet + PKT_OFF_MODE, mode);
    dump_channel(packet, PKT_FWD_CTRL_SIZE);
}

void init_rev_hdr(uint8_t *packet, uint16_t seqno, uint16_t operation, uint32_t argument)
{
    control_header(packet, PKT_REV_CTRL_SIZE, NUV_HELLO, seqno, operation);
    put_le32(packet + PKT_OFF_ARGUMENT, argument);
    dump_channel(packet, PKT_REV_CTRL_SIZE);
}

int control_write(int fd, const ControlExchange &x)
{
    KzoWriteReport report{write_before, write_after, &x};
    int rc = writeMP_busy(fd, x.request, x.request_len, x.write_pause_us, x.write_tries, &report);
    int error = errno;
    // writeMP_busy() paused after a busy write already.
    if (!(rc < 0 && error == EBUSY))
        clock_usleep(x.write_pause_us);
    errno = error;
    return rc;
}

int control_await(int fd, const ControlExchange &x)
{
    for (int left = x.waits; left > 0; left--) {
        errno = 0;
        control_report(x, CONTROL_WAITING, ControlStep{.left = left});
        int rc = await_once(fd, x);
        if (rc <= 0)
            return rc;
    }
    return 1;
}
