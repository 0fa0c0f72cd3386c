// AgentX PDUs (RFC 2741) as the BMC's side handles them: the header, the
// cutting of a byte stream into whole PDUs, the Response-PDU that a master
// agent sends, the BMC's reset notification, and the event-log line of one
// PDU. The header's 32-bit fields are in the byte order that its flags byte
// names; the PDUs built here are little-endian with flags 0.
#pragma once

#include "tools/bmcsim/event_log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t AGENTX_HEADER_SIZE = 20;
// The largest PDU that fits into one channel packet (4096 - 16).
constexpr size_t AGENTX_MAX_PDU = 4080;

constexpr uint8_t AGENTX_OPEN = 1;
constexpr uint8_t AGENTX_CLOSE = 2;
constexpr uint8_t AGENTX_NOTIFY = 12;
constexpr uint8_t AGENTX_PING = 13;
constexpr uint8_t AGENTX_RESPONSE = 18;

// Response-PDU error values used here.
constexpr uint16_t AGENTX_ERR_NONE = 0;
constexpr uint16_t AGENTX_ERR_NOT_OPEN = 257;
constexpr uint16_t AGENTX_ERR_PROCESSING = 268;

struct AgentxHeader {
    uint8_t version = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t session_id = 0;
    uint32_t transaction_id = 0;
    uint32_t packet_id = 0;
    uint32_t payload_length = 0;
};

// Reads the header of the PDU at `p` (at least AGENTX_HEADER_SIZE bytes).
AgentxHeader agentx_header(const uint8_t *p);
// The whole length of a PDU with this header: 20 + payload_length.
uint64_t agentx_pdu_size(const AgentxHeader &h);
// "Open", "Notify", ... or "type N".
std::string agentx_type_name(uint8_t type);

// A byte stream cut into PDUs by their headers.
struct AgentxStream {
    std::vector<uint8_t> buf;
    uint64_t skip = 0; // bytes of an oversized PDU still to be thrown away
};

enum AgentxNext {
    AGENTX_NEED_MORE, // no whole PDU buffered yet
    AGENTX_PDU,       // `pdu` holds the next PDU
    AGENTX_OVERSIZED, // a PDU longer than `limit`: `pdu` holds its header;
                      // the rest of it is thrown away as it arrives
};

void agentx_stream_feed(AgentxStream &s, const uint8_t *data, size_t len);
AgentxNext agentx_stream_next(AgentxStream &s, size_t limit, std::vector<uint8_t> &pdu);

// A Response-PDU answering the PDU with header `req`: the request's
// transactionID and packetID, the given sessionID, sysUpTime, error and index.
std::vector<uint8_t> agentx_response(const AgentxHeader &req, uint32_t session_id,
                                     uint32_t sys_uptime, uint16_t error, uint16_t index);

// The BMC's reset notification: a Notify-PDU with sysUpTime.0 (TimeTicks)
// and snmpTrapOID.0 = 1.3.6.1.4.1.10876.0.6061.
std::vector<uint8_t> agentx_reset_notify(uint32_t session_id, uint32_t transaction_id,
                                         uint32_t packet_id, uint32_t sys_uptime);

// Hundredths of a second since the emulator started.
uint32_t agentx_sys_uptime();

// Adds the header fields of a PDU (when it has a whole header), its length
// and its bytes to an event line.
void event_add_pdu(EventLine &e, const uint8_t *pdu, size_t len);
