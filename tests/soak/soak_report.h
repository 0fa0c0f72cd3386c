// The table at the end of a run: per source and destination what was
// emitted, delivered and lost (by rule, or unexplained); the AgentX
// requests; the log lines and orders; the faults by kind; the resources of
// every process; the findings.
#pragma once

// Prints the whole table on standard output.
void report_print(double seconds);
