#include "utils/kzo_request.h"

#include "platform/clock.h"
#include "utils/byte_order.h"
#include "utils/debug_log.h"
#include "utils/kzo_channel.h"

#include <cerrno>
#include <cstring>

namespace
{

constexpr int WRITE_ATTEMPTS = 10;
constexpr unsigned long BUSY_PAUSE_US = 10000;
constexpr unsigned long READ_PAUSE_US = 10000;

// The progress and retry messages of the write phase.
void write_before(int left, const void *)
{
    debug_log("utils: getResponse() write to kzo retry [%d]...\n", left);
}

void write_after(int rc, int error, int, const void *ctx)
{
    if (rc >= 0 || error != EBUSY)
        return;
    uint16_t command = *static_cast<const uint16_t *>(ctx);
    error_log("kzo write failed, cmd [0x%x] errno [0x%x] [%s]. Retrying...\n", command, error,
              strerror(error));
}

void request_header(uint8_t *req, uint16_t command, int request_len)
{
    put_le16(req + 0, static_cast<uint16_t>(request_len));
    put_le16(req + 2, KZO_REQUEST_SEQNO);
    put_le16(req + 4, command);
    put_le16(req + 6, 0);
}

} // namespace

int getResponse(int fd, uint16_t command, void *request, int request_len, void *response,
                int response_len, int *received)
{
    // The header goes into the caller's first 8 bytes: a shorter request has
    // no room for it and is refused before anything is written.
    if (request_len < 0 || (command != KZO_CMD_RAW && request_len < KZO_REQUEST_HDRSIZE))
        return -1;
    if (command != KZO_CMD_RAW)
        request_header(static_cast<uint8_t *>(request), command, request_len);

    // Ten writes that all find the channel busy end the write phase too: the
    // read phase then decides the result.
    KzoWriteReport report{write_before, write_after, &command};
    int rc = writeMP_busy(fd, request, request_len, BUSY_PAUSE_US, WRITE_ATTEMPTS, &report);
    int e = errno;
    if (rc < 0 && e != EBUSY) {
        error_log("kzo write failed, cmd [0x%x] errno [0x%x] [%s]\n", command, e, strerror(e));
        return -1;
    }

    clock_usleep(READ_PAUSE_US);
    debug_log("utils: getResponse() read from kzo...\n");
    int r = readMPr(fd, response, response_len);
    if (r < 0) {
        error_log("vrkzo ioctl Read failed, cmd [0x%x]\n", command);
        return -1;
    }
    if (received != nullptr)
        *received = r;
    return 0;
}
