// An in-process channel driver back end for tests, linked in place of
// nuv_driver_sim: the test decides which channel paths exist and which are
// held, what each write and read returns, and sees every open attempt and
// every packet written.
//
// Each open channel is one end of a socketpair, so poll() works on it: the
// descriptor is readable while a scripted read outcome waits, and shows
// POLLHUP after script_hangup().
//
// Outcomes are scripted per channel number. A write with nothing scripted is
// accepted whole; a read with nothing scripted gives the idle outcome (by
// default 0 with errno EAGAIN). A responder, if set, sees every accepted
// write and queues the packets it returns as reads of that channel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One scripted outcome of a read or a write.
struct ScriptOutcome {
    int result;                // > 0: a packet; 0: nothing; -1: failure with `error`
    int error;                 // errno of a failure (or of a 0 read)
    std::vector<uint8_t> data; // the packet of a read
};

// One write the library made.
struct ScriptWrite {
    int channel;
    std::vector<uint8_t> data;
    int result; // what the write returned
};

using ScriptResponder = std::function<std::vector<std::vector<uint8_t>>(
    int channel, const std::vector<uint8_t> &request)>;

// The device path of channel `n`.
std::string script_channel_path(int n);

// Forgets every channel, script, record and the responder; closes the
// descriptors still open.
void script_reset();
// Channel `n` exists and is free.
void script_offer(int n);
// Channels `lo` to `hi` exist and are free.
void script_offer_range(int lo, int hi);
// Channel `n` exists and is held by other software: claims fail with EBUSY.
void script_hold(int n);
// Channel `n` is free again (no effect on a claim of this process).
void script_release(int n);

// The next write on channel `n` returns -1 with errno `error`.
void script_write_fails(int n, int error, int times = 1);
// The next read on channel `n` returns this packet.
void script_read_packet(int n, const std::vector<uint8_t> &packet);
// The next `times` reads on channel `n` return 0.
void script_read_empty(int n, int times = 1);
// The next read on channel `n` returns -1 with errno `error`.
void script_read_fails(int n, int error, int times = 1);
// What a read returns when nothing is scripted (result 0 or -1, errno).
void script_set_idle_read(int result, int error);
// Sees every accepted write; the packets it returns are queued as reads.
void script_set_responder(ScriptResponder responder);
// Breaks channel `n`: its descriptor shows POLLHUP, reads return 0 (EOF).
void script_hangup(int n);

// Every open attempt, in order (paths).
const std::vector<std::string> &script_open_attempts();
// Every write attempt, in order.
const std::vector<ScriptWrite> &script_writes();
// Number of read requests made on channel `n` (or on all with -1).
int script_read_count(int n = -1);
// Number of channels closed by the library.
int script_close_count();
// Channel number of an open descriptor, or -1.
int script_channel_of(int fd);
// Number of channels the library holds open now.
int script_open_count();
