// The soak: both daemons against the BMC emulator in the sandbox, faults
// drawn from a seed, and an account of every notification, AgentX request,
// log line and shutdown order. What the parts share: the options, the
// ledger of what was emitted, the findings, the clocks and the file tails.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// The run's settings, from the command line.
struct SoakOptions {
    double minutes = 1;
    uint64_t seed = 0;
    bool plant_loss = false; // the trap destination swallows one datagram
    std::string dir;         // work directory (files of the peers, logs)
    std::string build;       // the build tree (the programs)
    double rate_scale = 1;   // events per second of the schedule, scaled
    bool sanitized = false;  // the daemons were built with the address checks
    bool verbose = false;    // print the schedule's events as they run
};

extern SoakOptions g_opt;

// What a notification, a log line or a shutdown order is.
enum ItemKind {
    ITEM_BMC_NOTIFY,   // raised in the BMC, re-sent by nuvrev's trap session
    ITEM_AGENT_NOTIFY, // written by an agent on nuvrev's agent socket
    ITEM_LOG_LINE,     // a BMC event-log line (TLNK_OVL_LOG) for a daemon
    ITEM_ORDER,        // a BMC shutdown order (TLNK_SHUTDOWN) for a daemon
};

// How it was emitted.
enum ItemVia {
    VIA_CTL,          // the emulator's notify request
    VIA_BMC_SUBAGENT, // a Notify-PDU of the soak's own BMC sub-agent
    VIA_AGENTXTRAP,   // net-snmp's agentxtrap on the BMC's master socket
    VIA_COPY,         // a packet of an earlier notification sent again (a duplicate)
    VIA_SPOILT,       // a spoilt notification packet, which the daemon must refuse
    VIA_AGENT,        // an agent connection on nuvrev's agent socket
    VIA_LOG,          // the emulator's log request
    VIA_ORDER,        // the emulator's shutdown request
    VIA_COUNT
};

// One emitted thing. Its id is its index + 1 and travels inside it as the
// text "soak:NNNNNNN" (an OCTET STRING binding, the log text, the reason).
struct Item {
    ItemKind kind = ITEM_BMC_NOTIFY;
    ItemVia via = VIA_CTL;
    double at = 0;        // realtime when emitted
    bool emitted = false; // it went out whole (to the BMC, the socket)
    bool cut = false;     // only a part went out: it must not come out
    int conn = -1;        // the agent connection (agent notifications)
    int seq = -1;         // its place on that connection
    int channel = -1;     // the channel a request named (-1: all)
    uint32_t of = 0;      // a copy: the id it copies
    std::string note;     // what the emitter learnt (a refusal, the channels)
    uint32_t action = 0;  // orders
    int delay = 0;
};

extern std::vector<Item> g_items;

// The id text of item `id`.
std::string soak_id_text(uint32_t id);
// A new item; returns its id.
uint32_t soak_item_new(ItemKind kind, ItemVia via);
Item &soak_item(uint32_t id);
// Every id carried in `bytes` ("soak:" and 7 digits).
std::vector<uint32_t> soak_ids_in(const std::string &bytes);

// Something the run shows that no rule allows: the run exits 1.
void soak_finding(const std::string &what);
extern std::vector<std::string> g_findings;

// Seconds: realtime (comparable with the emulator's event times) and
// monotonic.
double soak_now();
double soak_mono();

// Prints one line of the run's progress.
void soak_say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A file read as it grows, line by line.
struct FileTail {
    std::string path;
    int fd = -1;
    std::string partial;
};
// The whole lines added since the last call.
std::vector<std::string> tail_lines(FileTail &t);
