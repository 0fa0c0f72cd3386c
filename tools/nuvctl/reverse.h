// `nuvctl reverse on|off`: writes the reverse-mode setting in the BMC's
// NVRAM through the library and asks the reverse daemon to follow it, then
// reports what the daemon did.
//
// off: the setting 00, then the library's stop-both requests (the agent
//      side, then the BMC side); the running daemon's trap session and
//      agent listener each take their own request and exit.
// on:  the setting 01; when an idle daemon runs (one that found the mode
//      off), the restart marker too: the daemon takes it and exits, so that
//      the host's service start-up runs it again and it reads the new
//      setting. A daemon that does not run reads the setting at its start,
//      and one that runs the mode already needs nothing.
#pragma once

// Seconds `reverse` watches the daemon when no --wait is given.
constexpr int REVERSE_WAIT_DEFAULT_S = 5;

// argv[0] is "reverse".
int reverse_main(int argc, char **argv);
