// The daemons' run-time files, all in one tmpfs directory (NUV_RUN_DIR:
// /var/run on the host, /run on Debian), gone at the next boot: the
// single-instance pid files, the statistics files, and the socket, lock
// and record of the host's one pending shutdown.
#pragma once

#include <string>

#include "nuv_version.h"

constexpr const char *NUVD_PID_FILE = "nuvd.pid";
constexpr const char *NUVREV_PID_FILE = "nuvrev.pid";
constexpr const char *NUVD_STATS_FILE = "nuvd.stats";
constexpr const char *NUVREV_STATS_FILE = "nuvrev.stats";
constexpr const char *SHUTDOWN_SOCKET_FILE = "nuv-shutdown.sock";
constexpr const char *SHUTDOWN_LOCK_FILE = "nuv-shutdown.lock";
constexpr const char *SHUTDOWN_RECORD_FILE = "nuv-shutdown.record";

// The full path of the run-time file `name`.
inline std::string run_file_path(const char *name)
{
    return std::string(NUV_RUN_DIR) + "/" + name;
}
