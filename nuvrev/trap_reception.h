// Reception of one packet on the BMC trap session's channel: notifications
// are re-sent to the host's trap destinations; the BMC's log lines and
// shutdown orders are carried out; late greeting answers are logged.
#pragma once

// Receives one packet on `channel` and acts on it. 1 when it was the BMC's
// reset notification (re-sent), 0 for everything else, errors included.
int bmc_recv(int channel);
