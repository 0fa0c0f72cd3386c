// One dispatch of a packet from the host to the service that answers it,
// chosen by cmdno (and svc where the service has a fixed one). A packet that
// no service takes is recorded and left unanswered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/bmcsim/dispatch_result.h"

// A service's handler: the request is `len` bytes (len >= 8) received on
// `channel`; it fills `out` (answer, reply, note).
using ServiceHandler = void (*)(int channel, const uint8_t *req, size_t len, DispatchResult &out);

struct Service {
    uint16_t cmdno;
    int svc; // the svc the request must carry, or -1 for any
    const char *name;
    ServiceHandler handle;
};

// Hands one packet of `len` bytes (0..4096) to its service.
void dispatch_packet(int channel, const uint8_t *pkt, size_t len, DispatchResult &out);
// The service that would take a packet with these fields, or null.
const Service *dispatch_find(uint16_t cmdno, uint16_t svc);
