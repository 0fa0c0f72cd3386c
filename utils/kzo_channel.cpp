/*
 * Claims one of the numbered BMC channel devices and carries packets over it. A caller gets a
 * descriptor from kzo_chrdev() or openMP(), writes a request, reads the answer and gives the
 * channel back with closeMP(). Reads pass through a temporary buffer of the driver's packet size
 * and reach the caller cut or zero-padded to the length asked for. Failures travel as a negative
 * result plus errno, which is saved before logging or hooks can change it.
 */
#include "utils/kzo_channel.h"

#include "platform/clock.h"
#include "platform/kzo_driver.h"
#include "utils/debug_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace
{

constexpr int CLAIM_SWEEPS = 5;
constexpr unsigned long CLAIM_SETTLE_US = 10000;
constexpr unsigned long SWEEP_PAUSE_US = 100000;
constexpr int READ_ATTEMPTS = 10;
constexpr unsigned long READ_RETRY_PAUSE_US = 10000;

// kzo_driver_read() is given no length, so the bounce buffer has to match the driver's own size;
// the build stops if the two differ.
static_assert(KZO_READ_BUFSIZE == static_cast<int>(KZO_DRIVER_BUFSIZE));

// The start number reserves channels: unnamed claims use only 4 to 0 and "qobd" only 9 to 0, which
// leaves 10 to 15 to other names.
int first_channel(const char *name)
{
    if (name == nullptr)
        return 4;
    if (strstr(name, "qobd") != nullptr)
        return 9;
    return 15;
}

// The bounce buffer of one read. Only what the driver wrote into it is
// copied out, so it is not zeroed first.
using Bounce = std::unique_ptr<uint8_t[]>;

Bounce bounce_alloc()
{
    return Bounce(new (std::nothrow) uint8_t[KZO_READ_BUFSIZE]);
}

// Copies `length` bytes to `dest`: the `r` bytes the driver read (none when
// the read failed), then zeros, as from a zeroed bounce buffer. Callers ask
// for at most the bounce buffer; a length outside 0..4096 is cut to that
// range.
void bounce_copy(void *dest, const Bounce &buf, int length, int r)
{
    // Example: length 276 with r = 40 copies 40 bytes and clears 236; with r = -1 all 276 are
    // cleared.
    size_t n = static_cast<size_t>(std::clamp(length, 0, KZO_READ_BUFSIZE));
    size_t got = std::min(n, static_cast<size_t>(std::max(r, 0)));
    auto *out = static_cast<uint8_t *>(dest);
    if (got > 0)
        memcpy(out, buf.get(), got);
    if (n > got)
        memset(out + got, 0, n - got);
}

} // namespace

int kzo_chrdev(const char *name)
{
    for (int sweep = 0; sweep < CLAIM_SWEEPS; sweep++) {
        for (int n = first_channel(name); n >= 0; n--) {
            char path[256];
            memset(path, 0, sizeof(path));
            snprintf(path, sizeof(path), "%s%d", KZO_CHANNEL_PREFIX, n);
            int fd = kzo_driver_open(path);
            // A failed open is taken as a channel in use, and the next lower number is tried.
            if (fd < 0)
                continue;
            if (name != nullptr)
                error_log("[%s]: BMC device is %s\n", name, path);
            clock_usleep(CLAIM_SETTLE_US);
            return fd;
        }
        clock_usleep(SWEEP_PAUSE_US);
    }
    error_log("kzo_chrdev: Failed: no available Varo Kzo channels\n");
    return -1;
}

int openMP()
{
    return kzo_chrdev(nullptr);
}

int readMP(int fd, void *dest, int length)
{
    Bounce buf = bounce_alloc();
    if (!buf) {
        error_log("[nuvd]: readMP(): malloc for tmpBuffer Failed.\n");
        // Here `dest` is not written, unlike after a failed read, which fills it with zeros.
        return 0;
    }
    int r = kzo_driver_read(fd, buf.get());
    bounce_copy(dest, buf, length, r);
    return r;
}

int readMPr(int fd, void *dest, int length)
{
    Bounce buf = bounce_alloc();
    if (!buf) {
        error_log("readMPr(): malloc for tmpBuffer Failed.\n");
        return 0;
    }
    int r = 0;
    for (int n = READ_ATTEMPTS; n >= 1; n--) {
        debug_log("readMPr() read from kzo retry [%d]...\n", n);
        r = kzo_driver_read(fd, buf.get());
        // A result of 0 is retried just like an error; ten fruitless reads add about 100 ms of
        // pauses.
        if (r > 0)
            break;
        int e = errno;
        debug_log("readMPr() bytes from read [%d] errno [0x%x] [%s]. Retrying...\n", r, e,
                  strerror(e));
        clock_usleep(READ_RETRY_PAUSE_US);
    }
    bounce_copy(dest, buf, length, r);
    return r;
}

int writeMP(int fd, const void *data, int length)
{
    // A negative length would turn into a huge size_t in the cast below.
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(kzo_driver_write(fd, data, static_cast<size_t>(length)));
}

void closeMP(int fd)
{
    if (fd == -1)
        return;
    kzo_driver_close(fd);
}

int writeMP_busy(int fd, const void *data, int length, unsigned long pause_us, int max_tries,
                 const KzoWriteReport *report)
{
    for (int tries = 1;; tries++) {
        // With max_tries 10 this runs from 10 down to 1; without a limit it stays 0.
        int left = max_tries > 0 ? max_tries - tries + 1 : 0;
        if (report != nullptr && report->before != nullptr)
            report->before(left, report->ctx);
        errno = 0;
        int rc = writeMP(fd, data, length);
        // Taken before the `after` hook runs, because its logging may change errno; it is put back
        // before returning.
        int error = errno;
        if (report != nullptr && report->after != nullptr)
            report->after(rc, error, left, report->ctx);
        if (rc >= 0 || error != EBUSY) {
            errno = error;
            return rc;
        }
        // The pause also follows the last permitted write, before the function gives up.
        clock_usleep(pause_us);
        if (max_tries > 0 && tries >= max_tries) {
            errno = error;
            return rc;
        }
    }
}

bool kzo_buffer_alloc(std::vector<uint8_t> &buf, size_t len)
{
    try {
        buf.assign(len, 0);
    } catch (const std::bad_alloc &) {
        buf.clear();
        return false;
    }
    return true;
}
