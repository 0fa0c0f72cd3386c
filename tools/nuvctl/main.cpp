// nuvctl, the operator's tool for nuvd and nuvrev: shows their state, turns
// their debug switches on and off, switches the reverse mode, reads and
// writes BMC NVRAM variables, runs the supported-platform check and sends a
// notification as the host's management agent does.
//
// Exit status: 0 on success, 1 when the operation failed, 2 for a bad
// command line; a failure is one line on standard error.
#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/debug_switch.h"
#include "tools/nuvctl/nuvctl.h"
#include "tools/nuvctl/nvram_cmd.h"
#include "tools/nuvctl/reverse.h"
#include "tools/nuvctl/stats_cmd.h"
#include "tools/nuvctl/status.h"
#include "tools/nuvctl/trap.h"
#include "utils/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

const char USAGE[] =
    "usage: nuvctl [-h|--help] [--version] COMMAND [ARGS]\n"
    "commands:\n"
    "  status [--json | --check [--window M]]\n"
    "                                  the daemons, their flag files and settings;\n"
    "                                  --check: one line and a monitoring exit status\n"
    "  stats [--json | --prometheus] [--watch S [--count N]]\n"
    "                                  the daemons' counters\n"
    "  debug on|off [TARGET]...        debug switches: general channel agentx\n"
    "                                  lib[:MODULE] all (default all)\n"
    "  reverse [--wait S] on|off       the reverse-mode setting, and nuvrev following it\n"
    "  nvram get [--size N] NAME       read a BMC NVRAM variable\n"
    "  nvram set NAME HEX              write one\n"
    "  supported                       the supported-platform check\n"
    "  trap [--socket P] [--uptime T] OID [NAME TYPE VALUE]...\n"
    "                                  send a notification to nuvrev's agent socket\n"
    "\"nuvctl COMMAND --help\" tells more of each. Exit status: 0 success, 1 failed,\n"
    "2 bad command line.\n";

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
};

const Command commands[] = {
    {"status", status_main},       {"stats", stats_main}, {"debug", debug_main},
    {"reverse", reverse_main},     {"nvram", nvram_main}, {"trap", trap_main},
    {"supported", supported_main},
};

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

int main(int argc, char **argv)
{
    static const option main_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+:h", main_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            fputs(USAGE, stdout);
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
        return cmd.run(argc - first, argv + first);
    }
    fprintf(stderr, "nuvctl: unknown command %s (see nuvctl --help)\n", argv[optind]);
    return CMDLINE_BAD;
}
