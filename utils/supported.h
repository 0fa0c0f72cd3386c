// The supported-platform check: the BMC must be of generation 5. The answer
// is kept in a status cache file that later checks trust when root owns it.
#pragma once

constexpr const char *KZO_STATUS_FILE = "/opt/qeld/tmp/kzostatus";
// The one BMC generation the system serves.
constexpr int KZO_SUPPORTED_GENERATION = 5;

// Reads the first line of the cache file the way "Kzo%d" does: "Kzo", then
// blanks and a signed decimal number. 1 with the number in *generation (cut
// to the range of int), or 0 when the line is no status line.
int supported_cache_generation(const char *line, int *generation);

// 1 if the BMC is of the supported generation, else 0 (also on any failure).
// May create or rewrite KZO_STATUS_FILE.
int system_is_supported();
