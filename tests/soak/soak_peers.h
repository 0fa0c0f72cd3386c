// The processes of the soak inside the sandbox: the BMC (bmcsim, with
// net-snmp's snmpd as its AgentX master), the trap destinations (the soak's
// own UDP sink and net-snmp's snmptrapd), and the two daemons, which the
// soak starts and starts again as the host's service start-up does.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/bmcsim_harness.h"
#include "utils/daemon_files.h"
#include "utils/flag_files.h"

// Paths inside the sandbox.
constexpr const char *SOAK_SOCKETS = "/tmp/soak-sockets";
constexpr const char *SOAK_CTL = "/tmp/soak-sockets/ctl";
constexpr const char *SOAK_BMC_AGENTX = "/tmp/soak-sockets/bmc-agentx";
constexpr const char *SOAK_MASTER_DIR = "/tmp/soak-master";
// Where a manager reaches the BMC's master agent.
constexpr int SOAK_MANAGER_PORT = 10161;
constexpr const char *SOAK_MANAGER_TARGET = "127.0.0.1:10161";
// The trap destinations: 0 the soak's sink, 1 snmptrapd.
constexpr int SOAK_DESTS = 2;
extern const char *const g_dest_names[SOAK_DESTS];

extern BmcsimRun g_bmc;
extern SnmpMaster g_master;

// One run of a daemon program, as the start-up started it.
struct DaemonInstance {
    pid_t pid = -1;
    int number = 0;      // 1 for the first start
    double started = 0;  // realtime
    double ended = 0;    // realtime, 0 while it runs
    int status = -1;     // exit status once ended
    pid_t listener = -1; // nuvrev: its agent trap listener
    double listener_ended = 0;
    bool idle = false;            // nuvrev: it found the mode off and waits
    bool stop_asked = false;      // the soak asked it to stop
    bool remedied = false;        // nuvrev: the operator's "reverse on" was run for an idle one
    double remedy_at = 0;         // ... or is to be tried again then (monotonic)
    bool listener_killed = false; // it did not take its stop request: the soak ended it
    bool by_final_stop = false;   // nuvd: ended by the run's own stop
};

extern std::vector<DaemonInstance> g_nuvd_runs;
extern std::vector<DaemonInstance> g_nuvrev_runs;

// Whether the reverse mode should be on (the soak's switch), and whether a
// stop, switch or restart is under way (one at a time).
extern bool g_reverse_wanted;
extern bool g_reverse_changing;
// Set while the channels are held by "other software" on purpose.
extern int g_channels_held;

// Writes the host's files and starts the BMC, the destinations and both
// daemons; false (with a line on standard error) when a peer did not come up.
bool peers_start();
// Looks after the processes: reaps them, starts nuvrev again after its
// exit (once its listener has gone too), reports unexpected ends.
void peers_supervise();
// Asks nuvrev to stop, both sides, as the library's stop-both does.
void peers_request_nuvrev_stop();
// The end of the run: stops the daemons (nuvrev through its stop
// requests), then the peers. Returns false when a daemon would not stop.
bool peers_stop_daemons();
void peers_stop_rest();

// Runs a program to its end (standard output and error to `out`); its
// exit status, 128 + N after signal N, -1 if it could not start.
int peers_run(const std::vector<std::string> &argv, const std::string &out);
// Runs nuvctl with `args`; its exit status.
int peers_nuvctl(const std::vector<std::string> &args);

// The current nuvrev instance, or null when none runs.
DaemonInstance *peers_nuvrev();
DaemonInstance *peers_nuvd();
// snmptrapd's pid, -1 when it does not run.
pid_t peers_trapd();

// The process ids of the daemons' processes now: the nuvd listener's
// children (its connections) and every other process of both programs that
// is neither a listener nor a main process (shutdown timers, shell forks).
std::vector<pid_t> peers_program_processes(const char *comm);
// The parent of `pid` (/proc/PID/stat); -1 when it is gone.
pid_t parent_of(pid_t pid);

// A child started by the soak (agentxtrap, snmpget): reaped by
// peers_supervise(), which then calls `done` with the exit status.
void peers_track_child(pid_t pid, void (*done)(pid_t pid, int status, void *ctx), void *ctx);

// The programs.
extern const char *const NUVD_PROGRAM;
extern const char *const NUVREV_PROGRAM;
extern const char *const NUVD_COMM;
extern const char *const NUVREV_COMM;
