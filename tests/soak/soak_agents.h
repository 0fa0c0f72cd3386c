// The soak's agents, each a small state machine on a non-blocking socket,
// all served by agents_tick() on every turn of the loop:
// - agents of the host on nuvrev's agent socket, writing notifications and
//   leaving as peers do (a close, a half-close, a death in the middle of a
//   PDU, a connection held open, garbage);
// - sub-agents of the host on nuvd's socket, whose requests go through nuvd
//   and the emulator to the BMC's AgentX master;
// - the BMC's own sub-agents on the emulator's notification socket, and
//   net-snmp's agentxtrap there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/soak/soak_schedule.h"
#include "tests/support/agentx_pdu.h"

// How an agent leaves.
enum AgentEnd {
    END_CLOSE,   // closes when done (a sub-agent: after its Close-PDU)
    END_HALF,    // shuts down its writing side and waits for the end
    END_DIE,     // closes at once, answers still due
    END_DIE_MID, // dies in the middle of its last PDU
    END_LINGER,  // holds the connection open a while, then closes
    END_COUNT
};
extern const char *const g_end_names[END_COUNT];

// One connection of an agent on nuvrev's socket.
struct RevConn {
    double connected = 0; // realtime; 0 when it never connected
    double closed = 0;
    AgentEnd end = END_CLOSE;
    bool garbage = false;
    bool broken = false; // a write failed: the listener had gone
    std::vector<uint32_t> items;
};
extern std::vector<RevConn> g_rev_conns;

// One AgentX request of a sub-agent through nuvd.
struct Request {
    int session = -1; // index into g_fwd_sessions
    uint32_t packet_id = 0;
    uint8_t type = 0;
    double sent = 0;
    int answers = 0;
    double answered = 0;
    uint16_t error = 0;
};
extern std::vector<Request> g_requests;

// One sub-agent connection through nuvd.
struct FwdSession {
    double connected = 0;
    double ended = 0;
    AgentEnd end = END_CLOSE;
    bool ended_by_us = false; // we closed, half-closed or sent the Close
    bool eof = false;         // nuvd ended the connection
    bool opened = false;      // the master answered the Open-PDU
    uint32_t open_packet = 0;
    int master_requests = 0;   // requests of the master answered by us
    int subtree = -1;          // the subtree it registered (SOAK_TREE.N), once answered
    std::vector<int> requests; // indexes into g_requests
};
extern std::vector<FwdSession> g_fwd_sessions;
// Responses that answered no request of ours.
extern long g_unasked_responses;

// One manager's get (net-snmp's snmpget to the BMC's master) of an object
// of a sub-agent's registered subtree: the master asks the sub-agent
// through the emulator's bridge and nuvd.
struct ManagerGet {
    int session = -1; // the sub-agent's, index into g_fwd_sessions
    double started = 0;
    double ended = 0;
    int status = -1;
    bool right = false; // snmpget printed the sub-agent's value
    std::string output;
};
extern std::vector<ManagerGet> g_gets;
// A get of a registered sub-agent's object; false when none is serving.
bool agents_manager_get(Rng &r);

// A new agent on nuvrev's socket with `count` notifications (garbage only
// when `garbage`); false when too many are busy already.
bool agents_rev_start(Rng &r, int count, bool garbage);
// A new sub-agent through nuvd with `requests` requests.
bool agents_fwd_start(Rng &r, int requests);
// A new BMC sub-agent with `count` notifications.
bool agents_bmc_start(Rng &r, int count);
// agentxtrap with one notification.
bool agents_agentxtrap(Rng &r);

// Serves every agent once: connects, writes, reads, ends.
void agents_tick();
// Agents still running.
int agents_busy();
// Ends every agent now (the end of the run), as END_CLOSE does.
void agents_finish();

// A notification with id `id` in `flags`' byte order, sessionID `session`
// and packetID `packet`, with bindings of the sizes `r` draws.
Bytes soak_notify_pdu(uint32_t id, Rng &r, uint8_t flags, uint32_t session, uint32_t packet);
