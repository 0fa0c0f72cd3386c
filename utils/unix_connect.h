// A Unix socket connected to a path: the one way the daemons, the library,
// nuvctl and the emulator connect to a socket of the file system. It logs
// nothing: a failure returns -1 with errno set and names the step that
// failed, for the caller to report in its own words.
#pragma once

// The step of unix_connect_to() that failed.
enum UnixConnectStep {
    UNIX_CONNECT_SOCKET,  // socket()
    UNIX_CONNECT_CONNECT, // connect(), or a path too long for an address (ENAMETOOLONG)
};

// Creates a Unix socket of `type` (SOCK_STREAM, SOCK_SEQPACKET or
// SOCK_DGRAM, with flags such as SOCK_NONBLOCK | SOCK_CLOEXEC added) and
// connects it to `path` (the address length is the path's without its
// terminator, plus the family field). Returns the descriptor, or -1 with
// errno set and *failed naming the step; the socket is closed then. A Unix
// connect never waits in progress: a non-blocking socket whose listener's
// queue is full fails at once with EAGAIN; no socket at the path is ENOENT,
// one that nobody serves ECONNREFUSED.
int unix_connect_to(const char *path, int type, UnixConnectStep *failed);
