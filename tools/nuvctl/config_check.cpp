#include "tools/nuvctl/config_check.h"

#include "proxy/snmp_config.h"
#include "proxy/trap_address.h"
#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/nuvctl.h"
#include "tools/nuvctl/text_escape.h"
#include "tools/nuvctl/xml_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const char CONFIG_CHECK_USAGE[] =
    "usage: nuvctl check [--file PATH]\n"
    "Reads the host's SNMP configuration (default /etc/vmware/snmp.xml) as nuvrev\n"
    "reads it at its start, prints what nuvrev would use and warns about what it\n"
    "would drop or keep without a word. Exit status 0 when nothing is lost, 1\n"
    "otherwise (also for a file that is empty, cannot be read or is no XML).\n";

// A text of the file, in brackets, with what a terminal would obey escaped.
std::string quoted(const std::string &text)
{
    return "[" + text_escape(text) + "]";
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

bool blank_only(const std::string &text)
{
    for (char c : text) {
        if (!blank(c) && c != '\r' && c != '\n')
            return false;
    }
    return true;
}

bool blank_at_an_end(const std::string &text)
{
    return !text.empty() && (blank(text.front()) || blank(text.back()));
}

// The value of an <enable> tag note: the text after its '>', blanks cut.
std::string enable_value(const std::string &tag)
{
    size_t gt = tag.find('>');
    if (gt == std::string::npos)
        return "";
    std::string v = tag.substr(gt + 1);
    size_t first = 0;
    while (first < v.size() && blank(v[first]))
        first++;
    size_t last = v.size();
    while (last > first && blank(v[last - 1]))
        last--;
    return v.substr(first, last - first);
}

// A port text that traps do not go to (they go to TRAP_PORT): any but
// empty or TRAP_PORT in decimal.
bool port_unused(const std::string &port)
{
    if (port.empty())
        return false;
    unsigned long long v = 0;
    return !cmdline_number(port.c_str(), 65535, v) || v != TRAP_PORT;
}

// The warning of one note, or "" when nothing is lost by it. `enabled`:
// the reader's result.
std::string note_warning(const SnmpConfigNote &n, bool enabled)
{
    std::string at = "line " + std::to_string(n.line) + ": ";
    switch (n.kind) {
    case SNMP_NOTE_ENABLE_OTHERWISE:
        if (enabled || enable_value(n.text) == "false")
            return "";
        return at + quoted(n.text) + " does not enable: only \"<enable>true\" does";
    case SNMP_NOTE_TARGETS_OPEN:
        return at + quoted(n.text) +
               " has no \"</targets>\" on its line: not read (a targets element is read only "
               "on one line)";
    case SNMP_NOTE_TARGETS_MORE:
        return at + quoted(n.text) + ": a second targets element on one line is not read";
    case SNMP_NOTE_TARGETS_TOO_LONG:
        return at + "a targets text of " + std::to_string(n.text.size()) +
               " characters is not read (at most " + std::to_string(TARGETS_TEXT_MAX) + ")";
    case SNMP_NOTE_NO_AT:
        if (blank_only(n.text))
            return "";
        return at + quoted(n.text) + " has no '@': not read";
    case SNMP_NOTE_NO_COMMUNITY:
        return at + "entry " + quoted(n.text) + " skipped: no blank and community after its '@'";
    case SNMP_NOTE_ADDRESS_TOO_LONG:
        return at + "entry " + quoted(n.text) + " skipped: its address is longer than " +
               std::to_string(TRAP_ADDRESS_MAX) + " characters";
    case SNMP_NOTE_COMMUNITY_TOO_LONG:
        return at + "entry " + quoted(n.text) + " skipped: its community is longer than " +
               std::to_string(TRAP_COMMUNITY_MAX) + " characters";
    case SNMP_NOTE_PAST_LIMIT:
        return at + quoted(n.text) + " dropped: only the first " + std::to_string(TRAP_DEST_MAX) +
               " entries become trap destinations (the rest of a line with a dropped entry is "
               "not read)";
    case SNMP_NOTE_PORT:
        if (!port_unused(n.text))
            return "";
        return at + "port " + quoted(n.text) + " is not used: traps go to port " +
               std::to_string(TRAP_PORT);
    }
    return at + "note " + std::to_string(n.kind) + ": " + quoted(n.text);
}

// The warning of trap destination `i` (from 0), or "" when traps reach it.
std::string destination_warning(size_t i)
{
    const std::string &address = trap_dest_addresses[i];
    const std::string &community = trap_dest_communities[i];
    std::string at = "trap destination " + std::to_string(i + 1) + ": ";
    if (address.find(';') != std::string::npos)
        return at + "address " + quoted(address) +
               " holds a ';': an entry without '@' before it swallowed the next";
    if (blank_at_an_end(address))
        return at + "address " + quoted(address) +
               " begins or ends with a blank (one written after a ';' is part of the address)";
    sockaddr_storage sa{};
    socklen_t len = 0;
    const char *why = nullptr;
    if (!trap_address_resolve(address, &sa, &len, &why) && strcmp(why, TRAP_ADDRESS_UNKNOWN) == 0)
        return at + "address " + quoted(address) +
               " is no IPv4 or IPv6 address and no host name that resolves: no trap goes there";
    if (why != nullptr)
        return at + "address " + quoted(address) + ": " + why + ": no trap goes there";
    if (blank_at_an_end(community))
        return at + "its community begins or ends with a blank, which is sent with it";
    return "";
}

// The text of the configuration at `path` into `text`; "" or what keeps
// it from being read as the configuration ("cannot be read (WHY)",
// "empty"). O_NONBLOCK: a FIFO at the path does not hold the open up.
std::string config_text(const char *path, std::string &text)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot be read (") + strerror(errno) + ")";
    std::string why;
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "cannot be read (not a regular file)";
    char buf[4096];
    while (why.empty()) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            why = std::string("cannot be read (") + strerror(errno) + ")";
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (why.empty() && blank_only(text))
        why = text.empty() ? "empty" : "empty but for blanks";
    return why;
}

} // namespace

