// The forward greeting (SNMP_HELLO, cmdno 0x0093): a hello opens the
// channel's connection to the AgentX master, a bye closes it. Both are
// answered with a 12-byte HELLO_RESPONSE (cmdno 0x8093): pktsize 12, the
// request's seqno, svc 13, errcode 0 at 8..11.
//
// Request (12 bytes): operation at 8 (16 bits; 1 hello, 2 bye), mode word
// at 10 (16 bits, 4). An unknown operation is answered with errcode 1.
#pragma once

#include "tools/bmcsim/dispatch_result.h"

constexpr size_t HELLO_FWD_SIZE = 12;
constexpr size_t HELLO_OFF_OPERATION = 8;
constexpr size_t HELLO_OFF_MODE = 10;
constexpr uint16_t HELLO_FWD_HELLO = 1;
constexpr uint16_t HELLO_FWD_BYE = 2;
constexpr uint16_t HELLO_FWD_MODE = 4;
// errcode of the answer to an operation the BMC does not know.
constexpr uint32_t HELLO_ERR_UNKNOWN_OPERATION = 1;

void hello_fwd_handle(int channel, const uint8_t *req, size_t len, DispatchResult &out);
