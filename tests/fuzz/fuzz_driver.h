// An in-process channel driver back end for the fuzz targets, linked in
// place of nuv_driver_sim: every channel can be claimed, every write is taken
// whole, and the reads answer with the fuzz input.
//
// A claimed channel is one end of a socket pair of its own, so that a
// channel left open is seen (fuzz_driver_open_count()) and poll() tells the
// truth: input while an outcome waits, nothing once they are used up (the
// BMC is silent), POLLHUP after a hang-up.
//
// fuzz_driver_load() cuts the input into read outcomes, in this form,
// repeated until the bytes run out:
//   ctl      1 byte; its low two bits: 0 a packet follows; 1 the read finds
//            nothing (0, errno EAGAIN); 2 the read fails (-1, errno EIO);
//            3 a packet follows whose bytes 2-3 (the seqno) are replaced by
//            those of the last packet written, so that answers can match
//            their requests. Bit 2: the BMC hangs the channel up after this
//            outcome (later outcomes are never read; reads give 0).
//   length   2 bytes, little-endian (packets only); then that many bytes,
//            fewer when the input ends first. At most 4096 are read.
// Once the outcomes are used up, every read finds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One read the back end answered.
struct FuzzRead {
    int result;                  // what the read returned
    std::vector<uint8_t> packet; // the bytes it delivered (result > 0)
    bool hung_up = false;        // the channel hung up with this read
};

// Forgets the outcomes, the record of reads and writes; closes what is open.
void fuzz_driver_reset();
// Reset, then the outcomes cut from `data` as above.
void fuzz_driver_load(const uint8_t *data, size_t size);
// Reset, then one outcome: the whole input as one packet (nothing read when
// it is empty), with errno left at `read_errno` after the read.
void fuzz_driver_load_packet(const uint8_t *data, size_t size, int read_errno);

// Channels claimed and not yet released.
size_t fuzz_driver_open_count();
// Claims made since the reset.
size_t fuzz_driver_claims();
// Every packet written since the reset, in order.
const std::vector<std::vector<uint8_t>> &fuzz_driver_writes();
// Every read answered since the reset, in order.
const std::vector<FuzzRead> &fuzz_driver_reads();
