// The reverse daemon's flag files under /opt/qeld/tmp: the running marker of
// its agent trap listener, the two stop requests and the restart marker.
// Only their existence matters.
#pragma once

constexpr const char *NUVREV_RUNNING_FILE = "/opt/qeld/tmp/nuvrevrunning.text";
constexpr const char *NUVREV_QEL_STOP_FILE = "/opt/qeld/tmp/nuvrevqelstop.text";
constexpr const char *NUVREV_BMC_STOP_FILE = "/opt/qeld/tmp/nuvrevbmcstop.text";
// Wakes an idle daemon (mode_control.cpp consumes it).
constexpr const char *NUVREV_RESTART_FILE = "/opt/qeld/tmp/nuvrevrestart.text";
// How often an idle daemon looks for the restart marker, in seconds.
constexpr unsigned RESTART_CHECK_S = 120;

// 1 if something exists at `path` (a link followed), else 0.
int flag_exists(const char *path);
// 1 if the running marker exists, else 0.
int running_marker_exists();
// Creates the running marker with "touch" unless it exists.
void create_running_marker();
// Removes the running marker.
void remove_running_marker();
// 1 if the agent-side stop request exists, else 0.
int qel_stop_requested();
// 1 if the BMC-side stop request exists, else 0.
int bmc_stop_requested();
// Removes the agent-side stop request.
void clear_qel_stop_request();
// Removes the BMC-side stop request.
void clear_bmc_stop_request();
// Creates the agent-side, then the BMC-side stop request with "touch".
void request_stop_both();
