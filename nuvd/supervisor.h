// The forward daemon's supervisor: it listens for the management agent on
// a Unix stream socket and serves every accepted connection in a child
// process of its own, which relays AgentX traffic between the agent and
// the BMC until either side goes. The child's loop owns its poll set, the
// count file and every way the child ends; the relays only report.
#pragma once

#include <poll.h>

constexpr int NUVD_POLL_SET_SIZE = 32;

// The connection child's poll set: entry 0 the agent socket, entry 1 the
// BMC channel once the agent's first Open-PDU has opened it.
extern pollfd poll_set[NUVD_POLL_SET_SIZE];
extern int numfds;
// Connections in a row whose greeting failed, as last read or written.
extern int no_kzo_hello;

// Serves the agent for good; every end of the process is an exit().
[[noreturn]] void nuvd_forward();
