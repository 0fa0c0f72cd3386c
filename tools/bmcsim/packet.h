// The channel packet header as the BMC sees it: field offsets, command
// numbers, and the zero-filled reply that every service starts from. The
// emulator keeps its own copy (the BMC shares no code with the host), with
// the host's names for the same fields and limits (proxy/packet.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t PKT_OFF_PKTSIZE = 0;
constexpr size_t PKT_OFF_SEQNO = 2;
constexpr size_t PKT_OFF_CMDNO = 4;
constexpr size_t PKT_OFF_SVC = 6;
constexpr size_t PKT_OFF_ERRCODE = 8;
constexpr size_t PKT_OFF_AGENTX_RESP_LEN = 12;
constexpr size_t PKT_HDR_SIZE = 16;
// The shortest request that names a command: pktsize, seqno, cmdno, svc.
constexpr size_t PKT_MIN_REQUEST = 8;
// Largest packet in either direction.
constexpr size_t PKT_MAX_SIZE = 4096;

constexpr uint16_t PKT_REPLY_BIT = 0x8000;

constexpr uint16_t CMD_KCS = 0x0000;
constexpr uint16_t CMD_STATUS = 0x0002;
constexpr uint16_t CMD_IPV4 = 0x0032;
constexpr uint16_t CMD_IPV6 = 0x0120;
constexpr uint16_t CMD_SNMP_HELLO = 0x0093;
constexpr uint16_t CMD_HELLO_RESPONSE = 0x8093;
constexpr uint16_t CMD_NUV_HELLO = 0x0193;
constexpr uint16_t CMD_NUV_HELLO_RESPONSE = 0x8193;
constexpr uint16_t CMD_AGENTX = 0x0094;
constexpr uint16_t CMD_AGENTX_REPLY = 0x8094;
constexpr uint16_t CMD_LOG = 0x0095;
constexpr uint16_t CMD_LOG_REPLY = 0x8095;
constexpr uint16_t CMD_SHUTDOWN = 0x0195;
constexpr uint16_t CMD_SHUTDOWN_REPLY = 0x8195;

constexpr uint16_t SVC_STATUS = 0;
constexpr uint16_t SVC_KCS = 1;
// The service number of every packet of the SNMP proxy services (greetings,
// AgentX data, log lines, shutdown orders), in both directions.
constexpr uint16_t PKT_SVC_PROXY = 13;

// A zero-filled reply of `size` bytes to the request `req` (at least
// PKT_MIN_REQUEST bytes): pktsize = size, seqno echoed, cmdno = the request's
// with the reply bit, svc = the request's.
std::vector<uint8_t> pkt_reply(const uint8_t *req, size_t size);
