// `nuvctl check [--file PATH]`: reads the host's SNMP configuration with
// nuvrev's own reader, prints what nuvrev would use (whether the host's
// SNMP agent is enabled, the trap destinations) and warns about every
// thing the reader drops or keeps without a word: an <enable> written
// another way, a targets element that is not read, entries past the first
// three, an entry without '@' that swallows the next, entries skipped for
// their length or a missing community, ports that are not used, blanks
// around an address or a community, and addresses that name no address
// or host. Exit status 0 when nothing is lost, 1 otherwise.
#pragma once

#include <vector>

#include "proxy/snmp_config.h"

// argv[0] is "check".
int config_check_main(int argc, char **argv);

// Reads the host's SNMP configuration at `path` with nuvrev's reader into
// its destination lists (emptied first), the reader's notes into `notes`
// instead of its LOG_ERR lines into the system log: what nuvctl reads is
// no reading of the daemon's. 1 when the host's SNMP agent is enabled.
int config_check_read(const char *path, std::vector<SnmpConfigNote> &notes);
