// Entity-MIB registration file: announces the BMC's own SNMP agent to the
// host's SNMP service at the BMC's network address, which two settings
// queries on a channel tell.
#pragma once

#include <ctime>

// The registration file.
constexpr const char *ENT_MIB_FILE = "/etc/config/ent_mib/qel.xml";
// Seconds between two rewrites of the file.
constexpr int ENT_MIB_HOLD_SECONDS = 1800;

// Time (seconds since the epoch) before which update_ent_mib_xml does
// nothing; 0 at start.
extern time_t g_ent_mib_next_update;

// The BMC's IPv4 address as dotted text into `out` (128 bytes, may be null).
// Returns 0, -1 when the exchange failed, 1 when no channel could be claimed.
int get_Kzo_IPv4(char *out);
// The BMC's first usable IPv6 address into `out` (128 bytes, may be null;
// empty when IPv6 is off) and its two enable bits. Returns 0 (also for an
// answer that carries an error code, when nothing is stored), -1 when the
// exchange failed, 1 when no channel could be claimed.
int get_Kzo_IPv6(char *out, int *ipv6enabled, int *ipv4enabled);
// Writes the registration file, at most once every ENT_MIB_HOLD_SECONDS.
// Returns 0 when it was written or nothing was due, 1 when the IPv4 query or
// the file creation failed.
int update_ent_mib_xml();
