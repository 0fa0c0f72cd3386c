// The status query (cmdno 0x0002, svc 0): the BMC's status record with its
// firmware version, version date and generation.
#pragma once

#include "tools/bmcsim/dispatch_result.h"

constexpr size_t STATUS_REPLY_SIZE = 100;
constexpr size_t STATUS_OFF_VERSION = 16;
constexpr size_t STATUS_OFF_DATE = 18;
constexpr size_t STATUS_OFF_GENERATION = 71;

void status_handle(int channel, const uint8_t *req, size_t len, DispatchResult &out);

// Note for a header-only query whose length or pktsize is not 8 ("" if fine);
// such a query is answered all the same.
std::string header_only_note(const uint8_t *req, size_t len);
