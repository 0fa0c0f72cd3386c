// A daemon's statistics: one file of its own in the run-time directory
// (utils/run_files.h), mapped shared, in which its counters are added in
// memory as the events happen, and which nuvctl reads at any time.
//
// The file is made afresh at every start under a temporary name and put in
// place by rename(), never cut short in place (a mapped file cut short
// kills its readers and writers with SIGBUS); its pages are allocated
// before it is mapped. Owner root (the daemon's), mode 0644; it holds no
// community or other secret.
//
// Layout (version 1). The header, little-endian:
//
//   0  magic "NUVSTATS"            8 bytes
//   8  version                     32 bits (1)
//  12  header size                 32 bits (128)
//  16  entry size                  32 bits (256)
//  20  number of entries           32 bits
//  24  pid of the main process     32 bits
//  28  zero                        32 bits
//  32  its start time              64 bits, clock ticks after boot (field 22
//                                  of /proc/PID/stat; 0 where there is none)
//  40  its start time              64 bits, seconds since 1970
//  48  daemon name                 16 bytes, zero-padded
//  64  version of the daemon       16 bytes, zero-padded
//  80  zero up to the header size
//
// Then one entry per counter, each of the entry size, 8-byte aligned:
//
//   0  name                        48 bytes, zero-padded ("traps_built")
//  48  label name                  16 bytes ("destination", "reason", or empty)
//  64  label value                 64 bytes (the destination's address text)
// 128  description                 104 bytes
// 232  kind                        32 bits, STATS_EVENTS, STATS_FAILURES or STATS_GAUGE
// 236  zero                        32 bits
// 240  value                       64 bits
// 248  stamp                       64 bits: seconds since 1970 of the last count, 0 for never
//
// The value and the stamp are 8-byte words in the machine's order (little-
// endian: the build asserts it), added and stored with relaxed atomic
// operations, which are lock-free and address-free, so that every process
// that maps the file counts into it: the processes a daemon forks inherit
// the mapping. A process that outlives a restart of its daemon's main
// process keeps counting into the file that the restart replaced.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// NUV_STATS=0 (cmake -DNUV_STATS=OFF) compiles counting out: the file is
// still made, but no count is ever added. For the cost comparison only.
#ifndef NUV_STATS
#define NUV_STATS 1
#endif

constexpr uint32_t STATS_VERSION = 1;
constexpr size_t STATS_HEADER_SIZE = 128;
constexpr size_t STATS_ENTRY_SIZE = 256;
constexpr size_t STATS_NAME_SIZE = 48;
constexpr size_t STATS_LABEL_KEY_SIZE = 16;
constexpr size_t STATS_LABEL_SIZE = 64;
constexpr size_t STATS_HELP_SIZE = 104;
constexpr size_t STATS_DAEMON_SIZE = 16;
constexpr size_t STATS_VERSION_SIZE = 16;
// Offsets of an entry's fields.
constexpr size_t STATS_OFF_LABEL_KEY = 48;
constexpr size_t STATS_OFF_LABEL = 64;
constexpr size_t STATS_OFF_HELP = 128;
constexpr size_t STATS_OFF_KIND = 232;
constexpr size_t STATS_OFF_VALUE = 240;
constexpr size_t STATS_OFF_STAMP = 248;
// Most entries a reader takes, and the largest header or entry size it
// takes (a later version may add fields behind those of version 1).
constexpr size_t STATS_ENTRIES_MAX = 1024;
constexpr size_t STATS_PART_MAX = 4096;

// Kinds of entry.
constexpr uint32_t STATS_EVENTS = 1;   // a count of events
constexpr uint32_t STATS_FAILURES = 2; // a count of failures; its stamp is the last one's time
constexpr uint32_t STATS_GAUGE = 3;    // a value set (a process id)

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
              "a counter is added without a lock, by every process that maps the file");
static_assert(std::atomic_ref<uint64_t>::required_alignment <= 8, "a counter slot is 8-aligned");
static_assert(std::endian::native == std::endian::little, "the counter slots are little-endian");
static_assert(STATS_HEADER_SIZE % 8 == 0 && STATS_ENTRY_SIZE % 8 == 0 && STATS_OFF_VALUE % 8 == 0 &&
                  STATS_OFF_STAMP == STATS_OFF_VALUE + 8,
              "every value and stamp is 8-aligned, the stamp behind the value");
