// What both daemons do the same way while they start: answer --help and
// --version, test for the channel driver, drop the descriptors their
// starter left open, make sure that only one instance runs, make sure the
// directory of their agent sockets exists, and say why a start ends.
#pragma once

// The node whose existence shows that the channel driver is loaded.
constexpr const char *KZO_DRIVER_NODE = "/vmfs/devices/vrkzo-d0ccb0";
// The directory of both daemons' agent sockets.
constexpr const char *AGENT_SOCKET_DIR = "/opt/qeld/sockets/agentx";

// The daemons take no arguments. "--help" (`usage` on standard output) and
// "--version" ("PROG VERSION") are answered: 1, and the caller exits 0
// before any other step. Every other argument is named in one LOG_WARNING
// line ("PROG: ignoring argument [ARG]") and otherwise ignored: 0, the
// start goes on.
int startup_arguments(const char *prog, const char *usage, int argc, char **argv);

// 1 when the driver node exists (symbolic links followed), else 0.
int startup_driver_present();

// Closes every descriptor from the table size minus one down to 3;
// standard input, output and error stay open.
void startup_close_inherited();

// Makes sure that `prog` runs once: takes a write lock (fcntl) on the whole
// of the pid file `pid_file` in the run-time directory and writes this
// process's pid into it. The run-time directory is root's: whatever else
// stands at the path (a symbolic link, a FIFO, a socket, a device node) is
// removed, never followed, and the file made anew. Once the lock is taken
// the path must still name the locked file, else the steps start over, and
// the starts of both daemons take turns at the directory (flock, a
// stopped start is waited for 2 s at most) while they look, remove, create
// and lock, so that of two starts at once only one wins. The descriptor
// stays open, close-on-exec, for the life of the process, which must close
// no other descriptor of the file; forked children do not hold the lock,
// so one left behind never blocks the next start. 0: locked, or the file
// could not be made or locked for another reason, a read-only directory
// among them (logged at LOG_ERR: the start goes on without the lock). -1:
// another process holds it (one LOG_ERR line names its pid), or a
// directory stands at the path (one LOG_ERR line says so); the caller
// exits 1. Every line goes through startup_report().
int startup_single_instance(const char *prog, const char *pid_file);

// Writes one of the start-up's reasons, `format` with printf rules, to the
// system log at `level` as proxy_log() does, and, when standard error is a
// terminal (the daemon started by hand), the same text there too.
void startup_report(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Makes sure AGENT_SOCKET_DIR exists: when nothing is there it is created
// with mode 0700; when a dangling symbolic link is there, the directory
// the link names is created instead. Only the last path component is ever
// created, and what mkdir() says is left to the bind that follows.
void startup_make_socket_dir();
