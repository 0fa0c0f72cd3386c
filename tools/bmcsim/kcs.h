// KCS pass-through (cmdno 0, svc 1): one IPMI request per packet, answered
// with the message ID echoed in seqno. Implemented: the OEM NVRAM access
// command (net function 0x36, command 0x02).
//
// Request: pktsize = 10 + data length, byte 8 = netfn << 2, byte 9 = command,
// data from offset 10. Answer: pktsize = 11 + data length, byte 8 =
// (netfn + 1) << 2, byte 9 = command, byte 10 = completion code, data from 11.
#pragma once

#include "tools/bmcsim/dispatch_result.h"

constexpr size_t KCS_OFF_NETFN = 8;
constexpr size_t KCS_OFF_CMD = 9;
constexpr size_t KCS_OFF_REQ_DATA = 10;
constexpr size_t KCS_OFF_CCODE = 10;
constexpr size_t KCS_OFF_RESP_DATA = 11;

constexpr uint8_t NETFN_OEM_NVRAM = 0x36;
constexpr uint8_t CMD_OEM_NVRAM = 0x02;
constexpr uint8_t NVRAM_SUB_GET = 0x04;
constexpr uint8_t NVRAM_SUB_SET = 0x05;

constexpr uint8_t CCODE_OK = 0x00;
constexpr uint8_t CCODE_INVALID_COMMAND = 0xC1;
constexpr uint8_t CCODE_LENGTH_INVALID = 0xC7;
constexpr uint8_t CCODE_CANNOT_RETURN = 0xCA;
constexpr uint8_t CCODE_INVALID_FIELD = 0xCC;

constexpr uint8_t NVRAM_STATUS_OK = 0x00;
constexpr uint8_t NVRAM_STATUS_NOT_FOUND = 0x88;
constexpr uint8_t NVRAM_STATUS_WRITE_FAILED = 0x81;

void kcs_handle(int channel, const uint8_t *req, size_t len, DispatchResult &out);

// The OEM NVRAM command on its request data. Returns the completion code and
// fills the response data; `note` tells what was wrong with the request.
uint8_t kcs_nvram(const uint8_t *data, size_t len, std::vector<uint8_t> &resp, std::string &note);
