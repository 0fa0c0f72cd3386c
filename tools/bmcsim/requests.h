// The BMC's own requests to the host: an event-log line (TLNK_OVL_LOG,
// cmdno 0x0095) and a shutdown order (TLNK_SHUTDOWN, cmdno 0x0195), and the
// host's replies to them (0x8095, 0x8195), which are recorded and need no
// answer.
//
// Log line: pktsize = 16 + text length, seqno from the channel's counter,
// svc 13, text length at 8 (16 bits), 0 at 10..15, the text from 16 (no
// terminator).
// Shutdown order: pktsize = 16 + reason length + 1, seqno from the
// channel's counter, svc 13, action at 8 (32 bits), delay at 12 (signed 32
// bits), the reason from 16 with its terminating zero.
// Every field can be spoilt for the tests (the overrides below).
#pragma once

#include "tools/bmcsim/dispatch_result.h"

#include <cstdint>
#include <string>

constexpr size_t LOG_OFF_LENGTH = 8;
constexpr size_t LOG_OFF_TEXT = 16;
constexpr size_t SHUTDOWN_OFF_ACTION = 8;
constexpr size_t SHUTDOWN_OFF_DELAY = 12;
constexpr size_t SHUTDOWN_OFF_REASON = 16;
constexpr size_t LOG_REPLY_SIZE = 16;
constexpr size_t SHUTDOWN_REPLY_SIZE = 12;

struct LogRequest {
    std::string text;
    long length = -1;  // the length field; -1: the text's length
    long pktsize = -1; // -1: the packet's length
    long seqno = -1;   // -1: the channel's counter
};

struct ShutdownRequest {
    uint32_t action = 0;
    int32_t delay = 0;
    std::string reason;
    bool terminated = true; // false: the reason without its zero
    long pktsize = -1;
    long seqno = -1;
};

// Build the packets (for channel n, whose counter gives the seqno).
std::vector<uint8_t> requests_log_packet(int n, const LogRequest &r);
std::vector<uint8_t> requests_shutdown_packet(int n, const ShutdownRequest &r);
// Send them to channel n's holder; "" or why not.
std::string requests_send_log(int n, const LogRequest &r);
std::string requests_send_shutdown(int n, const ShutdownRequest &r);

// Handlers of the host's replies (0x8095, 0x8195): never answered; the note
// tells what does not match the reply's form (a log reply of 16 bytes, a
// shutdown reply of 12 bytes with the order's seqno + 1).
void requests_log_reply(int channel, const uint8_t *req, size_t len, DispatchResult &out);
void requests_shutdown_reply(int channel, const uint8_t *req, size_t len, DispatchResult &out);
