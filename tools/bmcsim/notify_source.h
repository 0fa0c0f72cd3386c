// The BMC's notifications. Sub-agents inside the BMC (such as net-snmp's
// agentxtrap) connect to an AgentX master socket that the emulator listens
// on (--agentx-listen PATH, a Unix stream socket). Their Open-PDU is
// answered with a Response-PDU carrying a new sessionID, sysUpTime and
// error 0; Notify-PDU, Close-PDU, Ping-PDU and any other request of an open
// session with error 0 (a session that is not open gets notOpen). Every
// Notify-PDU of an open session is relayed, byte for byte as received, to
// each connected reverse channel.
//
// A relayed or given notification goes to the host as one AgentX packet:
// pktsize 16 + L, the channel's own seqno, cmdno 0x0094, svc 13, errcode 0,
// agentx_resp_len L, the PDU. Sends are queued per channel and paced by
// the poll loop: nothing is lost when the host reads slowly (a full queue
// waits for room), and a burst at a given rate is spread over the loop's
// timer. The faults do not touch these packets.
#pragma once

#include <cstdint>
#include <poll.h>
#include <string>
#include <vector>

// Listens at `path` ("" for no listener); an old socket there is replaced.
// 0, or -1 with `err` set.
int notify_listen(const std::string &path, std::string &err);
// Closes the listener, every sub-agent connection, and drops the queue.
void notify_close();

// Queues `count` sends of `pdu` on channel n, `rate` per second (0: as
// fast as the holder takes them). `quiet` leaves the packets out of the
// event log (the burst's start and end are logged all the same). `what`
// names the burst in the log.
void notify_queue(int n, const std::vector<uint8_t> &pdu, long count, double rate, bool quiet,
                  const std::string &what);
// Drops every queued burst; the number dropped.
int notify_cancel();
// The channels that receive notifications: the connected reverse channels.
std::vector<int> notify_channels();
// The BMC's reset notification, freshly built.
std::vector<uint8_t> notify_reset_pdu();
// One line per queued burst and per sub-agent connection.
std::vector<std::string> notify_show();

// Appends the listener, the sub-agent connections and the channels that
// wait for room to a poll set; notify_serve() serves the entries from
// `first` on.
void notify_poll_fds(std::vector<pollfd> &fds);
void notify_serve(const std::vector<pollfd> &fds, size_t first);
// Milliseconds until the next paced send, -1 for none.
int notify_next_due_ms();
// Sends what is due.
void notify_run_due();
