// A small AgentX master (RFC 2741) for the benchmarks: it accepts one
// sub-agent connection, answers its Open, Register and other requests, and
// sends Get-PDUs for one object, timing each answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AgentxMaster {
    int listen_fd = -1;
    int fd = -1;            // the accepted connection
    uint32_t session = 0;   // the sub-agent's session, once opened
    uint32_t next_id = 100; // transaction and packet ids of our Gets
    int registrations = 0;
    std::vector<uint8_t> in; // bytes read and not yet framed
};

// Listens on the Unix stream socket `path`. False on failure.
bool master_listen(AgentxMaster &m, const std::string &path);
// Waits at most `timeout_ms` for a connection and its Open-PDU, answers
// it, then answers requests until no new one came for `settle_ms`.
bool master_accept(AgentxMaster &m, int timeout_ms, int settle_ms);
// Sends one Get-PDU for `oid` (dotted) and waits at most `timeout_ms` for
// its Response-PDU, answering any request of the sub-agent meanwhile.
// Returns the microseconds between send and answer, -1 on failure.
long master_get(AgentxMaster &m, const std::string &oid, int timeout_ms);
// Closes both sockets.
void master_close(AgentxMaster &m);
