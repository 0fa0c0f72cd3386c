// The forward greeting: SNMP_HELLO_HELLO on a freshly opened BMC channel,
// answered by a HELLO_RESPONSE with the same sequence number.
#pragma once

// Retries of the write loop and of the poll loop.
constexpr int HELLO_RETRIES_MAX = 30;

// Greets the BMC on `bmc`. Returns 0 when the greeting counts as done
// (also after 30 polls without a matching answer), -1 on failure. The
// channel stays open either way.
int do_hello_fwd(int bmc);
