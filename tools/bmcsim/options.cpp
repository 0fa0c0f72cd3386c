/*
 * Turns the command line into an Options record and, for the settings of the emulated BMC,
 * directly into the global state g_config and g_faults. options_parse() walks the arguments once
 * and hands each option that has a value to apply(), which picks the target by the option's name.
 * Options take effect in the order given, and those before a bad one have already been applied
 * when parsing stops.
 */
#include "tools/bmcsim/options.h"

#include "tools/bmcsim/control.h"
#include "tools/bmcsim/faults.h"
#include "tools/bmcsim/hex.h"
#include "tools/bmcsim/reverse.h"

#include "tools/cmdline/cmdline.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace
{

// The options. Each one that takes a value is applied by its name; those
// that are one setting of g_config carry the setting's key.
enum : int {
    OPT_HELP = 'h',
    // Starts above any character value, so the long options cannot collide with 'h' or with the
    // '?' and ':' that getopt_long returns for errors.
    OPT_VERSION = 256,
    OPT_NO_PRESENCE,
    OPT_VALUE, // every option with a value: told apart by its index
};

// A new option with a value needs a row here and a branch in apply(), or a name in setting_key();
// without the latter it is accepted by getopt and then refused as unknown.
const option long_options[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"no-presence", no_argument, nullptr, OPT_NO_PRESENCE},
    {"channels", required_argument, nullptr, OPT_VALUE},
    {"held", required_argument, nullptr, OPT_VALUE},
    {"generation", required_argument, nullptr, OPT_VALUE},
    {"firmware-version", required_argument, nullptr, OPT_VALUE},
    {"date", required_argument, nullptr, OPT_VALUE},
    {"ipv4", required_argument, nullptr, OPT_VALUE},
    {"ipv6", required_argument, nullptr, OPT_VALUE},
    {"ipv6-enabled", required_argument, nullptr, OPT_VALUE},
    {"ipv4-enabled", required_argument, nullptr, OPT_VALUE},
    {"ipv6-errcode", required_argument, nullptr, OPT_VALUE},
    {"nvram", required_argument, nullptr, OPT_VALUE},
    {"var", required_argument, nullptr, OPT_VALUE},
    {"fault", required_argument, nullptr, OPT_VALUE},
    {"ctl", required_argument, nullptr, OPT_VALUE},
    {"events", required_argument, nullptr, OPT_VALUE},
    {"agentx-master", required_argument, nullptr, OPT_VALUE},
    {"agentx-listen", required_argument, nullptr, OPT_VALUE},
    {"more", required_argument, nullptr, OPT_VALUE},
    {"seqno-offset", required_argument, nullptr, OPT_VALUE},
    {nullptr, 0, nullptr, 0},
};

// The g_config key of an option that sets one, or nullptr.
const char *setting_key(const std::string &name)
{
    // The one option whose name differs from its key in g_config.
    if (name == "firmware-version")
        return "version";
    const char *const same_name[] = {
        "generation", "date", "ipv4", "ipv6-enabled", "ipv4-enabled", "ipv6-errcode",
    };
    for (const char *s : same_name) {
        if (name == s)
            return s;
    }
    return nullptr;
}

std::vector<std::string> split_words(const std::string &s)
{
    // Splits at any run of whitespace and knows no quoting; a blank text gives no words.
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string word;
    while (in >> word)
        w.push_back(word);
    return w;
}

std::string parse_var(const std::string &text, Options &o)
{
    // Splits at the first '=', so "boot=0a1b" gives the name "boot" and the bytes 0x0a and 0x1b. A
    // name that contains '=' itself has to be written in escaped form.
    size_t eq = text.find('=');
    std::string name;
    std::vector<uint8_t> value;
    if (eq == std::string::npos || !name_unescape(text.substr(0, eq), name) || name.empty() ||
        !hex_decode(text.substr(eq + 1), value))
        return "--var takes NAME=HEX";
    // Collected here and stored later by serve(), once the NVRAM file has been loaded. The order
    // is kept, so for a repeated name the last value stands.
    o.vars.emplace_back(name, value);
    return "";
}

// Applies one option with its value; "" or the reason it was refused.
std::string apply(const std::string &name, const std::string &v, Options &o)
{
    // Tried first, so a name known to setting_key() never reaches the branches below.
    if (const char *key = setting_key(name))
        return config_set(g_config, key, {v});
    if (name == "ipv6") {
        std::string err = config_add_ipv6(g_config, v);
        // Order matters: "--ipv6 ADDR --ipv6-enabled 0" ends with the flag off, the other way
        // round with it on. A refused address leaves the flag alone.
        if (err.empty())
            g_config.ipv6_enabled = true;
        return err;
    }
    if (name == "channels")
        return parse_channel_list(v, o.channels) ? "" : "bad channel list: " + v;
    if (name == "held")
        return parse_channel_list(v, o.held) ? "" : "bad channel list: " + v;
    if (name == "nvram") {
        o.nvram_file = v;
        return "";
    }
    if (name == "var")
        return parse_var(v, o);
    if (name == "ctl") {
        o.ctl_path = v;
        return "";
    }
    if (name == "events") {
        o.events_path = v;
        return "";
    }
    if (name == "agentx-master") {
        o.agentx_master = v;
        return "";
    }
    if (name == "agentx-listen") {
        o.agentx_listen = v;
        return "";
    }
    if (name == "more" || name == "seqno-offset") {
        std::vector<std::string> w = split_words(v);
        // reverse_set() expects the request as words with its name in front, so --more "2 hello"
        // becomes "more", "2", "hello".
        w.insert(w.begin(), name);
        return reverse_set(w);
    }
    if (name == "fault") {
        Fault f;
        std::string err = fault_parse(split_words(v), f);
        // Each --fault adds to the list, and a text that does not parse adds nothing.
        if (err.empty())
            g_faults.push_back(f);
        return err;
    }
    return "unknown option --" + name;
}

} // namespace

