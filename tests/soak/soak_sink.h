// The trap destinations' side of the account: the soak's own UDP sink on
// 127.0.0.1:162, which counts every datagram and the ids it carries, and
// snmptrapd's log on 127.0.0.2:162.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/soak/soak_peers.h"

// Arrivals per destination and id (index id - 1), grown as ids are made.
struct DestCounts {
    std::vector<int> arrived;
    long received = 0;  // every datagram that reached it (the planted one too)
    long datagrams = 0; // every datagram counted
    long resets = 0;    // the BMC's own reset notification, which carries no id
    long stray = 0;     // anything else without an id
    std::string first_stray;
    long socket_drops = 0; // what the kernel dropped at the destination's socket
};
extern DestCounts g_dest[SOAK_DESTS];
// The planted loss: once armed (past the middle of the run), the first
// notification that arrives is swallowed at every destination, as if the
// daemon had never sent it; the id it carried (0: none yet).
extern bool g_planted_armed;
extern uint32_t g_planted_id;

bool sink_open();
int sink_fd();
// Reads every datagram waiting at the sink, and the lines snmptrapd has
// added to its log.
void sink_drain();
// The arrivals of `id` at destination `d`.
int sink_arrived(int d, uint32_t id);
// Reads the kernel's drop counts of both destinations' sockets.
void sink_read_drops();
