// The channels the BMC offers: one listening SOCK_SEQPACKET socket per
// channel, the grant or refusal of each claim, the connection of the
// channel's holder, and the answers waiting for a delay fault.
#pragma once

#include "tools/bmcsim/config.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char *CHANNEL_PATH_PREFIX = "/vmfs/devices/char/vmkdriver/vrkzo-d0ccb";

struct Channel {
    bool offered = false;
    bool held_other = false; // held by other software: every claim is refused
    int listen_fd = -1;
    int holder_fd = -1;          // the connection the channel is granted to
    unsigned long holder_id = 0; // tells one holder's connection from the next
};

extern std::array<Channel, BMC_CHANNELS> g_channels;

std::string channel_path(int n);

// Binds the listening sockets of the offered channels. An old socket left
// at a path is removed unless something still listens there. Returns 0, or
// -1 with `err` set (then nothing is left bound).
int channels_open(const std::array<bool, BMC_CHANNELS> &offered,
                  const std::array<bool, BMC_CHANNELS> &held, std::string &err);
// Closes every connection and socket and removes the socket files.
void channels_close();

// A claim is waiting on channel n's listening socket.
void channel_accept(int n);
// The holder of channel n has sent something (or closed).
void channel_readable(int n);
// The BMC closes the holder's connection of channel n.
void channel_hangup(int n, const std::string &why);
// Sends one packet to channel n's holder now; 0, or -1 with `err` set.
int channel_send(int n, const uint8_t *pkt, size_t len, const std::string &fault, std::string &err);

// Milliseconds until the next delayed answer is due, -1 for none.
int channels_next_due_ms();
// Sends the delayed answers that are due.
void channels_run_due();
