// Reception of one packet on the BMC trap session's channel: notifications
// are re-sent to the host's trap destinations; the BMC's log lines and
// shutdown orders are carried out; late greeting answers are logged.
#pragma once

#include <cstdint>

// Receives one packet on `channel` and acts on it. 1 when it was the BMC's
// reset notification (re-sent), 0 for everything else, errors included.
int bmc_recv(int channel);

// Acts on the packet of `received` bytes at `packet` that a greeting or a
// connect on `channel` read while it waited for its answer (the read's
// errno `error`), as bmc_recv() acts on one it reads: the same result.
int bmc_recv_read(const uint8_t *packet, int received, int error, int channel);
