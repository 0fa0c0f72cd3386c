// The agent-to-BMC relay of a connection child: what the sub-agent writes
// on its socket is cut into AgentX PDUs and each goes to the BMC as one
// AgentX packet. The first Open-PDU opens and greets the BMC channel; a
// Close-PDU is answered here. The relay only reports what happened: the
// connection child's loop (supervisor.cpp) acts on it.
#pragma once

#include "proxy/agentx_stream.h"
#include "utils/rate_limit.h"

// The connection's AgentX stream: bytes of a PDU that has not arrived
// whole wait here for the rest.
extern AgentxStream agent_stream;
// The framing's LOG_ERR lines: one a second at most, over every connection
// child together (an agent that reconnects and repeats itself cannot flood
// the log); the rest are counted.
extern RateLimit framing_log_limit;

// What one call of proxy_socket() found.
enum AgentRelay {
    AGENT_RELAY_ERROR = -1,  // a receive or a send failed
    AGENT_RELAY_DONE = 1,    // relaying goes on
    AGENT_RELAY_HUNG_UP,     // end of stream: the sub-agent closed or shut down its end
    AGENT_RELAY_CLOSED,      // the sub-agent's Close-PDU was forwarded and answered
    AGENT_RELAY_NO_CHANNEL,  // an Open-PDU found no BMC channel to open
    AGENT_RELAY_NO_GREETING, // the BMC did not take the greeting; the channel is open
    AGENT_RELAY_OUT_OF_STEP, // the stream lost where PDUs begin: the connection is to end
};

// Once in the listener, before the first connection child: the framing's
// log lines are limited over every child together.
void relay_agent_setup();

// Empties the connection's stream (each new connection child).
void relay_agent_init();

// Relays what the agent socket `sock` holds to the BMC channel `bmc` (-1
// before the first Open-PDU, which opens the current channel, bmc_fd, and
// greets the BMC). Returns an AgentRelay; *opened (when given) tells whether
// this call opened and greeted the channel, whatever came after.
int proxy_socket(int sock, int bmc, bool *opened = nullptr);
