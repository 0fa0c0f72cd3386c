// The BMC trap session of the main process: a channel greeted and connected
// in reverse mode, polled for the BMC's packets, said farewell to and opened
// anew when it hangs up or the BMC announces its reset, until the BMC-side
// stop request ends the process.
#pragma once

#include <cstdint>

// Attempts of one greeting write, and waits of one set of answer waits.
constexpr int REV_RETRY_LIMIT = 30;
// Greeting attempts on one channel.
constexpr int REV_HELLO_ATTEMPTS = 3;
// Bytes asked for (and buffer size) of one greeting or connect answer.
constexpr int REV_ANSWER_SIZE = 4084;

// Pauses and poll time-outs.
constexpr unsigned long REV_WRITE_PAUSE_US = 10000;
constexpr int REV_ANSWER_WAIT_MS = 10000;
constexpr int REV_POLL_MS = 1000;
constexpr unsigned REV_REOPEN_PAUSE_S = 10;
constexpr unsigned REV_CONNECT_FAIL_PAUSE_S = 15;
constexpr unsigned REV_RESET_PAUSE_S = 10;

// The session loop; never returns (the stop request exits the process).
[[noreturn]] void proxy_bmc_rev();
// One reverse greeting on `channel`: 0 when done, -1 on failure.
int do_hello_rev(int channel);
// One connect request with `argument`: 0 when done, -1 on failure.
int do_connect_rev(int channel, uint32_t argument);
