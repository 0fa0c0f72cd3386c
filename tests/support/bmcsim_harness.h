// Test support for the BMC emulator, for tests that run inside the sandbox:
// start and stop bmcsim, send it control requests, read its event log.
#pragma once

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
// given there, else the defaults) and waits up to 5 s until its control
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
