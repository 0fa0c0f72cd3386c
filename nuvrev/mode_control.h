// Mode control of the reverse daemon: the reverse-mode setting read until
// the BMC answers, the restart marker that wakes an idle daemon, and the
// reaping of the children that the daemon leaves behind.
#pragma once

// Pauses between reads of the setting that failed: the first, doubled
// after each failure up to the longest.
constexpr unsigned SETTING_RETRY_FIRST_S = 5;
constexpr unsigned SETTING_RETRY_MAX_S = 60;

// Reads the reverse-mode setting into *value until the BMC answers (a
// variable it reports missing, created as 0, is an answer). While the read
// fails: one LOG_ERR line naming the cause (again when the cause changes),
// each failure counted, the restart marker looked for, then a pause. 0 with
// *value set; 1 when the restart marker was found meanwhile (logged and
// removed: the daemon is to exit so that it is started again).
int read_reverse_setting(int *value);

// 0 when the restart marker does not exist; otherwise logs the restart,
// removes the marker and returns 1.
int consume_restart_marker();
// Looks for the restart marker every RESTART_CHECK_S seconds until it is
// found; returns 1 then.
int wait_for_restart_marker();

// Collects every child that has ended (shutdown timers, the agent trap
// listener) without waiting for those still running.
void reap_children();
