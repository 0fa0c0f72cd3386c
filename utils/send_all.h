// Sends a whole buffer on a stream socket within a time limit, whatever the
// socket's blocking mode: short counts are sent on, EINTR is tried again,
// and while the socket takes nothing the call waits for POLLOUT, as long as
// the limit allows. It logs nothing: the caller reports in its own words.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Sends the `len` bytes of `buf` on `fd` (no SIGPIPE) within `timeout_ms`
// (divided in the test builds, platform/clock.h). Returns `len`, or -1 with
// errno: the send's error, or ETIMEDOUT when the socket had not taken
// every byte by the end of the limit; some bytes may have gone then.
ssize_t send_all(int fd, const void *buf, size_t len, int timeout_ms);
