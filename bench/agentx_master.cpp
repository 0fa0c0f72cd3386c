// The benchmarks' AgentX master.
#include "bench/agentx_master.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "utils/byte_order.h"

namespace
{

// Each PDU starts with these 20 bytes: version at 0, type at 1, flags at 2, then 32-bit session at
// 4, transaction at 8, packet at 12 and payload length at 16, which does not count the header
// itself.
constexpr size_t HDR = 20;
constexpr uint8_t OPEN = 1, CLOSE = 2, REGISTER = 3, GET = 5, RESPONSE = 18;

// The steady clock keeps deadlines and measured latencies unaffected by changes to the system
// time.
long long now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Header fields of a PDU, in its own byte order.
uint32_t field(const std::vector<uint8_t> &pdu, size_t off)
{
    // The flags byte at offset 2 tells which byte order the sender chose, so it goes along with
    // each read.
    return get_agentx32(pdu.data() + off, pdu[2]);
}

std::vector<uint8_t> header(uint8_t type, uint32_t session, uint32_t transaction, uint32_t packet,
                            size_t payload)
{
    // Flags stay 0, which in AgentX means little-endian, so they must agree with the put_le32
    // calls below.
    std::vector<uint8_t> h(HDR, 0);
    h[0] = 1;
    h[1] = type;
    put_le32(h.data() + 4, session);
    put_le32(h.data() + 8, transaction);
    put_le32(h.data() + 12, packet);
    put_le32(h.data() + 16, static_cast<uint32_t>(payload));
    return h;
}

bool send_all(int fd, const std::vector<uint8_t> &b)
{
    size_t off = 0;
    while (off < b.size()) {
        // A stream socket may take only part of the buffer, hence the loop; MSG_NOSIGNAL turns a
        // closed peer into an error return instead of SIGPIPE.
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Answers a request of the sub-agent with error 0.
bool respond(AgentxMaster &m, const std::vector<uint8_t> &req)
{
    // Transaction and packet ids are copied from the request, since the sub-agent matches the
    // answer by them.
    std::vector<uint8_t> r = header(RESPONSE, m.session, field(req, 8), field(req, 12), 8);
    r.resize(HDR + 8, 0); // sysUpTime 0, error 0, index 0
    return send_all(m.fd, r);
}

// The next whole PDU, waiting at most `timeout_ms`; empty on time-out or
// end of the connection.
std::vector<uint8_t> next_pdu(AgentxMaster &m, int timeout_ms)
{
    // Fixed once, so a PDU that arrives in pieces does not extend the wait.
    long long deadline = now_us() + static_cast<long long>(timeout_ms) * 1000;
    for (;;) {
        if (m.in.size() >= HDR) {
            // With a payload length of 8, len is 28; if 30 bytes are buffered, the last 2 stay in
            // m.in as the start of the next PDU.
            size_t len = HDR + get_agentx32(m.in.data() + 16, m.in[2]);
            if (m.in.size() >= len) {
                std::vector<uint8_t> pdu(m.in.begin(), m.in.begin() + static_cast<long>(len));
                m.in.erase(m.in.begin(), m.in.begin() + static_cast<long>(len));
                return pdu;
            }
        }
        // Less than a millisecond left rounds to 0, and poll then only checks for data already
        // there.
        long long left = (deadline - now_us()) / 1000;
        if (left < 0)
            return {};
        pollfd p{m.fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            return {};
        uint8_t buf[8192];
        ssize_t n = recv(m.fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return {};
        m.in.insert(m.in.end(), buf, buf + n);
    }
}

// Handles a PDU that is not the answer we wait for.
bool handle_request(AgentxMaster &m, const std::vector<uint8_t> &pdu)
{
    if (pdu[1] == RESPONSE)
        return true; // a stale answer
    // Set before respond() runs, so that the answer to the Open already carries the new session
    // id.
    if (pdu[1] == OPEN)
        m.session = 1;
    if (pdu[1] == REGISTER)
        m.registrations++;
    // A Close gets no answer; false makes the caller give up on the session.
    if (pdu[1] == CLOSE)
        return false;
    return respond(m, pdu);
}

// "1.3.6.1.4.1.99999.1.0" becomes count 4, prefix 4, two zero bytes, then 1, 99999, 1 and 0 as
// 32-bit values: 20 bytes. Empty parts are skipped, so a leading dot is harmless; a part that is
// not a number makes stoul throw.
std::vector<uint8_t> encode_oid(const std::string &dotted)
{
    std::vector<uint32_t> ids;
    std::stringstream s(dotted);
    std::string part;
    while (std::getline(s, part, '.')) {
        if (!part.empty())
            ids.push_back(static_cast<uint32_t>(std::stoul(part)));
    }
    std::vector<uint8_t> out(4, 0);
    size_t first = 0;
    // 1.3.6.1.X.rest travels as prefix X.
    if (ids.size() > 5 && ids[0] == 1 && ids[1] == 3 && ids[2] == 6 && ids[3] == 1 &&
        ids[4] < 256) {
        out[1] = static_cast<uint8_t>(ids[4]);
        first = 5;
    }
    out[0] = static_cast<uint8_t>(ids.size() - first);
    for (size_t i = first; i < ids.size(); i++) {
        uint8_t b[4];
        put_le32(b, ids[i]);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

} // namespace

bool master_listen(AgentxMaster &m, const std::string &path)
{
    m.listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    // A socket file left by an earlier run would make bind fail.
    unlink(path.c_str());
    return m.listen_fd >= 0 &&
           bind(m.listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
           listen(m.listen_fd, 4) == 0;
}

bool master_accept(AgentxMaster &m, int timeout_ms, int settle_ms)
{
    pollfd p{m.listen_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    m.fd = accept(m.listen_fd, nullptr, nullptr);
    if (m.fd < 0)
        return false;
    std::vector<uint8_t> open = next_pdu(m, timeout_ms);
    if (open.empty() || open[1] != OPEN || !handle_request(m, open))
        return false;
    for (;;) {
        // Each request handled starts a new settle wait, so registrations sent in a row are all
        // answered before this returns.
        std::vector<uint8_t> pdu = next_pdu(m, settle_ms);
        if (pdu.empty())
            return true;
        if (!handle_request(m, pdu))
            return false;
    }
}

long master_get(AgentxMaster &m, const std::string &oid, int timeout_ms)
{
    std::vector<uint8_t> range = encode_oid(oid);
    range.insert(range.end(), 4, 0); // end of the range: the null OID
    // A fresh id per Get lets the loop below tell its own answer from a late one to an earlier Get
    // that timed out.
    uint32_t id = m.next_id++;
    std::vector<uint8_t> get = header(GET, m.session, id, id, range.size());
    get.insert(get.end(), range.begin(), range.end());
    long long start = now_us();
    if (!send_all(m.fd, get))
        return -1;
    for (;;) {
        std::vector<uint8_t> pdu = next_pdu(m, timeout_ms);
        if (pdu.empty())
            return -1;
        if (pdu[1] == RESPONSE && field(pdu, 12) == id)
            return static_cast<long>(now_us() - start);
        if (!handle_request(m, pdu))
            return -1;
    }
}

void master_close(AgentxMaster &m)
{
    if (m.fd >= 0)
        close(m.fd);
    if (m.listen_fd >= 0)
        close(m.listen_fd);
    // With both at -1, a second call closes nothing.
    m.fd = m.listen_fd = -1;
}
