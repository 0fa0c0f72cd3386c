// The host's own SNMP service settings, read once per process start: whether
// the host's SNMP agent is enabled, its trap destinations (from the host
// configuration file), and the host's management address (the IPv4 address
// of vmk0, from the platform's interface listing).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

constexpr const char *SNMP_CONFIG_FILE = "/etc/vmware/snmp.xml";
constexpr const char *HOST_IPV4_COMMAND = "localcli network ip interface ipv4 get";

// Limits of what is read and kept.
constexpr size_t SNMP_CONFIG_LINE_SIZE = 4096; // line buffer of the configuration file
constexpr size_t TARGETS_TEXT_MAX = 2047;      // text of one targets element
constexpr size_t TRAP_DEST_MAX = 3;            // trap destinations kept
// characters of one destination address: room for any IPv6 literal in
// brackets (45 + 2), and for host names and dotted IPv4 addresses
constexpr size_t TRAP_ADDRESS_MAX = 47;
constexpr size_t TRAP_COMMUNITY_MAX = 127;   // characters of one community
constexpr size_t HOST_IPV4_LINE_SIZE = 1024; // line buffer of the command output
constexpr size_t HOST_IPADDRESS_SIZE = 32;   // host_ipaddress, terminating zero included

// 1 while the host's SNMP agent is enabled (set by snmpEnabled()).
extern int host_snmp_enabled;
// The trap destinations, two parallel lists in configuration order: entry i
// of each forms destination i. Appended together, never shortened.
extern std::vector<std::string> trap_dest_addresses;
extern std::vector<std::string> trap_dest_communities;
// The host's management address in dotted form, or the empty text.
extern char host_ipaddress[HOST_IPADDRESS_SIZE];

// What the reader passes over without keeping it or without a word, told
// to `nuvctl check` through snmp_config_notes.
enum SnmpConfigNoteKind {
    SNMP_NOTE_ENABLE_OTHERWISE,   // an <enable> tag on a line without "<enable>true";
                                  // text: the tag and its value
    SNMP_NOTE_TARGETS_OPEN,       // "<targets>" without "</targets>" after it on its line
    SNMP_NOTE_TARGETS_MORE,       // a second targets element on one line, not read
    SNMP_NOTE_TARGETS_TOO_LONG,   // a targets text longer than TARGETS_TEXT_MAX
    SNMP_NOTE_NO_AT,              // text after the last entry without '@', not read
    SNMP_NOTE_NO_COMMUNITY,       // an entry without a space after its '@', skipped
    SNMP_NOTE_ADDRESS_TOO_LONG,   // an entry skipped; text: its address
    SNMP_NOTE_COMMUNITY_TOO_LONG, // an entry skipped; text: its address
    SNMP_NOTE_PAST_LIMIT,         // an entry past the first TRAP_DEST_MAX, dropped with
                                  // the rest of its line; text: what was dropped
    SNMP_NOTE_PORT,               // the port text of a kept destination (not kept)
};
struct SnmpConfigNote {
    SnmpConfigNoteKind kind;
    size_t line; // line of the file, from 1 (0 outside snmp_config_read)
    std::string text;
};
// Null in the daemons. When it points to a list, the reader appends a note
// for each thing above, and logs none of them itself: the caller reports
// them. What the reader stores is the same either way.
extern std::vector<SnmpConfigNote> *snmp_config_notes;

// Reads SNMP_CONFIG_FILE: 1 when the host's SNMP agent is enabled (the trap
// destinations are then appended), 0 when it is not or the file cannot be
// opened. Stores the result in host_snmp_enabled.
int snmpEnabled();
// snmpEnabled() on the file at `path`.
int snmp_config_load(const char *path);
// snmpEnabled() on the configuration read from `f`, or on none when `f` is
// null: the file's reader, also for a configuration held in memory
// (fmemopen). `f` is read to its end, then again from its start, so it must
// be seekable.
int snmp_config_read(FILE *f);
// Takes the trap destinations of one configuration line; `entries` counts
// the entries met so far in this reading.
void snmp_targets_from_line(const char *line, size_t *entries);

// Clears host_ipaddress and fills it from HOST_IPV4_COMMAND.
void get_host_ipaddress();
// Fills host_ipaddress from the command output read from `out`.
void host_ipaddress_from_output(FILE *out);
