#include "proxy/snmp_config.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "proxy/proxy_log.h"

int host_snmp_enabled = 0;
std::vector<std::string> trap_dest_addresses;
std::vector<std::string> trap_dest_communities;
char host_ipaddress[HOST_IPADDRESS_SIZE];
std::vector<SnmpConfigNote> *snmp_config_notes = nullptr;

namespace
{

// The line being read, for the notes.
size_t snmp_config_line = 0;

// Appends a note when a list is asked for; true then (the caller logs
// nothing of its own).
bool snmp_note(SnmpConfigNoteKind kind, const char *text, size_t len)
{
    if (snmp_config_notes == nullptr)
        return false;
    snmp_config_notes->push_back({kind, snmp_config_line, std::string(text, len)});
    return true;
}

// Notes an <enable> tag of a line that does not enable: the tag, in any
// case and with anything before its '>', and its value up to the next '<'.
void snmp_note_enable(const char *line)
{
    const char *tag = strcasestr(line, "<enable");
    if (tag == nullptr || snmp_config_notes == nullptr)
        return;
    char after = tag[strlen("<enable")];
    if (after != '>' && after != ' ' && after != '\t')
        return;
    size_t len = strcspn(tag + 1, "<\r\n") + 1;
    snmp_note(SNMP_NOTE_ENABLE_OTHERWISE, tag, len);
}

// Counts a line read: the next piece is on a new line once this one ends.
void snmp_line_read(const char *line)
{
    if (strchr(line, '\n') != nullptr)
        snmp_config_line++;
}

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
struct PipeCloser {
    void operator()(FILE *f) const { pclose(f); }
};

// Opens the configuration for reading only when it is a regular file: a
// FIFO at the path would block the open until somebody writes to it, and a
// directory or a device holds no configuration. Null otherwise.
FILE *snmp_config_open(const char *path)
{
    // O_NONBLOCK lets the open of a FIFO return at once; fstat() then tells
    // what was opened.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        proxy_debug("snmpEnabled(): %s is not a regular file. Not read.\n", path);
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "r");
    if (f == nullptr)
        close(fd);
    return f;
}

// True when any line of the file holds the enable text.
bool snmp_config_enabled(FILE *f)
{
    char line[SNMP_CONFIG_LINE_SIZE];
    bool enabled = false;
    snmp_config_line = 1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strstr(line, "<enable>true") != nullptr)
            enabled = true;
        else
            snmp_note_enable(line);
        snmp_line_read(line);
    }
    return enabled;
}

// Appends one destination; false when the lists are full. `rest_len`: the
// length of the targets text from `address` on.
bool snmp_target_add(const char *address, size_t address_len, const char *community,
                     size_t community_len, size_t rest_len, size_t *entries)
{
    // A destination that cannot be kept is named, so that the operator
    // learns why it never gets a trap.
    if (address_len > TRAP_ADDRESS_MAX) {
        if (!snmp_note(SNMP_NOTE_ADDRESS_TOO_LONG, address, address_len))
            proxy_log(
                LOG_ERR,
                "snmpEnabled(): trap destination [%.*s] skipped: its address is longer than %zu "
                "characters.\n",
                static_cast<int>(address_len), address, TRAP_ADDRESS_MAX);
        return true;
    }
    if (community_len > TRAP_COMMUNITY_MAX) {
        if (!snmp_note(SNMP_NOTE_COMMUNITY_TOO_LONG, address, address_len))
            proxy_log(
                LOG_ERR,
                "snmpEnabled(): trap destination [%.*s] skipped: its community is longer than "
                "%zu characters.\n",
                static_cast<int>(address_len), address, TRAP_COMMUNITY_MAX);
        return true;
    }
    *entries += 1;
    if (*entries > TRAP_DEST_MAX) {
        snmp_note(SNMP_NOTE_PAST_LIMIT, address, rest_len);
        return false;
    }
    trap_dest_addresses.emplace_back(address, address_len);
    trap_dest_communities.emplace_back(community, community_len);
    return true;
}

