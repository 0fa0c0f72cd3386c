// Reading what the sandbox runner captured, for tests that run inside it:
// the system-log lines of /sandbox/syslog and the stand-in calls of
// /sandbox/calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One captured message, "FACILITY.LEVEL IDENT[PID]: TEXT".
struct SyslogLine {
    std::string facility; // "daemon", "user", ...
    std::string level;    // "info", "alert", "err", ...
    std::string ident;    // empty if the message carried none
    int pid = -1;         // -1 if the message carried none
    std::string text;     // the message text, unescaped to its bytes
    std::string raw;      // the line as captured, without its newline
};

// Splits one captured line (without its newline). False if it is not in
// the capture format.
bool syslog_parse_line(const std::string &raw, SyslogLine &out);

// Undoes the capture's escapes: "\\" "\n" "\xHH".
std::string syslog_unescape(const std::string &text);

// The lines captured from byte offset `from` of the file on. Lines of
// syslog_sync() are left out.
std::vector<SyslogLine> syslog_read(size_t from = 0);

// Remembers the current end of the capture; syslog_since_mark() and
// syslog_wait_for() then look only at newer lines. Returns the offset.
size_t syslog_mark();

// The lines captured since the last syslog_mark() (all if none).
std::vector<SyslogLine> syslog_since_mark();

// Sends a marker message to /dev/log and waits (at most `timeout_ms`) until
// the runner has captured it: every message sent before, by any process,
// is then in the file too. False on time-out.
bool syslog_sync(int timeout_ms = 5000);

// Waits at most `timeout_ms` for a line since the mark whose text contains
// `needle`. Stores it in `*found` if given.
bool syslog_wait_for(const std::string &needle, int timeout_ms, SyslogLine *found = nullptr);

// The lines since the mark whose text contains `needle`, once every message
// sent before has been captured (syslog_sync()).
int syslog_count(const std::string &needle);

// The lines since the mark of another level than informational, as
// "LEVEL TEXT" ("err nuvd: ..."), once every message sent before has been
// captured (syslog_sync()).
std::vector<std::string> syslog_not_info();

// The lines of /sandbox/calls ("reboot -f", "localcli network ..."), in
// order; empty if nothing was called.
std::vector<std::string> sandbox_calls();

// Writes /sandbox/out/NAME, the answer of the localcli and vsish
// stand-ins. False on failure.
bool sandbox_write_out(const std::string &name, const std::string &content);
