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
    // State of the current holder's session, reset with each new holder:
    bool greeted = false;        // it has sent a forward hello (SNMP_HELLO 1)
    bool rev_connected = false;  // its last reverse hello (NUV_HELLO) was a connect
    uint16_t next_seqno = 0;     // seqno of the next packet the BMC starts itself
    uint16_t shutdown_seqno = 0; // seqno of the last shutdown order sent
    bool shutdown_sent = false;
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
// Sends an answer to a request with cmdno `req_cmdno` and the word `req_op`
// at offset 8 (-1 for none), after the faults (faults.h) have had their say.
void channel_answer(int n, uint16_t req_cmdno, int req_op, std::vector<uint8_t> reply);
// Sends one packet if the holder's queue has room: 1 sent, 0 no room now
// (nothing logged; poll the holder for POLLOUT), -1 failed or no holder.
// `log` false leaves the packet out of the event log.
int channel_try_send(int n, const uint8_t *pkt, size_t len, bool log);
// The seqno for the next packet that the BMC sends on its own (log lines,
// shutdown orders, notifications): counts from 0 for each holder.
uint16_t channel_next_seqno(int n);
// A packet the BMC starts itself: pktsize = its length, the next seqno of
// channel n, `cmdno`, svc 13, the rest zero.
std::vector<uint8_t> channel_packet(int n, uint16_t cmdno, size_t size);

// Milliseconds until the next delayed answer is due, -1 for none.
int channels_next_due_ms();
// Sends the delayed answers that are due.
void channels_run_due();
