// The one entry of both trap sources (the BMC's channel, the agent's
// socket): a Notify-PDU re-sent to the host's trap destinations, if the
// host's SNMP agent is enabled.
#pragma once

#include <cstdint>

// The mark of the BMC's notification of its own reset: these digits
// anywhere in the text of the trap OID (1.3.6.1.4.1.232.0.6061).
constexpr uint32_t KZO_RESET_MARK = 6061;

// Decodes the `length` bytes at `pdu` and re-sends the trap to every trap
// destination of the host. 1 when its trap OID marks the BMC's reset, else
// 0 (also when the host's SNMP agent is disabled); never negative.
int send_trap_to_host(const uint8_t *pdu, int length);
