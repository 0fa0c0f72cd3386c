// The BMC's own requests on a daemon's channel: an event-log line for the
// host's system log (TLNK_OVL_LOG) and an order to reboot or power off the
// host after a delay, or to cancel such orders (TLNK_SHUTDOWN). Both are
// answered on the channel they came on. An order is carried out by the
// host's one pending shutdown timer (proxy/shutdown_timer.h).
#pragma once

#include <cstdint>
#include <string>

#include "proxy/shutdown_timer.h"

// Handles the TLNK_OVL_LOG request held in the first `received` bytes of
// `packet` (a buffer of at least 16 bytes): copies its text to the system
// log and answers on `bmc_fc`, reusing the buffer for the reply. errno is 0
// afterwards.
void tlnk_ovl_log(uint8_t *packet, int received, int bmc_fc);

// Handles the TLNK_SHUTDOWN request held in the first `received` bytes of
// `packet` (at least 16 bytes): announces it and holds the order or the
// abort until it is handed to the host's shutdown timer
// (proxy/shutdown_pending.h), which answers it on `bmc_fc` then. errno is 0
// afterwards.
void tlnk_shutdown(uint8_t *packet, int received, int bmc_fc);

// Writes the answer to the shutdown request numbered `request_seqno` on
// `bmc_fc` (the sequence counter stood at `counter_at` when it came).
void tlnk_shutdown_answer(int bmc_fc, uint16_t request_seqno, int32_t counter_at);

// Says what the abort due to `reason` came to. The BMC's answer is the
// same whatever happened: the protocol has no way to say more.
void tlnk_shutdown_aborted(const std::string &reason, const ShutdownPending &p);
