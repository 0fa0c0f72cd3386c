// The proxy code's own logging: a daemon log call that always writes, a
// debug call gated by a flag file, and dumps of a channel packet header and
// of an AgentX header. Everything goes to the system log as identity "qeld",
// with the process id, facility daemon; the connection is opened and closed
// around every message, so no descriptor stays open between messages.
#pragma once

#include <cstddef>
#include <cstdint>

// Flag files of the three debug switches; a switch is on when its file is a
// regular file (not a link) that belongs to user 0.
constexpr const char *PROXY_DEBUG_FILE = "/tmp/nuvd.text";
constexpr const char *PROXY_CHANNEL_DUMP_FILE = "/tmp/tlnk.text";
constexpr const char *PROXY_AGENTX_DUMP_FILE = "/tmp/agentx.text";

// Size of the buffer one message is formatted into (text cut at 511).
constexpr size_t PROXY_LOG_BUFSIZE = 512;

// The switches, all off until proxy_debug_init() runs. Children inherit them.
extern bool proxy_debug_on;        // every proxy_debug line
extern bool proxy_channel_dump_on; // dump_channel and the extra channel dumps
extern bool proxy_agentx_dump_on;  // dump_agentx

// Formats the message (printf rules, cut at 511 characters) and writes it
// at `level`, whatever the switches say.
void proxy_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Like proxy_log, but the text is written whole, however long: the BMC's
// requests and the shutdown timer write their texts straight to the system
// log this way.
void proxy_syslog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Like proxy_log at LOG_INFO, only while the general switch is on.
void proxy_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Turns the switches off, then on again for each flag file that passes its
// test, in the order general, channel dump, AgentX dump.
void proxy_debug_init();

// While the channel dump is on, writes the header of the `len`-byte packet
// at `packet` as three debug lines. Fields that end past `len` are shown as
// 0 and never read.
void dump_channel(const uint8_t *packet, size_t len);
// While the AgentX dump is on, writes the header of the `len`-byte AgentX
// PDU at `pdu` as debug lines. Fields that end past `len` are shown as 0.
void dump_agentx(const uint8_t *pdu, size_t len);
