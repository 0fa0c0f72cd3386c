// Fault injection: ways to answer a request wrongly, set per channel or for
// all channels, for one answer or until cleared, optionally only for the
// answers to one command, or to one operation of a control command. Every service's answers pass
// through faults_apply() before they are sent, so a new service gets the faults for free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum FaultKind {
    FAULT_DROP,    // no answer
    FAULT_SEQNO,   // seqno set to ARG (default: the right one plus 1)
    FAULT_ERRCODE, // 32-bit errcode at offset 8 set to ARG (default 1)
    FAULT_CCODE,   // byte 10 (KCS completion code) set to ARG (default 0xFF)
    FAULT_SHORT,   // answer cut to ARG bytes (default 8)
    FAULT_DELAY,   // answer sent ARG ms late (default 1000)
    FAULT_HANGUP,  // the holder's connection closed instead of the answer
    FAULT_INJECT,  // the packet ARG (hex) sent to the holder ahead of the answer
};

struct Fault {
    int channel = -1; // -1: every channel
    FaultKind kind = FAULT_DROP;
    bool has_arg = false;
    long arg = 0;
    bool once = false;           // removed after its first use
    int cmdno = -1;              // only answers to this request cmdno; -1: all
    int op = -1;                 // only answers to requests with this 16-bit word at offset 8
                                 // (a control request's operation); -1: all
    std::vector<uint8_t> packet; // FAULT_INJECT: what is sent ahead
};

extern std::vector<Fault> g_faults;

// Parses "CHANNEL|all KIND [ARG] [once] [cmd CMDNO] [op OP]" (KIND: drop,
// seqno, errcode, ccode, short, delay, hangup, inject; the ARG of inject,
// a packet in hex, is required). Returns "" or the reason.
std::string fault_parse(const std::vector<std::string> &words, Fault &f);
// The fault in the form fault_parse() reads.
std::string fault_describe(const Fault &f);
// Removes the faults of one channel (every fault when channel is -1); the
// number removed.
int faults_clear(int channel);

// What the faults made of one answer.
struct FaultOutcome {
    bool drop = false;
    bool hangup = false;
    long delay_ms = 0;
    std::string applied;                     // the faults used, for the event log ("" for none)
    std::vector<std::vector<uint8_t>> ahead; // packets sent ahead of the answer, in order
};

// Applies the faults that match `channel`, `req_cmdno` and `req_op` (the
// request's word at offset 8, -1 for none) to `reply`, in the order they were
// set; once-faults are used up.
void faults_apply(int channel, uint16_t req_cmdno, int req_op, std::vector<uint8_t> &reply,
                  FaultOutcome &out);