int config_check_read(const char *path, std::vector<SnmpConfigNote> &notes)
{
    trap_dest_addresses.clear();
    trap_dest_communities.clear();
    snmp_config_notes = &notes;
    int enabled = snmp_config_load(path);
    snmp_config_notes = nullptr;
    return enabled;
}

int config_check_main(int argc, char **argv)
{
    static const option check_options[] = {
        {"file", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string path = SNMP_CONFIG_FILE;
    std::vector<char *> words;
    cmdline_options_first(argc, argv, words, "+:h", check_options);
    int c;
    while ((c = getopt_long(argc, argv, "+:h", check_options, nullptr)) != -1) {
        switch (c) {
        case 'f':
            path = optarg;
            break;
        case 'h':
            fputs(CONFIG_CHECK_USAGE, stdout);
            return 0;
        default:
            return nuvctl_option_error(c, argv, check_options);
        }
    }
    if (optind < argc)
        return cmdline_usage_error("nuvctl", "check takes no operands");
    std::string text;
    std::string why = config_text(path.c_str(), text);
    if (!why.empty()) {
        printf("%s: %s: nuvrev counts the host's SNMP as disabled and idles\n",
               text_escape(path).c_str(), why.c_str());
        return NUVCTL_FAILED;
    }

    std::vector<SnmpConfigNote> notes;
    bool enabled = config_check_read(path.c_str(), notes) != 0;

    std::vector<std::string> warnings;
    std::string fault;
    if (!xml_well_formed(text, fault))
        warnings.push_back("no well-formed XML (" + fault +
                           "): the host's SNMP service may not read it as nuvrev does");
    for (const SnmpConfigNote &n : notes) {
        std::string w = note_warning(n, enabled);
        if (!w.empty())
            warnings.push_back(w);
    }
    if (!enabled) {
        printf("%s: host SNMP disabled (no line holds \"<enable>true\"): nuvrev idles\n",
               text_escape(path).c_str());
    } else {
        printf("%s: host SNMP enabled\n", text_escape(path).c_str());
        for (size_t i = 0; i < trap_dest_addresses.size(); i++) {
            size_t n = trap_dest_communities[i].size();
            printf("trap destination %zu  %s port %u, community of %zu character%s\n", i + 1,
                   quoted(trap_dest_addresses[i]).c_str(), TRAP_PORT, n, n == 1 ? "" : "s");
            std::string w = destination_warning(i);
            if (!w.empty())
                warnings.push_back(w);
        }
        if (trap_dest_addresses.empty())
            warnings.push_back("no trap destinations: nuvrev re-sends no trap");
    }
    for (const std::string &w : warnings)
        printf("warning: %s\n", w.c_str());
    if (warnings.empty()) {
        printf(enabled ? "nothing is lost\n"
                       : "no trap is sent: nuvrev re-sends traps only while the host's SNMP agent "
                         "is enabled\n");
        return 0;
    }
    printf("%zu warning%s: what %s lost\n", warnings.size(), warnings.size() == 1 ? "" : "s",
           warnings.size() == 1 ? "it names is" : "they name is");
    return NUVCTL_FAILED;
}
