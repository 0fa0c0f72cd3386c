// The forward greeting: SNMP_HELLO_HELLO on a freshly opened BMC channel,
// answered by a HELLO_RESPONSE with the same sequence number.
// Packets of the BMC that are no answer are taken meanwhile as the relay
// takes them: AgentX data goes to the sub-agent, the BMC's requests are
// carried out.
#pragma once

// Retries of the write loop and of the poll loop.
constexpr int HELLO_RETRIES_MAX = 30;

// Greets the BMC on `bmc`; AgentX data that comes meanwhile goes to the
// sub-agent's socket `agent`. Returns 0 when the greeting counts as done
// (also after 30 polls without a matching answer), -1 on failure. The
// channel stays open either way.
int do_hello_fwd(int bmc, int agent);
