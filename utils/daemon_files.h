// Where the management agent and the operator meet the daemons: the agent's
// two Unix sockets, and the forward daemon's count of failed greetings, its
// limit and the flag it leaves when it gives up. The daemons and nuvctl take
// them from here; the reverse daemon's flag files are in flag_files.h.
#pragma once

// The forward daemon's socket, on which the agent connects as a sub-agent.
constexpr const char *NUVD_SOCKET_PATH = "/opt/qeld/sockets/agentx/bmc";
// The reverse daemon's socket, on which the agent sends its notifications.
constexpr const char *AGENT_TRAP_SOCKET = "/opt/qeld/sockets/agentx/nuvd";
// The pause of the reverse daemon's agent trap listener after an agent hung
// up, in seconds: only then does it take the next agent (nuvctl trap says
// when).
constexpr unsigned AGENT_HANGUP_PAUSE_S = 30;

// First line: the number of connections in a row whose greeting failed.
constexpr const char *NUVD_HELLO_COUNT_FILE = "/opt/qeld/tmp/nuvd.txt";
// Left behind when the forward daemon gives up on the BMC.
constexpr const char *NUVD_GIVE_UP_FILE = "/opt/qeld/tmp/shutdown_qel";
// A count above this makes the forward daemon give up.
constexpr int NUVD_HELLO_FAILURES_MAX = 7;
