// soak: both daemons against the BMC emulator for N minutes, faults drawn
// from a seed, and an account of everything emitted. It runs only inside
// the sandbox runner (scripts/soak.sh starts it there): the daemons carry
// out shutdown orders, which only the sandbox's stand-ins make harmless.
//
//   soak [--minutes N] [--seed S] [--plant-loss] [--dir DIR] [--rate X] [--verbose]
//
// Exit status 0 when everything is accounted for, 1 on any finding (an
// unexplained loss, a thing that came out that must not, a process that
// grew or got stuck), 2 for a bad command line or outside the sandbox.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/soak/soak.h"
#include "tests/soak/soak_accounts.h"
#include "tests/soak/soak_agents.h"
#include "tests/soak/soak_bmc_log.h"
#include "tests/soak/soak_events.h"
#include "tests/soak/soak_peers.h"
#include "tests/soak/soak_report.h"
#include "tests/soak/soak_resources.h"
#include "tests/soak/soak_schedule.h"
#include "tests/soak/soak_sink.h"
#include "tests/soak/soak_stats.h"
#include "tests/soak/soak_syslog.h"
#include "tests/support/channel_packets.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox_log.h"
#include "tests/system/faults_support.h"
#include "tools/cmdline/cmdline.h"

namespace
{

const char USAGE[] =
    "usage: soak [--minutes N] [--seed S] [--plant-loss] [--dir DIR] [--rate X] [--verbose]\n"
    "Runs nuvd and nuvrev (their fast builds) against bmcsim for N minutes (default 1) with\n"
    "faults drawn from seed S (printed; default: a fresh one), then accounts for every\n"
    "notification, log line, shutdown order and AgentX request, and prints a table.\n"
    "--plant-loss: one notification is swallowed at its destinations (the run must then fail).\n"
    "--dir: the work directory for the peers' files and logs (default /tmp/soak).\n"
    "--rate: scales how often events come (default 1, 0.5 in a sanitizer build).\n"
    "Runs only inside the sandbox runner. Exit 0: all accounted for; 1: findings.\n";

constexpr double LOOP_MS = 2;
constexpr double LOGS_EVERY_S = 0.05;
constexpr double SAMPLE_EVERY_S = 1;
// The end of the run: how long the agents may take to finish, the
// notifications still on their way to arrive, a probe to come back.
constexpr double FINISH_WAIT_S = 60;
constexpr double DRAIN_WAIT_S = 60;
constexpr double DRAIN_QUIET_S = 1;
constexpr double CHECK_EVERY_S = 0.1;

double run_start = 0;
double last_logs = 0;
double last_sample = 0;
double last_progress = 0;

// Inside the sandbox runner, whose reboot and poweroff only record their
// calls: the daemons carry out the BMC's shutdown orders.
bool inside_sandbox()
{
    struct stat st {
    };
    if (stat("/sandbox/calls", &st) != 0)
        return false;
    for (const char *cmd :
         {"/usr/sbin/reboot", "/usr/sbin/poweroff", "/sbin/reboot", "/sbin/poweroff"}) {
        std::string text = faults_read(cmd);
        if (!text.empty() && text.find("nuv-sandbox stand-in") == std::string::npos)
            return false;
    }
    return true;
}

uint64_t fresh_seed()
{
    uint64_t s = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &s, sizeof(s)) != static_cast<ssize_t>(sizeof(s)))
            s = 0;
        close(fd);
    }
    if (s == 0)
        s = static_cast<uint64_t>(soak_now() * 1e6);
    return s % 1000000000000ULL;
}

