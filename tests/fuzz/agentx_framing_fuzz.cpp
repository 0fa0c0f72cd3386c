// libFuzzer target: the framing of an agent's stream (proxy/agentx_stream)
// as a real sender and a real socket put it to the daemons. An agent
// (tests/fuzz/agentx_sender.h) writes PDUs of every kind on its
// connections: whole ones in its order under the flag and flag clear,
// Opens, Notifies and Responses built as such, PDUs too long to forward,
// lying lengths, headers out of step, PDUs in the other order, payloads
// tiled with small whole PDUs. Each connection goes through a socket pair
// in sends of the input's sizes, and is received as the daemons receive
// it, at most 4,080 bytes at a time, into a stream of its own.
//
// Input: byte 0: k = byte % 16 + 1 send sizes follow (agentx_socket.h),
// and bit 4 makes the first connection's agent write big-endian under the
// flag; then the items (agentx_sender.h).
//
// The oracle is the sender's record, per connection. What must come out:
// every whole PDU up to the relay limit that it wrote before its first bad
// item, byte for byte, in order, each with the order it was written in
// (when it has a payload), and one report of each long PDU passed over
// among them. What must not: any other bytes as a PDU, anything after the
// first bad item; and a connection with a bad item must be ended by it,
// one without must end with nothing held.
#include "proxy/agentx_stream.h"
#include "proxy/packet.h"
#include "tests/fuzz/agentx_sender.h"
#include "tests/fuzz/agentx_socket.h"
#include "tests/fuzz/fuzz_support.h"

#include <vector>

namespace
{

constexpr size_t RECEIVE_MAX = 4080; // the daemons' receive

struct Receiver {
    AgentxStream stream;
    std::vector<SentBytes> pdus;
    std::vector<uint8_t> orders;
    size_t passed_over = 0;
    int ends = 0; // events that ended the stream
};

bool take(const uint8_t *pdu, size_t len, uint8_t order, void *ctx)
{
    auto *r = static_cast<Receiver *>(ctx);
    r->pdus.emplace_back(pdu, pdu + len);
    r->orders.push_back(order);
    return true;
}

void told(int event, const uint8_t *, uint64_t, uint8_t, void *ctx)
{
    auto *r = static_cast<Receiver *>(ctx);
    if (event == AGENTX_STREAM_PASSED_OVER)
        r->passed_over++;
    else
        r->ends++;
}

// The daemon's side of the socket: one receive, into the stream; the
// connection closed once the stream has ended, or at the end of the stream.
bool receive(int fd, void *ctx)
{
    auto *r = static_cast<Receiver *>(ctx);
    uint8_t buf[RECEIVE_MAX];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0)
        return false;
    int rc = agentx_stream_receive(&r->stream, buf, static_cast<size_t>(n),
                                   AgentxStreamUser{take, told, r});
    return rc != AGENTX_RECEIVE_ENDED;
}

void check(const SentConnection &c, const Receiver &r)
{
    SentExpect e = sender_expect(c);
    if (r.pdus.size() != e.out.size())
        fuzz_fail("not the whole PDUs the agent wrote before its first bad item");
    for (size_t i = 0; i < e.out.size(); i++) {
        const SentItem &item = *e.out[i];
        if (r.pdus[i] != item.bytes)
            fuzz_fail("a PDU out that is not the one the agent wrote there, byte for byte");
        bool payload = item.bytes.size() > AGENTX_HDR_SIZE;
        bool big = r.orders[i] == AGENTX_NETWORK_BYTE_ORDER;
        if (payload && big != item.big_endian)
            fuzz_fail("a PDU handed on in another order than it was written in");
    }
    if (r.passed_over != e.passed_over)
        fuzz_fail("not one report for each long PDU before the first bad item");
    if (r.ends != (e.ends ? 1 : 0) || r.stream.ended != e.ends)
        fuzz_fail(e.ends ? "a bad item did not end the connection"
                         : "a connection of whole PDUs ended");
    if (!e.ends && (agentx_stream_pending(&r.stream) != 0 || r.stream.skip != 0))
        fuzz_fail("bytes held at the end of a connection of whole PDUs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t k = data[0] % 16 + 1;
    if (size < 1 + k)
        return 0;
    const uint8_t *sizes = data + 1;
    bool first_big = data[0] & 0x10;
    std::vector<SentConnection> connections =
        sender_connections(data + 1 + k, size - 1 - k, first_big);
    int fds = fuzz_lowest_free_fd();
    for (const SentConnection &c : connections) {
        static Receiver r;
        agentx_stream_init(&r.stream);
        r.pdus.clear();
        r.orders.clear();
        r.passed_over = 0;
        r.ends = 0;
        socket_connection(sender_bytes(c), sizes, k, receive, &r);
        check(c, r);
    }
    if (fuzz_lowest_free_fd() != fds)
        fuzz_fail("a descriptor was left open");
    return 0;
}
