// `nuvctl status [--json]`: what an operator looks at first. For each
// daemon whether it runs and its flag files; the supported-check cache;
// the debug switches that are on; the reverse-mode setting in the BMC and
// the host SNMP configuration as nuvrev reads it at its start.
#pragma once

#include <string>

#include "tools/nuvctl/report.h"

// The first line of the supported check's cache file as the check reads
// it (a carriage return at its end left out); "" when there is none.
std::string supported_cache_line();

// The whole report.
Report status_report();

// argv[0] is "status".
int status_main(int argc, char **argv);
