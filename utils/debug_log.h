// The library's log: error messages always reach the system log; debug
// messages only while the debug switch is on and a module file admits them.
#pragma once

// Main switch: debug messages are written only while this is a regular file
// owned by root (a link does not count), as found by the last
// debug_log_refresh(). The module files only select among the messages that
// the main switch lets through, and count with any owner and any type.
constexpr const char *DEBUG_SWITCH_FILE = "/tmp/qeldebug.text";
// Size of the buffer one message is formatted into (the text is cut at 511).
constexpr int DEBUG_LOG_BUFSIZE = 512;

// One entry of the module table: its file admits a message that contains one
// of its tags. An entry without tags admits every message.
struct DebugModule {
    const char *file;
    const char *tag1;
    const char *tag2;
};

constexpr int DEBUG_MODULE_COUNT = 19;
extern const DebugModule debug_modules[DEBUG_MODULE_COUNT];

// Re-reads the debug switch from DEBUG_SWITCH_FILE.
void debug_log_refresh();
// Writes a debug message when the switch is on and the module table admits it.
void debug_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes a message unconditionally.
void error_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// As error_log(), with the process's log mask opened to every priority.
void error_log_all(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// 1 if the module table admits the formatted text, else 0.
int debug_module_enabled(const char *text);
// The local time as "YYYY-MM-DD hh:mm:ss:usec" in a static buffer that the
// next call overwrites.
char *debug_timestamp();
