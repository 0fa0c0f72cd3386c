// Every PDU written to the sub-agent goes whole, or the connection ends.
// The agent socket is blocking, and the connection child also carries the
// BMC's log lines and orders: a sub-agent that stops reading must not hold
// it, so a write waits AGENT_SEND_TIMEOUT_MS at most for the socket to take
// its bytes (divided in the test build).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int AGENT_SEND_TIMEOUT_MS = 5000;

// Results of agent_send().
enum AgentSend {
    AGENT_SEND_DONE = 0,     // every byte sent
    AGENT_SEND_FAILED = -1,  // the send failed (errno): the sub-agent has gone
    AGENT_SEND_STALLED = -2, // the sub-agent took nothing for the time-out
};

// Sends the `len` bytes of `buf` to the sub-agent on `sock`, and counts a
// failure or a time-out. Returns an AgentSend.
int agent_send(int sock, const uint8_t *buf, size_t len);
