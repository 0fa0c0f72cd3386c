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

namespace
{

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
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strstr(line, "<enable>true") != nullptr)
            enabled = true;
    }
    return enabled;
}

// Appends one destination; false when the lists are full.
bool snmp_target_add(const char *address, size_t address_len, const char *community,
                     size_t community_len, size_t *entries)
{
    // A destination that cannot be kept is named, so that the operator
    // learns why it never gets a trap.
    if (address_len > TRAP_ADDRESS_MAX) {
        proxy_log(LOG_ERR,
                  "snmpEnabled(): trap destination [%.*s] skipped: its address is longer than %zu "
                  "characters.\n",
                  static_cast<int>(address_len), address, TRAP_ADDRESS_MAX);
        return true;
    }
    if (community_len > TRAP_COMMUNITY_MAX) {
        proxy_log(LOG_ERR,
                  "snmpEnabled(): trap destination [%.*s] skipped: its community is longer than "
                  "%zu characters.\n",
                  static_cast<int>(address_len), address, TRAP_COMMUNITY_MAX);
        return true;
    }
    *entries += 1;
    if (*entries > TRAP_DEST_MAX)
        return false;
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
        if (at == nullptr)
            return;
        const char *entry_end = static_cast<const char *>(memchr(at, ';', end - at));
        if (entry_end == nullptr)
            entry_end = end;
        const char *space = static_cast<const char *>(memchr(at, ' ', entry_end - at));
        if (space == nullptr) {
            proxy_log(LOG_ERR, "snmpEnabled(): trap destination [%.*s] skipped: no community.\n",
                      static_cast<int>(at - pos), pos);
        } else {
            const char *community = space + 1;
            if (!snmp_target_add(pos, at - pos, community, entry_end - community, entries))
                return;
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
    if (close == nullptr)
        return;
    size_t len = close - text;
    if (len > TARGETS_TEXT_MAX) {
        proxy_debug("snmpEnabled(): targets text of %zu characters skipped.\n", len);
        return;
    }
    snmp_targets_from_text(text, len, entries);
}

int snmp_config_load(const char *path)
{
    proxy_debug("snmpEnabled() start\n");
    int result = 0;
    std::unique_ptr<FILE, FileCloser> f(snmp_config_open(path));
    if (f && snmp_config_enabled(f.get())) {
        result = 1;
        rewind(f.get());
        size_t entries = 0;
        char line[SNMP_CONFIG_LINE_SIZE];
        while (fgets(line, sizeof(line), f.get()) != nullptr)
            snmp_targets_from_line(line, &entries);
    }
    host_snmp_enabled = result;
    return result;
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
