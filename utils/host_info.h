// Host description: the platform version (a short answer and a full
// description record), the host's memory figures and its uptime, drawn from
// the platform's version call, the commands localcli, vsish and uname, and
// sysinfo.
#pragma once

#include <cstdint>

// The host description record.
struct DistroId {
    char product[128];
    char versionLine[128];     // the long version line cut to 127 characters, trimmed
    char versionLineLong[256]; // the long version line, trimmed
    char systemKind[128];      // "Server"
    char systemKindId[32];     // "Server_3"
    char versionShort[128];    // the short version line
    char sysDescr[256];        // first line of "uname -a" without its last character
    int32_t build;
};

// The process's host description, filled on first use by getDistro.
extern DistroId g_distro_id;
// 1 once g_distro_id has been filled.
extern int g_distro_id_initialized;

// Memory figures in megabytes.
struct HostMemInfo {
    int32_t totalPhysMem;
    int32_t freePhysMem;
    int32_t totalVirtMem; // the "reserved-memory" figure
    int32_t freeVirtMem;  // the "available-memory" figure
};

// The first character of the platform version that localcli reports (the
// major version digit), or 0 when nothing could be read.
char get_distro();
// Fills g_distro_id on first use and copies it into `out`; with null,
// nothing is filled or copied.
void getDistro(DistroId *out);
// Fills the four memory figures from vsish; `out` is left untouched when a
// command cannot be started, and nothing is done for null.
void update_mem_info(HostMemInfo *out);
// System uptime in hundredths of a second (whole seconds times 100), or 0
// when sysinfo fails.
uint64_t host_uptime_ticks();
// Removes trailing characters outside 0x21..0x7D, never the first character.
void trim_trailing(char *text);
