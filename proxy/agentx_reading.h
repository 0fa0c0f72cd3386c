// What the NETWORK_BYTE_ORDER flag means on one agent connection. RFC 2741
// peers set it over big-endian fields; the host's agent sets it and writes
// little-endian. A connection is one writer, so the flag is read once per
// connection: the first flag-set PDU with a non-zero payload_length fixes
// the reading, and every later flag-set PDU of the connection is read that
// way. A flag-clear PDU is little-endian, always.
//
// The first reading takes the order in which payload_length is below 64 KiB
// (of two non-zero readings at most one is), and is confirmed by the PDU's
// structure where it has one: an Open-PDU's identifier header and its
// description's length, the type of the first variable binding of a Notify
// (after its context when NON_DEFAULT_CONTEXT is set) or of a Response. A
// field written in one order and read in the other is no sound value: a
// length of 16 MiB or more, a binding type of 256 or more.
//
// What it cannot tell: a first flag-set PDU with nothing to confirm (another
// type, one too long to forward, one without a binding) whose length is a
// multiple of 65,536 in its writer's order reads below 64 KiB in the other
// order only, and fixes that order.
#pragma once

#include <cstddef>
#include <cstdint>

// No flag-set PDU with a payload yet: the reading is still open.
constexpr int AGENTX_READING_OPEN = -1;

// The order of a PDU whose header is at `head` on a connection whose
// reading is `reading` (AGENTX_READING_OPEN, 0 or AGENTX_NETWORK_BYTE_ORDER):
// 0 for little-endian, AGENTX_NETWORK_BYTE_ORDER for big-endian, as the
// readers of utils/byte_order.h take it. With the reading open, the order
// the first PDU would fix (agentx_reading_first).
uint8_t agentx_order_on(const uint8_t *head, int reading);

// The reading that the flag-set header at `head` would fix as a
// connection's first: the order in which its payload_length is below 64 KiB,
// or AGENTX_READING_OPEN when it is below in neither.
int agentx_reading_first(const uint8_t *head);

// Whether the whole PDU of `len` bytes at `pdu` reads soundly in `order`
// where its structure can tell (Open, Notify, Response); true for every
// other type.
bool agentx_reads_soundly(const uint8_t *pdu, size_t len, uint8_t order);
