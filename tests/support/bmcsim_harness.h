// Test support for the BMC emulator, for tests that run inside the sandbox:
// start and stop bmcsim, send it control requests, read its event log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// One running emulator.
struct BmcsimRun {
    pid_t pid = -1;
    std::string ctl;    // control socket
    std::string events; // event log
};

// The emulator program of this build.
const char *bmcsim_program();

// Starts bmcsim with `args` (--ctl and --events are taken from `args` when
// given there, else the defaults) and waits up to 20 s until its control
// socket answers. On failure the process is stopped and false returned.
bool bmcsim_start(BmcsimRun &run, const std::vector<std::string> &args = {});
// Sends SIGTERM and waits. Returns the exit status, 128+N after signal N,
// or -1 when nothing was running.
int bmcsim_stop(BmcsimRun &run);

// One control request: every reply line, the final "ok" or "error: ..."
// included; empty when the emulator could not be reached.
std::vector<std::string> bmcsim_ctl(const BmcsimRun &run, const std::string &request);
// True when the request's final reply line is "ok".
bool bmcsim_ctl_ok(const BmcsimRun &run, const std::string &request);
// Sets the fault `what` ("all short 8 once", "3 drop") for the packets of
// command `cmdno` alone, and of operation `op` alone when it is not -1:
// the request "fault WHAT cmd CMDNO [op OP]". True when it was taken.
bool bmcsim_fault(const BmcsimRun &run, const std::string &what, uint16_t cmdno, int op = -1);

// One event-log line with its fields; numbers absent from the line are -1,
// texts absent are "".
struct BmcsimEvent {
    std::string line;
    std::string event;
    std::string dir;
    int channel = -1;
    long len = -1;
    long pktsize = -1;
    long seqno = -1;
    long cmdno = -1;
    long svc = -1;
    long errcode = -1;
    std::string hex;
    std::string service;
    std::string note;
    std::string fault;
    // Lines of the AgentX side ("master", "subagent", "agentx", "notify"):
    std::string state;   // a connection's or burst's state
    long pdu_type = -1;  // AgentX PDU type of an "agentx" line
    long packet_id = -1; // its packetID
    long session_id = -1;
    long conn = -1; // the sub-agent connection
};

// The value of field `name` of a JSON event line: a string unquoted and
// unescaped, a number as written; "" when absent.
std::string bmcsim_event_field(const std::string &line, const std::string &name);
BmcsimEvent bmcsim_event_parse(const std::string &line);
// Every event logged so far.
std::vector<BmcsimEvent> bmcsim_events(const BmcsimRun &run);
// Waits up to `timeout_ms` until `pred` holds for the events logged so far.
bool bmcsim_wait_events(const BmcsimRun &run,
                        const std::function<bool(const std::vector<BmcsimEvent> &)> &pred,
                        int timeout_ms);
// Waits up to `timeout_ms` for an event for which `pred` holds; the first
// such event, or one with an empty `event` on time-out.
BmcsimEvent bmcsim_wait_event(const BmcsimRun &run,
                              const std::function<bool(const BmcsimEvent &)> &pred, int timeout_ms);

// A real AgentX master agent for the emulator's bridge: net-snmp's snmpd,
// run as `snmpd -f -Lo -C -c CONF -x SOCKET udp:127.0.0.1:PORT` with a conf
// of "master agentx", "rocommunity public 127.0.0.1" and "agentXSocket
// SOCKET". For tests inside the sandbox.
struct SnmpMaster {
    pid_t pid = -1;
    std::string dir;    // conf, log and socket live here
    std::string socket; // the AgentX socket (give it to --agentx-master)
    int port = 0;       // SNMP on udp 127.0.0.1:port
    std::string log;    // snmpd's output
};

// Starts snmpd in `dir` (created) and waits up to 20 s for its AgentX
// socket; `extra_conf` is added to its conf. False when snmpd is missing or
// did not come up (then stopped).
bool snmp_master_start(SnmpMaster &m, const std::string &dir = "/tmp/snmp-master", int port = 16161,
                       const std::string &extra_conf = "");
// Stops it (SIGTERM, then waits). Safe to call twice.
void snmp_master_stop(SnmpMaster &m);
