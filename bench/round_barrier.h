// The barrier of a round whose sides run in sandboxes of their own: each
// side says it is ready in a directory that both see, and measures once
// all are.
#pragma once

#include <string>

// Marks this side ready in `dir` and waits until `together` sides are (at
// most 300 s); false when they never were.
bool round_barrier_wait(const std::string &dir, int together);
