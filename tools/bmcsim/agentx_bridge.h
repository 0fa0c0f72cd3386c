// The AgentX bridge: the BMC's AgentX master agent is a real one, reached
// at the address given by --agentx-master (a Unix socket path, or
// tcp:HOST:PORT). A channel's forward hello opens one connection to it for
// that channel; a bye, the holder's close or a hang-up closes it.
//
// Host to master: the PDU of every AgentX packet (cmdno 0x0094 or 0x8094)
// on a greeted channel, the agentx_resp_len bytes at offset 16, is written
// to the channel's connection byte for byte.
// Master to host: the stream is cut into PDUs by their headers (20 +
// payload_length, in the byte order of the flags byte); each goes back as
// one packet: pktsize 16 + L, seqno (that of the host request whose
// packetID a Response-PDU answers, else the channel's own counter), cmdno
// 0x8094, svc 13, errcode 0, agentx_resp_len L, the PDU. These packets pass
// through the faults as answers to cmdno 0x0094. A PDU longer than 4080
// bytes does not fit into a packet and is thrown away whole.
//
// Everything is non-blocking and served from the main poll loop.
#pragma once

#include "tools/bmcsim/dispatch_result.h"

#include <poll.h>
#include <string>
#include <vector>

// Sets the master's address ("" for none). 0, or -1 with `err` set.
int bridge_configure(const std::string &addr, std::string &err);
// The address as given, "" for none.
const std::string &bridge_address();

// Opens channel n's connection to the master unless it has one.
void bridge_open(int n);
// Closes channel n's connection to the master, if any.
void bridge_close(int n, const std::string &why);
// "connecting", "connected", or "" when channel n has no connection.
std::string bridge_state(int n);

// The handler of the host's AgentX packets (cmdno 0x0094 and 0x8094).
void bridge_handle(int channel, const uint8_t *req, size_t len, DispatchResult &out);

// Appends the master connections to a poll set; bridge_serve() then serves
// the entries from `first` on.
void bridge_poll_fds(std::vector<pollfd> &fds);
void bridge_serve(const std::vector<pollfd> &fds, size_t first);
