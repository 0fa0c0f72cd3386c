// The BMC-to-agent relay of a connection child: one packet from the BMC
// per call; an AgentX PDU in it goes to the sub-agent unchanged, greeting
// answers are only checked, and the BMC's log lines and shutdown orders
// are handled and answered on the channel.
#pragma once

#include <cstdint>

// Size of the buffer that receives one packet, and of the one that holds
// the PDU for the sub-agent.
constexpr int BMC_RECV_BUFSIZE = 4096;

// Receives one packet from `bmc` and leaves the PDU to deliver, if any, in
// `pdu` (BMC_RECV_BUFSIZE bytes). Returns its length, 0 when there is
// nothing to deliver, -1 on a receive problem (errno tells the packet's
// error).
int bmc_recv(int bmc, uint8_t *pdu);

// proxy_bmc(): the agent took nothing of a PDU for AGENT_SEND_TIMEOUT_MS
// (nuvd/agent_send.h); the connection ends as on a hang-up.
constexpr int PROXY_BMC_STALLED = -2;

// Relays one packet from `bmc` to the agent socket `sock`. Returns 1 when a
// PDU was delivered whole, 0 when nothing was (every receive problem
// included), -1 when the delivery failed, PROXY_BMC_STALLED when the agent
// did not take it in time.
int proxy_bmc(int bmc, int sock);

// Relays to `sock` the packet of `received` bytes at `packet` that the
// greeting on `bmc` read while it waited for its answer (the read's errno
// `error`), as proxy_bmc() relays one it reads: the same result.
int proxy_bmc_read(const uint8_t *packet, int received, int error, int bmc, int sock);