int parse_options(int argc, char **argv)
{
    static const option opts[] = {
        {"minutes", required_argument, nullptr, 'm'},
        {"seed", required_argument, nullptr, 's'},
        {"plant-loss", no_argument, nullptr, 'p'},
        {"dir", required_argument, nullptr, 'd'},
        {"rate", required_argument, nullptr, 'r'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    g_opt.dir = "/tmp/soak";
    g_opt.sanitized = FAULTS_SANITIZED;
    g_opt.rate_scale = g_opt.sanitized ? 0.5 : 1;
    bool seeded = false;
    int c;
    while ((c = getopt_long(argc, argv, "+:h", opts, nullptr)) != -1) {
        char *end = nullptr;
        switch (c) {
        case 'm':
            g_opt.minutes = strtod(optarg, &end);
            if (*end != '\0' || !(g_opt.minutes > 0) || g_opt.minutes > 24 * 60)
                return cmdline_usage_error("soak", "--minutes takes a number of minutes above 0");
            break;
        case 's': {
            unsigned long long v = 0;
            if (!cmdline_number(optarg, 999999999999ULL, v))
                return cmdline_usage_error("soak", "--seed takes 0..999999999999");
            g_opt.seed = v;
            seeded = true;
            break;
        }
        case 'p':
            g_opt.plant_loss = true;
            break;
        case 'd':
            g_opt.dir = optarg;
            break;
        case 'r':
            g_opt.rate_scale = strtod(optarg, &end);
            if (*end != '\0' || !(g_opt.rate_scale > 0) || g_opt.rate_scale > 20)
                return cmdline_usage_error("soak", "--rate takes a scale above 0, at most 20");
            break;
        case 'v':
            g_opt.verbose = true;
            break;
        case 'h':
            fputs(USAGE, stdout);
            exit(0);
        case 'V':
            cmdline_version("soak");
            exit(0);
        default:
            return cmdline_option_error("soak", c, argv, opts);
        }
    }
    if (optind != argc)
        return cmdline_usage_error("soak", "no operands (see soak --help)");
    if (!seeded)
        g_opt.seed = fresh_seed();
    return 0;
}

// One turn of the loop: the destinations, the agents, the processes, and
// now and then the logs and the samples.
void turn(int wait_ms)
{
    pollfd p{sink_fd(), POLLIN, 0};
    poll(&p, 1, wait_ms);
    sink_drain();
    agents_tick();
    events_followups();
    peers_supervise();
    double now = soak_mono();
    if (now - last_logs >= LOGS_EVERY_S) {
        last_logs = now;
        syslog_facts_read();
        bmc_log_read();
    }
    if (now - last_sample >= SAMPLE_EVERY_S) {
        last_sample = now;
        resources_sample(run_start, g_opt.minutes * 60);
    }
}

void read_everything()
{
    syslog_sync();
    sink_drain();
    syslog_facts_read();
    bmc_log_read();
}

// Turns the loop until `done` holds or `seconds` have passed.
template <typename Pred> bool run_until(Pred done, double seconds)
{
    double deadline = soak_mono() + seconds;
    while (!done()) {
        if (soak_mono() >= deadline)
            return false;
        turn(static_cast<int>(LOOP_MS));
    }
    return true;
}

bool nuvrev_connected()
{
    const DaemonInstance *d = peers_nuvrev();
    return d != nullptr && !d->idle && d->listener > 0 && !events_view().connected.empty();
}

// True every CHECK_EVERY_S: the end's waits look at the logs that often.
bool check_due(double &last)
{
    if (soak_mono() - last < CHECK_EVERY_S)
        return false;
    last = soak_mono();
    read_everything();
    return true;
}

// Waits until nothing emitted is still on its way, and that has held for a
// while (what is on its way shows in the logs a little later).
bool drain()
{
    double quiet_since = soak_mono();
    double last = 0;
    return run_until(
        [&] {
            if (!check_due(last))
                return false;
            if (accounts_in_flight() > 0 || agents_busy() > 0)
                quiet_since = soak_mono();
            return soak_mono() - quiet_since >= DRAIN_QUIET_S;
        },
        DRAIN_WAIT_S);
}

// The probes at the end: one notification from each side and one sub-agent
// session must come through: no daemon process is stuck.
void probes()
{
    Rng r = rng_seeded(g_opt.seed ^ 0x5eed);
    uint32_t first = static_cast<uint32_t>(g_items.size()) + 1;
    uint32_t bmc = soak_item_new(ITEM_BMC_NOTIFY, VIA_CTL);
    Bytes pdu = soak_notify_pdu(bmc, r, 0, 0, bmc);
    Item &it = soak_item(bmc);
    it.emitted = true;
    std::vector<std::string> reply = bmcsim_ctl(g_bmc, "notify all " + to_hex(pdu));
    it.note = reply.empty() ? "" : reply.front();
    agents_rev_start(r, 1, false);
    size_t sessions = g_fwd_sessions.size();
    agents_fwd_start(r, 1);
    double last = 0;
    bool through = run_until(
        [&] {
            if (!check_due(last))
                return false;
            bool fwd_done = g_fwd_sessions.size() > sessions && g_fwd_sessions[sessions].ended != 0;
            return accounts_in_flight(first) == 0 && agents_busy() == 0 && fwd_done;
        },
        DRAIN_WAIT_S);
    if (!through)
        soak_finding("the probes at the end did not come through within " +
                     std::to_string(static_cast<int>(DRAIN_WAIT_S)) + " s");
}

// Aborts whatever shutdown is pending on every daemon session, then waits
// for every timer to end (one whose starter has ended comes due).
void end_shutdowns()
{
    ChannelView v = events_view();
    std::vector<int> channels = v.connected;
    channels.insert(channels.end(), v.greeted.begin(), v.greeted.end());
    for (int n : channels) {
        uint32_t id = soak_item_new(ITEM_ORDER, VIA_ORDER);
        Item &it = soak_item(id);
        it.channel = n;
        it.action = 2;
        it.emitted =
            bmcsim_ctl_ok(g_bmc, "shutdown " + std::to_string(n) + " 2 0 " + soak_id_text(id));
    }
    bool ended = run_until(
        [] {
            return peers_program_processes(NUVD_COMM).empty() &&
                   peers_program_processes(NUVREV_COMM).empty();
        },
        DRAIN_WAIT_S);
    if (!ended)
        soak_finding("shutdown timers still ran " + std::to_string(static_cast<int>(DRAIN_WAIT_S)) +
                     " s after the last abort");
}

void progress(size_t done, size_t all)
{
    double now = soak_mono();
    if (now - last_progress < 60)
        return;
    last_progress = now;
    soak_say("%.0f s: %zu of %zu events, %zu things emitted, %zu findings so far", now - run_start,
             done, all, g_items.size(), g_findings.size());
}

} // namespace

int main(int argc, char **argv)
{
    int bad = parse_options(argc, argv);
    if (bad != 0)
        return bad;
    if (!inside_sandbox()) {
        fprintf(stderr, "soak: runs only inside the sandbox runner (scripts/soak.sh)\n");
        return CMDLINE_BAD;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    soak_say("seed %llu, %.2f minutes, rate scale %.2f%s (again: scripts/soak.sh --minutes %g "
             "--seed %llu)",
             static_cast<unsigned long long>(g_opt.seed), g_opt.minutes, g_opt.rate_scale,
             g_opt.plant_loss ? ", a loss planted" : "", g_opt.minutes,
             static_cast<unsigned long long>(g_opt.seed));
    if (!peers_start()) {
        peers_stop_rest();
        return 1;
    }
    double length = g_opt.minutes * 60;
    std::vector<SoakEvent> schedule = schedule_make(g_opt.seed, length, g_opt.rate_scale);
    soak_say("%zu events scheduled; the daemons are up", schedule.size());
    run_start = soak_mono();
    last_progress = run_start;
    size_t next = 0;
    while (soak_mono() - run_start < length) {
        double at = soak_mono() - run_start;
        g_planted_armed = at >= length / 2;
        while (next < schedule.size() && schedule[next].at <= at)
            events_run(schedule[next++]);
        turn(static_cast<int>(LOOP_MS));
        progress(next, schedule.size());
    }
    // The end: every fault undone, the agents done, nuvrev running, what
    // is on its way arrived, probes through, pending shutdowns ended.
    soak_say("schedule done; finishing");
    events_followups_due_now();
    run_until([] { return events_pending() == 0; }, FINISH_WAIT_S);
    events_quiet_bmc();
    agents_finish();
    if (!run_until([] { return agents_busy() == 0; }, FINISH_WAIT_S))
        soak_finding("agents still busy " + std::to_string(static_cast<int>(FINISH_WAIT_S)) +
                     " s after the schedule's end");
    if (!run_until(nuvrev_connected, FINISH_WAIT_S))
        soak_finding("nuvrev's trap session did not connect again at the end");
    if (!drain())
        soak_finding("notifications still on their way " +
                     std::to_string(static_cast<int>(DRAIN_WAIT_S)) + " s after the end");
    probes();
    end_shutdowns();
    drain();
    read_everything();
    g_final_stop = soak_now();
    peers_stop_daemons();
    stats_snapshot();
    read_everything();
    sink_read_drops();
    peers_stop_rest();
    read_everything();
    resources_judge();
    accounts_settle();
    stats_judge();
    report_print(soak_mono() - run_start);
    return g_findings.empty() ? 0 : 1;
}
