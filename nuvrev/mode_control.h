// Mode control of the reverse daemon: the restart marker that wakes an idle
// daemon, and the reaping of the children that the daemon leaves behind.
#pragma once

// 0 when the restart marker does not exist; otherwise logs the restart,
// removes the marker and returns 1.
int consume_restart_marker();
// Looks for the restart marker every RESTART_CHECK_S seconds until it is
// found; returns 1 then.
int wait_for_restart_marker();

// Collects every child that has ended (shutdown timers, the agent trap
// listener) without waiting for those still running.
void reap_children();
