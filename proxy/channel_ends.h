// The ends of a daemon's BMC channel: opening the current channel and the
// farewell that closes it. Each daemon process talks to the BMC through at
// most one channel at a time, its current channel.
#pragma once

// The current channel of this process; -1 while none is open.
extern int bmc_fd;

// Module name with which both daemons claim their long-lived channel.
constexpr const char *BMC_CHANNEL_NAME = "nuvd";

// Opens a channel into bmc_fd unless one is open already. Callers read
// bmc_fd afterwards to learn the outcome (-1: no channel to be had).
void bmc_init();

// Says farewell on `bmc_fc` (forward control form when `reverse` is 0, the
// reverse form otherwise), waits for the answer and closes the channel on
// every path (-1 is accepted: the write fails and nothing is closed).
// Returns 0 when the BMC acknowledged or did not answer, -1 on a failure
// after the request was written, or the write's result when the request
// did not go out whole. bmc_fd itself is left unchanged.
int go_bye(int bmc_fc, int reverse);
