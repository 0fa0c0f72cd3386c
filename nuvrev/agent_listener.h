// The agent trap listener: a child process that accepts the management
// agent on a Unix stream socket, one connection at a time, and re-sends
// every AgentX PDU it receives to the host's trap destinations.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int AGENT_TRAP_BACKLOG = 5;
// Size of the receive buffer, and the most one receive asks for.
constexpr int AGENT_RECV_BUFSIZE = 4096;
constexpr int AGENT_RECV_MAX = 4080;
// Size of the peer address buffer given to accept.
constexpr int AGENT_PEER_ADDR_SIZE = 110;
// Poll time-out of a served connection (the pause after a hang-up,
// AGENT_HANGUP_PAUSE_S, is in utils/daemon_files.h).
constexpr int AGENT_POLL_MS = 1000;

// Starts the listener as a child process. Returns at once in the caller;
// never returns in the child, which ends only by exiting with status 1.
void nuv_rev_proxy();
// proxy_qeld_trap(): the agent ended its stream (it closed, or shut down
// its end).
constexpr int AGENT_TRAP_ENDED = 1;
// proxy_qeld_trap(): the stream went out of step; the connection is to be
// closed (nothing after the fault is sent).
constexpr int AGENT_TRAP_OUT_OF_STEP = 2;

// Receives from the agent on `connection` and re-sends every whole PDU.
// 0 when data was taken, AGENT_TRAP_ENDED at the end of the stream,
// AGENT_TRAP_OUT_OF_STEP when the stream went out of step, -1 when the
// receive failed. What the stream does not pass on (a PDU too long to
// forward, passed over; a header out of step, an impossible length, a first
// PDU that does not read in its byte order) is logged at LOG_ERR, one line
// each, one a second at most.
int proxy_qeld_trap(int connection);
// The receive step of proxy_qeld_trap() on `n` bytes (1 to AGENT_RECV_MAX)
// already received from the agent: re-sends every PDU they complete, and
// keeps a PDU they leave unfinished for the next receive. 0, or
// AGENT_TRAP_OUT_OF_STEP once the stream has gone out of step.
int agent_trap_receive(const uint8_t *bytes, size_t n);
// Starts a new connection: no bytes of an earlier agent are held.
void agent_stream_reset();
