// nuvctl, the operator's tool for nuvd and nuvrev. Its commands, each in a
// file of its own (the table `commands` below, from which --help is made):
//
//   status     the daemons' state, their flag files and settings
//              (status.cpp); status --check, the health check: one line and
//              a monitoring plugin's exit status (health_check.cpp)
//   stats      the daemons' counters, once or as a watch (stats_cmd.cpp)
//   debug      their debug switches on and off (debug_switch.cpp)
//   reverse    the reverse-mode setting, and nuvrev following it
//              (reverse.cpp)
//   nvram      a BMC NVRAM variable read or written (nvram_cmd.cpp)
//   supported  the supported-platform check (supported.cpp)
//   check      the configuration check: the host SNMP configuration as
//              nuvrev reads it, and what it would lose (config_check.cpp)
//   reset      nuvd's give-up state or the supported check's cache
//              cleared (reset.cpp)
//   trap       a notification sent as the host's management agent does,
//              and what nuvrev sent of it (trap.cpp)
//
// Exit status: 0 on success, 1 when the operation failed, 2 for a bad
// command line (status --check has a monitoring plugin's codes, trap 3
// for a notification still queued); a failure is one line on standard
// error.
#include "platform/clock.h"
#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/config_check.h"
#include "tools/nuvctl/debug_switch.h"
#include "tools/nuvctl/nuvctl.h"
#include "tools/nuvctl/nvram_cmd.h"
#include "tools/nuvctl/reset.h"
#include "tools/nuvctl/reverse.h"
#include "tools/nuvctl/stats_cmd.h"
#include "tools/nuvctl/status.h"
#include "tools/nuvctl/supported.h"
#include "tools/nuvctl/trap.h"
#include "utils/debug_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

// Every command: its name, its function, and its lines of the usage text,
// each "FORM\tWHAT IT DOES" (a line without a FORM goes on with the one
// above it). A new command adds one row here and files of its own.
struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *usage;
};

const Command commands[] = {
    {"status", status_main,
     "status [--json | --check [--window M]]\tthe daemons, their flag files and settings;\n"
     "\t--check: one line and a monitoring exit status"},
    {"stats", stats_main,
     "stats [--changed | --json | --prometheus]\tthe daemons' counters\n"
     "stats --watch S [--count N] [--all | --json]\tthe same every S seconds"},
    {"debug", debug_main,
     "debug on|off [TARGET]...\tdebug switches: general channel agentx\n"
     "\tlib[:MODULE] all (default all)"},
    {"reverse", reverse_main,
     "reverse [--wait S] on|off\tthe reverse-mode setting, and nuvrev following it"},
    {"nvram", nvram_main,
     "nvram get [--size N] NAME\tread a BMC NVRAM variable\n"
     "nvram set NAME HEX\twrite one"},
    {"supported", supported_main, "supported\tthe supported-platform check"},
    {"check", config_check_main,
     "check [--file PATH]\tthe host SNMP configuration as nuvrev reads it, with\n"
     "\twarnings about what it would lose"},
    {"reset", reset_main,
     "reset give-up|supported\tclear nuvd's give-up state, or the supported-check\n"
     "\tcache"},
    {"trap", trap_main,
     "trap [--socket P] [--uptime T] [--wait S] OID [NAME TYPE VALUE]...\t"
     "send a notification to nuvrev's agent socket\n"
     "\tand tell what nuvrev sent of it"},
};

// The command being run: "nuvctl status".
std::string command_name = "nuvctl";

// How long a watch sleeps between two looks.
constexpr long WATCH_STEP_NS = 50 * 1000 * 1000;

// Width of the FORM column of the usage text, its indent included.
constexpr int USAGE_FORM_WIDTH = 34;

// One "FORM\tWHAT IT DOES" line of a command's usage: the form indented,
// the words in their column (on a line of their own below a longer form).
void usage_line(const std::string &line)
{
    size_t tab = line.find('\t');
    std::string form = line.substr(0, tab);
    std::string what = tab == std::string::npos ? "" : line.substr(tab + 1);
    int width = 2 + static_cast<int>(form.size());
    printf("  %s", form.c_str());
    if (width >= USAGE_FORM_WIDTH) {
        putchar('\n');
        width = 0;
    }
    printf("%*s%s\n", USAGE_FORM_WIDTH - width, "", what.c_str());
}

void usage_print()
{
    fputs("usage: nuvctl [-h|--help] [-V|--version] COMMAND [ARGS]\n"
          "commands:\n",
          stdout);
    for (const Command &cmd : commands) {
        std::string lines = cmd.usage;
        for (size_t start = 0; start <= lines.size();) {
            size_t end = std::min(lines.find('\n', start), lines.size());
            usage_line(lines.substr(start, end - start));
            start = end + 1;
        }
    }
    fputs("\"nuvctl COMMAND --help\" tells more of each; a command's options may follow its\n"
          "operands. Exit status: 0 success, 1 failed, 2 bad command line (status --check\n"
          "and trap tell codes of their own).\n",
          stdout);
}

} // namespace

int nuvctl_fail(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    fprintf(stderr, "nuvctl: %s\n", text);
    return NUVCTL_FAILED;
}

int nuvctl_option_error(int c, char *const *argv, const option *longopts)
{
    return cmdline_option_error("nuvctl", c, argv, longopts, command_name.c_str());
}

int nuvctl_help_only(int &argc, char **&argv, std::vector<char *> &words, const char *usage)
{
    static const option help_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    cmdline_options_first(argc, argv, words, "+:h", help_options);
    int c = getopt_long(argc, argv, "+:h", help_options, nullptr);
    if (c == -1)
        return -1;
    if (c == 'h') {
        fputs(usage, stdout);
        return 0;
    }
    return nuvctl_option_error(c, argv, help_options);
}

bool nuvctl_watch(const std::function<bool()> &done, int seconds)
{
    long long deadline = clock_monotonic_us() + static_cast<long long>(seconds) * 1000000;
    for (;;) {
        if (done())
            return true;
        if (clock_monotonic_us() >= deadline)
            return done();
        timespec step{0, WATCH_STEP_NS};
        nanosleep(&step, nullptr);
    }
}

int main(int argc, char **argv)
{
    static const option main_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+:hV", main_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            usage_print();
            return 0;
        case 'V':
            cmdline_version("nuvctl");
            return 0;
        default:
            return cmdline_option_error("nuvctl", c, argv, main_options);
        }
    }
    if (optind >= argc)
        return cmdline_usage_error("nuvctl", "no command given (see nuvctl --help)");
    for (const Command &cmd : commands) {
        if (strcmp(argv[optind], cmd.name) != 0)
            continue;
        // The library's debug messages follow its switch, as in the daemons.
        debug_log_refresh();
        int first = optind;
        optind = 1;
        command_name = std::string("nuvctl ") + cmd.name;
        return cmd.run(argc - first, argv + first);
    }
    fprintf(stderr, "nuvctl: unknown command %s (see nuvctl --help)\n", argv[optind]);
    return CMDLINE_BAD;
}
