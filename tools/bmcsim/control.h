// The control socket: a Unix stream socket with a line protocol. A client
// sends one request line; the emulator answers with zero or more reply
// lines and then a final line, "ok" or "error: REASON". A connection may
// carry several requests one after the other.
#pragma once

#include <poll.h>
#include <string>
#include <vector>

constexpr const char *CONTROL_DEFAULT_PATH = "/tmp/bmcsim/ctl";

// Binds the control socket (creating its directory if missing). 0 or -1.
int control_open(const std::string &path, std::string &err);
// Closes every control connection and removes the socket file.
void control_close();

// Appends the control sockets to a poll set; control_handle() then serves
// the entries from `first` on.
void control_poll_fds(std::vector<pollfd> &fds);
void control_handle(const std::vector<pollfd> &fds, size_t first);

// Runs one request line; the reply lines, the last being "ok" or
// "error: ...". Sets `quit` when the emulator is to stop.
std::vector<std::string> control_execute(const std::string &line, bool &quit);

// Set when a "quit" request has been answered.
extern bool g_control_quit;
