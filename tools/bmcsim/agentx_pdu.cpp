/*
 * Splits a byte stream into AgentX PDUs, reads their headers and builds PDUs of its own. Received
 * bytes go in through agentx_stream_feed(), and agentx_stream_next() is then called until it
 * returns AGENTX_NEED_MORE. Reading follows the byte order in a PDU's flags, while built PDUs are
 * little-endian with flags 0. A builder starts with header(), appends the body and calls finish()
 * last, because the payload length is taken from the final size.
 */
#include "tools/bmcsim/agentx_pdu.h"

#include "utils/byte_order.h"

#include <algorithm>
#include <ctime>

namespace
{

constexpr size_t OFF_VERSION = 0;
constexpr size_t OFF_TYPE = 1;
constexpr size_t OFF_FLAGS = 2;
constexpr size_t OFF_SESSION = 4;
constexpr size_t OFF_TRANSACTION = 8;
constexpr size_t OFF_PACKET = 12;
constexpr size_t OFF_PAYLOAD_LENGTH = 16;

constexpr uint16_t VB_OID = 6;
constexpr uint16_t VB_TIMETICKS = 67;

const std::vector<uint32_t> SYS_UPTIME_0 = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const std::vector<uint32_t> SNMP_TRAP_OID_0 = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const std::vector<uint32_t> RESET_TRAP_OID = {1, 3, 6, 1, 4, 1, 10876, 0, 6061};

// Indexed by the PDU type number, so the order matters; type 0 has no name and agentx_type_name()
// falls back to its number.
const char *const type_names[] = {
    nullptr,    "Open",    "Close",         "Register",        "Unregister",   "Get",
    "GetNext",  "GetBulk", "TestSet",       "CommitSet",       "UndoSet",      "CleanupSet",
    "Notify",   "Ping",    "IndexAllocate", "IndexDeallocate", "AddAgentCaps", "RemoveAgentCaps",
    "Response",
};

timespec start_time()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// Taken once during static initialisation, as the zero point for agentx_sys_uptime().
const timespec started = start_time();

void put_u32(std::vector<uint8_t> &out, uint32_t v)
{
    size_t at = out.size();
    out.resize(at + 4);
    put_le32(&out[at], v);
}

// An object identifier in the AgentX form, with the 1.3.6.1.X prefix
// folded into the prefix byte where it applies.
void put_oid(std::vector<uint8_t> &out, const std::vector<uint32_t> &oid)
{
    size_t first = 0;
    uint8_t prefix = 0;
    // 1.3.6.1.2.1.1.3.0 has nine sub-identifiers: the first five fold into prefix 2 and the count
    // becomes 4, followed by 1, 1, 3 and 0, 20 bytes in all. An OID of exactly five is written out
    // in full, so the count never becomes 0 by folding.
    if (oid.size() > 5 && oid[0] == 1 && oid[1] == 3 && oid[2] == 6 && oid[3] == 1 && oid[4] > 0 &&
        oid[4] < 256) {
        prefix = static_cast<uint8_t>(oid[4]);
        first = 5;
    }
    out.push_back(static_cast<uint8_t>(oid.size() - first));
    out.push_back(prefix);
    out.push_back(0); // include
    out.push_back(0); // reserved
    for (size_t i = first; i < oid.size(); i++)
        put_u32(out, oid[i]);
}

void put_varbind_head(std::vector<uint8_t> &out, uint16_t type, const std::vector<uint32_t> &name)
{
    size_t at = out.size();
    // The type fills the first two of these four bytes; the other two stay zero.
    out.resize(at + 4, 0);
    put_le16(&out[at], type);
    put_oid(out, name);
}

// A header of the given type with flags 0 (little-endian); payload_length
// is filled in by finish().
std::vector<uint8_t> header(uint8_t type, uint32_t session_id, uint32_t transaction_id,
                            uint32_t packet_id)
{
    std::vector<uint8_t> p(AGENTX_HEADER_SIZE, 0);
    p[OFF_VERSION] = 1;
    p[OFF_TYPE] = type;
    put_le32(&p[OFF_SESSION], session_id);
    put_le32(&p[OFF_TRANSACTION], transaction_id);
    put_le32(&p[OFF_PACKET], packet_id);
    return p;
}

// Must run after the last append; bytes added later would not be counted in payload_length.
void finish(std::vector<uint8_t> &p)
{
    put_le32(&p[OFF_PAYLOAD_LENGTH], static_cast<uint32_t>(p.size() - AGENTX_HEADER_SIZE));
}

} // namespace

// The caller must have at least AGENTX_HEADER_SIZE bytes at p; no length is checked here. The
// flags are read before the 32-bit fields because they choose the byte order of those.
AgentxHeader agentx_header(const uint8_t *p)
{
    AgentxHeader h;
    h.version = p[OFF_VERSION];
    h.type = p[OFF_TYPE];
    h.flags = p[OFF_FLAGS];
    h.session_id = get_agentx32(p + OFF_SESSION, h.flags);
    h.transaction_id = get_agentx32(p + OFF_TRANSACTION, h.flags);
    h.packet_id = get_agentx32(p + OFF_PACKET, h.flags);
    h.payload_length = get_agentx32(p + OFF_PAYLOAD_LENGTH, h.flags);
    return h;
}

