// The event log: one JSON object per line, flushed line by line, for every
// packet in either direction and every claim, grant, refusal, release,
// hang-up and fault. Fields:
//   time     seconds since the epoch, with microseconds
//   event    "packet", "claim", "grant", "refuse", "release", "hangup",
//            "fault", "lost", "start", "stop"
//   channel  the channel number (absent for start and stop)
//   dir      "in" (host to BMC) or "out" (BMC to host), packets only
//   len      bytes in the packet
//   pktsize, seqno, cmdno, svc    when the packet has at least 8 bytes
//   errcode                       when it has at least 12 bytes
//   agentx_resp_len               when it has at least 16 bytes
//   hex      the whole packet in lower-case hex
//   service  the service that took an incoming packet
//   note     what was wrong with it, or why it was not answered
//   fault    the faults applied to an answer
// The AgentX side (the bridge to the master agent, the notification source)
// writes lines of its own through event_begin()/event_end(): "master"
// (a master connection's state), "subagent" (a sub-agent connection's
// state), "agentx" (one PDU), "notify" (a notification burst).
// A line is written before the host can see what it records (an "out"
// packet just before its send, a grant before the grant byte, a hang-up
// before the close); a "lost" line follows when the send then failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Opens (truncates) the log; creates its directory if missing. 0 or -1.
int event_log_open(const std::string &path);
void event_log_close();

// One packet. `service`, `note` and `fault` are left out when empty.
void event_packet(int channel, const char *dir, const uint8_t *pkt, size_t len,
                  const std::string &service, const std::string &note, const std::string &fault);
// A channel event (claim, grant, refuse, release, hangup, fault) with an
// optional note; channel -1 leaves the channel out.
void event_channel(int channel, const char *event, const std::string &note);

// A line built field by field: event_begin(), any event_add*() calls, then
// event_end() writes it. Empty texts are left out.
struct EventLine {
    std::string text;
};
EventLine event_begin(const char *event, int channel);
void event_add(EventLine &e, const char *name, const std::string &value);
void event_add_number(EventLine &e, const char *name, unsigned long value);
void event_add_hex(EventLine &e, const char *name, const uint8_t *data, size_t len);
void event_end(EventLine &e);
