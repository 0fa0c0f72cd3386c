// Checks shared by the fuzz targets of both daemons' channel receive and
// control exchanges: what the channel must have seen after the BMC's packets
// were handled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// After `packet` (as received) was handled, with `spawns` the value of
// fuzz_refused_spawns before: a log line (TLNK_OVL_LOG) is answered once with
// its reply form; a shutdown order (TLNK_SHUTDOWN) is answered once with its
// reply form and seqno + 1, and starts a timer unless its action only
// aborts; nothing else is answered. Packets of 16 bytes or fewer are not
// handled at all.
void fuzz_check_requests(const std::vector<uint8_t> &packet, unsigned long spawns);

// After a control exchange (a greeting or a farewell) whose request was the
// first write: every read that brought a log line or a shutdown order (17
// to 4096 bytes) was answered once, after the request, in the order read,
// with its reply form (a shutdown order's with its seqno + 1), as it was
// read, and nothing else was written (no reply to a read with which the BMC
// hung the channel up). Returns the number of such reads.
size_t fuzz_check_exchange_requests();
