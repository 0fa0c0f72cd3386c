// A readable view of the event log: `bmcsim ctl events` prints one table
// row per event line, with the time since the emulator started, the
// channel, the event, and what a packet or PDU was (the command by name, a
// greeting's operation, the NVRAM variable of a KCS request, an AgentX
// PDU's type, a log line's text).
#pragma once

#include "tools/json/json_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

// One event line, its fields in the order written (values unescaped;
// numbers as their text).
using EventFields = JsonMembers;

// Parses one line of the event log (a flat JSON object). False when the
// line is not one.
bool event_view_parse(const std::string &line, EventFields &fields);
// The value of field `name`, or "".
std::string event_view_field(const EventFields &fields, const char *name);
// What the packet `pkt` of `len` bytes is, in words ("SNMP_HELLO hello",
// "KCS NVRAM get RZHVM6", "AgentX Notify", ...).
std::string event_view_packet(const uint8_t *pkt, size_t len);
// The table row of one event; `start` is the time of the log's first line.
std::string event_view_row(const EventFields &fields, double start);
// The table's head line.
std::string event_view_head();

// `bmcsim ctl events [--events PATH] [--channel N] [--table|--json]`:
// argv[0] is "events". Prints the log (as a table, or its lines as they
// are with --json), optionally only the lines of channel N. Exit status 0,
// 1 when the log cannot be read, 2 for a bad command line.
int event_view_main(int argc, char **argv);
