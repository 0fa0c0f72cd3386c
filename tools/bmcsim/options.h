// The emulator's command line. Settings of the BMC go straight into
// g_config and faults into g_faults; the rest is returned here.
#pragma once

#include "tools/bmcsim/config.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

constexpr const char *EVENTS_DEFAULT_PATH = "/tmp/bmcsim/events.jsonl";
constexpr const char *PRESENCE_PATH = "/vmfs/devices/vrkzo-d0ccb0";

struct Options {
    std::array<bool, BMC_CHANNELS> channels{};
    std::array<bool, BMC_CHANNELS> held{};
    std::string nvram_file;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> vars;
    std::string ctl_path;
    std::string events_path;
    std::string agentx_master; // the bridge's AgentX master, "" for none
    std::string agentx_listen; // the notification source's socket, "" for none
    bool presence = true;
};

// What the command line asks for.
enum OptionsResult {
    OPTIONS_RUN,     // serve with the options given
    OPTIONS_HELP,    // -h/--help
    OPTIONS_VERSION, // --version
    OPTIONS_BAD,     // a bad command line: `err` says why (empty when a
                     // message naming the option has been printed)
};

// Parses argv[1..argc-1] with getopt_long().
OptionsResult options_parse(int argc, char **argv, Options &o, std::string &err);
void options_usage(FILE *out);