// Takes the entries of one targets text: "address@port community" entries
// separated by ';'.
void snmp_targets_from_text(const char *text, size_t len, size_t *entries)
{
    const char *end = text + len;
    const char *pos = text;
    while (pos < end) {
        const char *at = static_cast<const char *>(memchr(pos, '@', end - pos));
        if (at == nullptr) {
            snmp_note(SNMP_NOTE_NO_AT, pos, end - pos);
            return;
        }
        const char *entry_end = static_cast<const char *>(memchr(at, ';', end - at));
        if (entry_end == nullptr)
            entry_end = end;
        const char *space = static_cast<const char *>(memchr(at, ' ', entry_end - at));
        if (space == nullptr) {
            if (!snmp_note(SNMP_NOTE_NO_COMMUNITY, pos, entry_end - pos))
                proxy_log(LOG_ERR,
                          "snmpEnabled(): trap destination [%.*s] skipped: no community.\n",
                          static_cast<int>(at - pos), pos);
        } else {
            const char *community = space + 1;
            size_t kept = trap_dest_addresses.size();
            if (!snmp_target_add(pos, at - pos, community, entry_end - community, end - pos,
                                 entries))
                return;
            if (trap_dest_addresses.size() > kept)
                snmp_note(SNMP_NOTE_PORT, at + 1, space - at - 1);
        }
        if (entry_end == end)
            return;
        pos = entry_end + 1;
    }
}

} // namespace

void snmp_targets_from_line(const char *line, size_t *entries)
{
    const char *open = strstr(line, "<targets>");
    if (open == nullptr)
        return;
    const char *text = open + strlen("<targets>");
    const char *close = strstr(text, "</targets>");
    if (close == nullptr) {
        snmp_note(SNMP_NOTE_TARGETS_OPEN, open, strcspn(open, "\r\n"));
        return;
    }
    const char *again = strstr(close, "<targets>");
    if (again != nullptr)
        snmp_note(SNMP_NOTE_TARGETS_MORE, again, strcspn(again, "\r\n"));
    size_t len = close - text;
    if (len > TARGETS_TEXT_MAX) {
        if (!snmp_note(SNMP_NOTE_TARGETS_TOO_LONG, text, len))
            proxy_debug("snmpEnabled(): targets text of %zu characters skipped.\n", len);
        return;
    }
    snmp_targets_from_text(text, len, entries);
}

int snmp_config_read(FILE *f)
{
    int result = 0;
    if (f != nullptr && snmp_config_enabled(f)) {
        result = 1;
        rewind(f);
        size_t entries = 0;
        char line[SNMP_CONFIG_LINE_SIZE];
        snmp_config_line = 1;
        while (fgets(line, sizeof(line), f) != nullptr) {
            snmp_targets_from_line(line, &entries);
            snmp_line_read(line);
        }
    }
    snmp_config_line = 0;
    host_snmp_enabled = result;
    return result;
}

int snmp_config_load(const char *path)
{
    proxy_debug("snmpEnabled() start\n");
    std::unique_ptr<FILE, FileCloser> f(snmp_config_open(path));
    return snmp_config_read(f.get());
}

int snmpEnabled()
{
    return snmp_config_load(SNMP_CONFIG_FILE);
}

void host_ipaddress_from_output(FILE *out)
{
    char line[HOST_IPV4_LINE_SIZE];
    for (int heads = 0; heads < 2; heads++) {
        if (fgets(line, sizeof(line), out) == nullptr)
            return;
    }
    const char *blanks = " \t\r\n\v\f";
    while (fgets(line, sizeof(line), out) != nullptr) {
        char *name = line + strspn(line, blanks);
        size_t name_len = strcspn(name, blanks);
        char *addr = name + name_len;
        addr += strspn(addr, blanks);
        size_t addr_len = strcspn(addr, blanks);
        name[name_len] = '\0';
        if (strstr(name, "vmk0") == nullptr)
            continue;
        if (addr_len == 0) {
            proxy_debug("get_host_ipaddress(): line of %s without an address skipped.\n", name);
            continue;
        }
        if (addr_len >= HOST_IPADDRESS_SIZE) {
            proxy_debug("get_host_ipaddress(): address of %zu characters skipped.\n", addr_len);
            continue;
        }
        memcpy(host_ipaddress, addr, addr_len);
        host_ipaddress[addr_len] = '\0';
        proxy_debug("get_host_ipaddress(): Found vmk0! IPaddress is [%s]\n", host_ipaddress);
        return;
    }
}

void get_host_ipaddress()
{
    memset(host_ipaddress, 0, sizeof(host_ipaddress));
    std::unique_ptr<FILE, PipeCloser> out(popen(HOST_IPV4_COMMAND, "r"));
    if (!out)
        return;
    host_ipaddress_from_output(out.get());
}