static_assert(STATS_OFF_LABEL_KEY == STATS_NAME_SIZE &&
                  STATS_OFF_LABEL == STATS_OFF_LABEL_KEY + STATS_LABEL_KEY_SIZE &&
                  STATS_OFF_HELP == STATS_OFF_LABEL + STATS_LABEL_SIZE &&
                  STATS_OFF_KIND == STATS_OFF_HELP + STATS_HELP_SIZE &&
                  STATS_OFF_STAMP + 8 == STATS_ENTRY_SIZE,
              "the fields of an entry follow one another");

// Where a counter's value and stamp go, until the daemon's file is mapped:
// one slot pair that nothing reads.
extern uint64_t stats_unmapped[2];

// A counter: a pointer to its value, the stamp behind it.
struct StatsCounter {
    uint64_t *slot = stats_unmapped;
};

// Adds `n` to the counter and stamps it with the time: no system call, no
// lock, no allocation.
inline void stats_count(StatsCounter c, uint64_t n = 1)
{
#if NUV_STATS
    std::atomic_ref<uint64_t>(c.slot[0]).fetch_add(n, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(c.slot[1]).store(static_cast<uint64_t>(time(nullptr)),
                                               std::memory_order_relaxed);
#else
    (void)c;
    (void)n;
#endif
}

// Sets a gauge.
inline void stats_set(StatsCounter c, uint64_t v)
{
    std::atomic_ref<uint64_t>(c.slot[0]).store(v, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(c.slot[1]).store(static_cast<uint64_t>(time(nullptr)),
                                               std::memory_order_relaxed);
}

// The counter's value as this process sees it.
inline uint64_t stats_value(StatsCounter c)
{
    return std::atomic_ref<uint64_t>(c.slot[0]).load(std::memory_order_relaxed);
}

// One counter a daemon declares: its handle, name, description and kind,
// and a label (the name "destination" and an address text) for one of a
// family of counters.
struct StatsDecl {
    StatsCounter *counter;
    const char *name;
    const char *help;
    uint32_t kind = STATS_EVENTS;
    const char *label_key = "";
    const char *label = ""; // copied into the file
};

// A counter as its daemon's list names it (utils/stats_list.h): the name,
// kind and description of its entry, and for a family its label name and
// the label of this member ("" for the family as a whole). The daemons
// declare their entries from these, and nuvctl looks the entries up by
// them.
struct StatsName {
    const char *name;
    uint32_t kind;
    const char *help;
    const char *label_key = "";
    const char *label = "";
};

// The declaration of `counter` as `n` names it; `label`, when given, in
// place of the name's (a destination's address text).
inline StatsDecl stats_decl(StatsCounter *counter, const StatsName &n, const char *label = nullptr)
{
    return StatsDecl{counter, n.name, n.help, n.kind, n.label_key, label ? label : n.label};
}

// Makes the statistics file `path` of `daemon` afresh with the counters of
// `decls`, all 0, and points each counter at its slot. 0 on success; -1 with
// `err` when it could not be made: the counters then count into private
// memory of this process, laid out alike. Handles of an earlier call that
// are not in `decls` go back to the unmapped slot.
int stats_open(const std::string &path, const char *daemon, const std::vector<StatsDecl> &decls,
               std::string &err);

// One entry as a reader sees it.
struct StatsEntry {
    std::string name;
    std::string label_key;
    std::string label;
    std::string help;
    uint32_t kind = 0;
    uint64_t value = 0;
    uint64_t stamp = 0;
};

// A statistics file as read at one moment.
struct StatsFile {
    std::string daemon;
    std::string version;
    int pid = 0;
    uint64_t start_ticks = 0;
    int64_t started = 0; // seconds since 1970
    std::vector<StatsEntry> entries;
};

// Reads the statistics file `path`, copied into memory with pread() (the
// reader maps nothing, so that a file cut short under it cannot kill it),
// and checks what it read: 0, or -1 with `err` ("no such file", "not a
// statistics file", "version 2, not 1", "cut short: 300 bytes, the header
// says 640").
int stats_read(const std::string &path, StatsFile *file, std::string &err);

// Whether the process that made the file still runs: its pid is live and
// started at the recorded time. A file that records no start time (0, as a
// daemon writes where /proc is missing) is taken only when the start time
// of that pid cannot be read here either. When not, `why` says so ("pid 12
// has ended", "pid 12 is another process now").
bool stats_live(const StatsFile &file, std::string &why);

// The start time of process `pid` in clock ticks after boot (field 22 of
// /proc/PID/stat), 0 when it cannot be read.
uint64_t stats_process_start(int pid);
