// A non-blocking Unix stream socket listening at a path, for the emulator's
// control socket and its AgentX master socket.
#pragma once

#include <string>

// Creates the path's directory if needed, replaces a stale socket there,
// binds and listens with `backlog`. The descriptor, or -1 with `err` set.
int unix_listen(const std::string &path, int backlog, std::string &err);
