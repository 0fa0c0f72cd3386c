// The agent-to-BMC relay of a connection child: what the sub-agent writes
// on its socket is cut into AgentX PDUs and each goes to the BMC as one
// AgentX packet. The first Open-PDU opens and greets the BMC channel; a
// Close-PDU is answered here and ends the child.
#pragma once

#include "proxy/agentx_stream.h"

// The connection's AgentX stream: bytes of a PDU that has not arrived
// whole wait here for the rest.
extern AgentxStream agent_stream;

// Empties the connection's stream (each new connection child).
void relay_agent_init();

// Relays what the agent socket `sock` holds to the BMC channel `bmc` (-1
// before the first Open-PDU). Returns 1 when relaying goes on, -1 on
// failure. Exits the process with status 1 when no channel can be opened
// or the greeting fails, and with status 0 after a Close-PDU.
int proxy_socket(int sock, int bmc);
