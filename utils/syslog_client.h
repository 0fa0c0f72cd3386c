// A client of the system-log socket: every log call of the system writes
// its messages through it. One message is one connection, made and closed
// around it, carrying the bytes the C library's syslog() sends:
// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
#pragma once

// The socket of the host's system log.
constexpr const char *SYSLOG_SOCKET = "/dev/log";

// Writes `text` as one message, as openlog(ident, LOG_PID, facility),
// syslog(priority, "%s", text) and closelog() would: a priority without a
// facility takes `facility`; a priority that the process's log mask
// (setlogmask) leaves out is not written. Failures are ignored; errno is
// left as it was.
void syslog_client_write(const char *ident, int facility, int priority, const char *text);
