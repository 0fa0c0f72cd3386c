// Capture of the sandbox's /dev/log: one datagram in, one text line out.
#pragma once

#include <cstddef>
#include <string>

// Binds a datagram socket named `name` in directory `dir` that anyone may
// write to. Returns the descriptor, -1 on failure (errno set).
int syslog_capture_open(const std::string &dir, const char *name);

// Formats one received message as "FACILITY.LEVEL IDENT[PID]: TEXT" followed
// by a newline, with TEXT escaped so that the line holds no control byte.
std::string syslog_capture_format(const char *msg, size_t len);

// Reads every message waiting on `sock` (non-blocking) and appends its line
// to `out_fd`. Returns the number of messages read.
int syslog_capture_drain(int sock, int out_fd);