void options_usage(FILE *out)
{
    // The defaults quoted in this text are typed by hand. A change to a default elsewhere has to
    // be repeated here.
    fputs("usage: bmcsim [OPTIONS]\n"
          "       bmcsim ctl [--ctl PATH] COMMAND...\n"
          "       bmcsim ctl [--ctl PATH] events [--events PATH] [--channel N] [--table|--json]\n"
          "options:\n"
          "  --channels LIST       channels offered (default 0-15)\n"
          "  --held LIST           channels held by other software from the start\n"
          "  --generation N        BMC generation in the status record (default 5)\n"
          "  --firmware-version 0xMMmm\n"
          "                        firmware version word (default 0x020A)\n"
          "  --date YYYY-MM-DD     firmware version date (default 2019-05-17)\n"
          "  --ipv4 A.B.C.D        IPv4 address (default 192.168.0.1)\n"
          "  --ipv6 ADDR[@STATE]   add an IPv6 address entry (state 0 = active);\n"
          "                        also turns ipv6-enabled on\n"
          "  --ipv6-enabled 0|1    IPv6 enabled flag (default 0)\n"
          "  --ipv4-enabled 0|1    IPv4 enabled flag (default 1)\n"
          "  --ipv6-errcode N      errcode of the IPv6 answer (default 0)\n"
          "  --nvram FILE          keep the NVRAM variables in FILE\n"
          "  --var NAME=HEX        set an NVRAM variable at start\n"
          "  --fault SPEC          set a fault: \"CHANNEL|all KIND [ARG] [once] [cmd N]\n"
          "                        [op OP]\" (as the control socket's fault request)\n"
          "  --ctl PATH            control socket (default /tmp/bmcsim/ctl)\n"
          "  --events PATH         event log (default /tmp/bmcsim/events.jsonl)\n"
          "  --no-presence         do not create the driver presence node\n"
          "  --agentx-master ADDR  AgentX master of the bridge: a Unix socket path\n"
          "                        or tcp:HOST:PORT\n"
          "  --agentx-listen PATH  AgentX master socket for the BMC's sub-agents\n"
          "  --more \"N [OP]\"       N further answers to NUV_HELLO OP (hello, bye,\n"
          "                        connect; default all)\n"
          "  --seqno-offset \"K [OP]\" answer NUV_HELLO OP with the request's seqno + K\n"
          "  -h, --help            print this text\n"
          "  --version             print the version\n",
          out);
}

OptionsResult options_parse(int argc, char **argv, Options &o, std::string &err)
{
    // Starts from fresh defaults, so nothing the caller had put in `o` survives. g_config and
    // g_faults are not reset.
    o = Options{};
    o.channels.fill(true);
    o.ctl_path = CONTROL_DEFAULT_PATH;
    o.events_path = EVENTS_DEFAULT_PATH;
    // Silences getopt's own messages, since errors are reported through cmdline_option_error() or
    // err.
    opterr = 0;
    optind = 1;
    int index = 0;
    int c;
    // The '+' stops at the first argument that is no option instead of reordering argv, and the
    // ':' makes a missing value come back as ':' rather than '?'.
    while ((c = getopt_long(argc, argv, "+:h", long_options, &index)) != -1) {
        switch (c) {
        case OPT_HELP:
            // Ends the parse at once: options after --help are not looked at, so an error among
            // them goes unreported.
            return OPTIONS_HELP;
        case OPT_VERSION:
            return OPTIONS_VERSION;
        case OPT_NO_PRESENCE:
            o.presence = false;
            break;
        case OPT_VALUE:
            // `index` tells the options apart, as they share one code. It is valid here because
            // OPT_VALUE is returned for long options alone, and getopt_long sets the index for
            // those.
            err = apply(long_options[index].name, optarg, o);
            if (!err.empty()) {
                err = std::string("--") + long_options[index].name + ": " + err;
                return OPTIONS_BAD;
            }
            break;
        default:
            cmdline_option_error("bmcsim", c, argv, long_options);
            // Left empty on purpose: the message is already out, and main() prints one of its own
            // just for a non-empty err.
            err.clear();
            return OPTIONS_BAD;
        }
    }
    // Catches words left over after the options, including those that follow "--". The emulator
    // takes no positional arguments.
    if (optind < argc) {
        err = std::string("unexpected argument ") + argv[optind];
        return OPTIONS_BAD;
    }
    return OPTIONS_RUN;
}
