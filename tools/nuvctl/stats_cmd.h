// `nuvctl stats [--json | --prometheus] [--watch SECONDS [--count N]]`:
// every counter that the daemons declare in their statistics files, as
// text, as one JSON object keyed by daemon and counter name, or in the
// Prometheus text exposition format; watching, again every SECONDS with
// the rates over the interval.
#pragma once

// argv[0] is "stats".
int stats_main(int argc, char **argv);
