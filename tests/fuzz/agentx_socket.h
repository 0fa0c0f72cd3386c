// One connection of the fuzzed agent through a real stream socket: the
// agent's bytes go in sends of the input's sizes, and the receiving side
// takes them as the daemon does, whenever the socket holds some, until it
// closes the connection or the agent's end of stream reaches it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/fuzz/agentx_sender.h"
#include "tests/fuzz/fuzz_support.h"

// The sends cut by the input's sizes; past them the agent sends this many
// bytes at a time, so that small sends over a long stream keep an input's
// cost low.
constexpr size_t SENDS_SIZED = 128;
constexpr size_t SEND_LATER = 4096;

// A send size byte b: b + 1 bytes (b < 128) or (b - 127) * 64 bytes (up to
// 8,192).
inline size_t send_size(uint8_t b)
{
    return b < 128 ? b + 1u : (b - 127u) * 64u;
}

// The receiving side: takes what `fd` holds now (it is readable), and
// returns false once it has closed the connection (its stream went out of
// step) or met the end of the stream.
using SocketReader = bool (*)(int fd, void *ctx);

// Sends `bytes` on a new connection in sends of the `k` sizes at `sizes`,
// in turn, and has `reader` take them; then ends the stream and lets
// `reader` take the rest. Each end is closed before the return.
inline void socket_connection(const SentBytes &bytes, const uint8_t *sizes, size_t k,
                              SocketReader reader, void *ctx)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        fuzz_fail("socketpair");
    int agent = sv[0], daemon = sv[1];
    bool open = true;
    size_t pos = 0;
    // Takes all the socket holds, as long as the receiving side keeps it
    // open. (libFuzzer's alarm for slow inputs may interrupt the poll.)
    auto take = [&] {
        while (open) {
            pollfd p{daemon, POLLIN, 0};
            int r = poll(&p, 1, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || !(p.revents & (POLLIN | POLLHUP)))
                return;
            open = reader(daemon, ctx);
        }
    };
    for (size_t c = 0; open && pos < bytes.size(); c++) {
        size_t want = c < SENDS_SIZED ? send_size(sizes[c % k]) : SEND_LATER;
        size_t n = std::min(want, bytes.size() - pos);
        ssize_t sent = send(agent, bytes.data() + pos, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
            pos += static_cast<size_t>(sent);
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            fuzz_fail("a send to an open connection failed");
        take();
    }
    close(agent);
    take();
    if (open)
        fuzz_fail("the receiving side did not meet the end of the stream");
    close(daemon);
}
