// The control client: `bmcsim ctl [--ctl PATH] COMMAND...` sends the words
// of COMMAND as one request line and prints the reply.
#pragma once

#include <string>
#include <vector>

// Sends one request and collects the reply lines up to and including the
// final "ok" or "error: ..." line. Returns 0, or -1 with `err` set when the
// emulator could not be reached or the reply broke off.
int ctl_request(const std::string &path, const std::string &line, std::vector<std::string> &reply,
                std::string &err);

// The client's main: argv[0] is "ctl", the words after it follow. Exit
// status 0 for an "ok" reply, 1 for an error reply, 2 for a bad command
// line or when the emulator is not reachable. "events" is answered here,
// from the event log (event_view_main()).
int ctl_main(int argc, char **argv);
