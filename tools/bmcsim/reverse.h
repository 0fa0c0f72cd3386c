// The reverse greeting (NUV_HELLO, cmdno 0x0193): hello, bye and connect,
// each answered with one or more HELLO_RESPONSEs (cmdno 0x8193) of 4084
// bytes: pktsize 4084, seqno = the request's + the operation's seqno
// offset, svc 13, errcode 0 at 8..11, idx at 12 and more at 14 (16 bits
// each), zeros after. With `more N` set for the operation, N + 1 answers go
// out back to back, idx counting 0..N and more counting N..0.
//
// Request (16 bytes): operation at 8 (16 bits; 1 hello, 2 bye, 3 connect),
// 0 at 10, argument at 12 (32 bits). A connect makes the channel a connected
// reverse channel, which receives the notifications; a hello or a bye ends
// that. An unknown operation is answered once, with errcode 1.
#pragma once

#include "tools/bmcsim/dispatch_result.h"

#include <array>
#include <string>
#include <vector>

constexpr size_t REV_REQUEST_SIZE = 16;
constexpr size_t REV_ANSWER_SIZE = 4084;
constexpr size_t REV_OFF_OPERATION = 8;
constexpr size_t REV_OFF_ARGUMENT = 12;
constexpr size_t REV_OFF_IDX = 12;
constexpr size_t REV_OFF_MORE = 14;
constexpr uint16_t REV_HELLO = 1;
constexpr uint16_t REV_BYE = 2;
constexpr uint16_t REV_CONNECT = 3;
// More answers than this would not fit into the host's receive queue.
constexpr long REV_MAX_MORE = 32;

// How the BMC answers one operation.
struct ReverseAnswer {
    long more = 0;         // answers after the first
    long seqno_offset = 0; // added to the request's seqno (mod 65536)
};

// By operation: [0] hello, [1] bye, [2] connect.
extern std::array<ReverseAnswer, 3> g_reverse;

// "more N [hello|bye|connect|all]" and "seqno-offset K [OP|all]" (the
// operation defaults to all). `words` starts with "more" or
// "seqno-offset". Returns "" or why the request was refused.
std::string reverse_set(const std::vector<std::string> &words);
// The settings in the form reverse_set() reads, one line per operation.
std::vector<std::string> reverse_show();

void reverse_handle(int channel, const uint8_t *req, size_t len, DispatchResult &out);