uint64_t agentx_pdu_size(const AgentxHeader &h)
{
    // Added in 64 bits: a payload_length of 0xffffffff gives 4294967315, where a 32-bit sum would
    // wrap to 19 and pass the size limit.
    return AGENTX_HEADER_SIZE + static_cast<uint64_t>(h.payload_length);
}

std::string agentx_type_name(uint8_t type)
{
    if (type < sizeof(type_names) / sizeof(type_names[0]) && type_names[type])
        return type_names[type];
    return "type " + std::to_string(type);
}

void agentx_stream_feed(AgentxStream &s, const uint8_t *data, size_t len)
{
    // The rest of an oversized PDU is dropped before anything is stored. With 100 bytes to skip
    // and 150 fed, the last 50 go into the buffer as the start of the next PDU.
    if (s.skip > 0) {
        size_t dropped = static_cast<size_t>(std::min<uint64_t>(s.skip, len));
        s.skip -= dropped;
        data += dropped;
        len -= dropped;
    }
    s.buf.insert(s.buf.end(), data, data + len);
}

AgentxNext agentx_stream_next(AgentxStream &s, size_t limit, std::vector<uint8_t> &pdu)
{
    if (s.skip > 0 || s.buf.size() < AGENTX_HEADER_SIZE)
        return AGENTX_NEED_MORE;
    uint64_t size = agentx_pdu_size(agentx_header(s.buf.data()));
    // Decided from the header alone, so an oversized PDU is never collected in full. With a limit
    // of 4080, a size of 5020 and 1000 bytes buffered, those 1000 are erased and 4020 are left to
    // skip.
    if (size > limit) {
        pdu.assign(s.buf.begin(), s.buf.begin() + AGENTX_HEADER_SIZE);
        size_t have = static_cast<size_t>(std::min<uint64_t>(size, s.buf.size()));
        s.skip = size - have;
        s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<long>(have));
        return AGENTX_OVERSIZED;
    }
    // Nothing is removed until the whole PDU is there, so the next call examines the same header
    // again.
    if (s.buf.size() < size)
        return AGENTX_NEED_MORE;
    pdu.assign(s.buf.begin(), s.buf.begin() + static_cast<long>(size));
    s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<long>(size));
    return AGENTX_PDU;
}

std::vector<uint8_t> agentx_response(const AgentxHeader &req, uint32_t session_id,
                                     uint32_t sys_uptime, uint16_t error, uint16_t index)
{
    // The transaction and packet ids are echoed so that the requester can match the answer; the
    // session id is the caller's choice. The eight body bytes make a PDU of 28.
    std::vector<uint8_t> p = header(AGENTX_RESPONSE, session_id, req.transaction_id, req.packet_id);
    put_u32(p, sys_uptime);
    size_t at = p.size();
    p.resize(at + 4);
    put_le16(&p[at], error);
    put_le16(&p[at + 2], index);
    finish(p);
    return p;
}

std::vector<uint8_t> agentx_reset_notify(uint32_t session_id, uint32_t transaction_id,
                                         uint32_t packet_id, uint32_t sys_uptime)
{
    std::vector<uint8_t> p = header(AGENTX_NOTIFY, session_id, transaction_id, packet_id);
    // Two bindings, uptime first and then the trap's identity: 28 and 52 bytes, so payload_length
    // is 80 and the PDU has 100 bytes.
    put_varbind_head(p, VB_TIMETICKS, SYS_UPTIME_0);
    put_u32(p, sys_uptime);
    put_varbind_head(p, VB_OID, SNMP_TRAP_OID_0);
    put_oid(p, RESET_TRAP_OID);
    finish(p);
    return p;
}

uint32_t agentx_sys_uptime()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Hundredths of a second. The nanosecond part may be negative and then corrects the seconds:
    // from 10.9 s to 12.1 s gives 200 - 80 = 120. The cast wraps after about 497 days.
    long long cs = (static_cast<long long>(now.tv_sec) - started.tv_sec) * 100 +
                   (now.tv_nsec - started.tv_nsec) / 10000000;
    return static_cast<uint32_t>(cs);
}

void event_add_pdu(EventLine &e, const uint8_t *pdu, size_t len)
{
    event_add_number(e, "len", len);
    // Shorter data has no complete header to decode, so only its length and hex bytes are logged.
    if (len >= AGENTX_HEADER_SIZE) {
        AgentxHeader h = agentx_header(pdu);
        event_add_number(e, "pdu_type", h.type);
        event_add(e, "pdu", agentx_type_name(h.type));
        event_add_number(e, "flags", h.flags);
        event_add_number(e, "session_id", h.session_id);
        event_add_number(e, "transaction_id", h.transaction_id);
        event_add_number(e, "packet_id", h.packet_id);
        event_add_number(e, "payload_length", h.payload_length);
    }
    event_add_hex(e, "hex", pdu, len);
}
