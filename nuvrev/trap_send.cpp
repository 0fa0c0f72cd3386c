#include "nuvrev/trap_send.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <syslog.h>
#include <unistd.h>

#include "nuvrev/nuvrev_stats.h"
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "utils/oid_text.h"

namespace
{

// The standard traps, generic-trap 0 to 5 in this order, under snmpTraps.
constexpr uint32_t SNMP_TRAPS[] = {1, 3, 6, 1, 6, 3, 1, 1, 5};
constexpr size_t SNMP_TRAPS_LEN = sizeof(SNMP_TRAPS) / sizeof(SNMP_TRAPS[0]);
constexpr long GENERIC_ENTERPRISE_SPECIFIC = 6;

// Refuses a trap that would carry an identifier with no BER encoding
// (the library would write another identifier, or refuse the message):
// true, with the line that says which and the count, when it does.
bool trap_refused_identifier(const DecodedTrap &trap, const TrapIdentity &identity)
{
    if (!oid_encodable(identity.enterprise.data(), identity.enterprise.size())) {
        stats_count(stat_traps_refused_trap_oid);
        proxy_log(LOG_ERR,
                  "send_trap_to_dests(): trap [%s] not sent: enterprise [%s] has no BER "
                  "encoding.\n",
                  trap_oid_text(trap, trap.trapOid).c_str(),
                  oid_text(identity.enterprise.data(), identity.enterprise.size()).c_str());
        return true;
    }
    for (size_t i = 0; i < trap.bindings.size(); i++) {
        const TrapBinding &b = trap.bindings[i];
        bool value_bad =
            b.vbtype == VB_OID && !oid_encodable(trap_oid_subids(trap, b.oid), b.oid.len);
        if (!value_bad && oid_encodable(trap_oid_subids(trap, b.name), b.name.len))
            continue;
        stats_count(stat_traps_refused_binding);
        std::string trap_oid = trap_oid_text(trap, trap.trapOid);
        std::string name = trap_oid_text(trap, b.name);
        if (value_bad)
            proxy_log(LOG_ERR,
                      "send_trap_to_dests(): trap [%s] not sent: binding %zu [%s]: its value [%s] "
                      "has no BER encoding.\n",
                      trap_oid.c_str(), i + 1, name.c_str(), trap_oid_text(trap, b.oid).c_str());
        else
            proxy_log(LOG_ERR,
                      "send_trap_to_dests(): trap [%s] not sent: binding %zu [%s] has no BER "
                      "encoding.\n",
                      trap_oid.c_str(), i + 1, name.c_str());
        return true;
    }
    return false;
}

// Whether the encoder takes binding `b`: one of the forwarded types, with
// identifiers of at most OID_SUB_MAX sub-identifiers.
bool trap_binding_encodable(const TrapBinding &b)
{
    switch (b.vbtype) {
    case VB_INTEGER:
    case VB_COUNTER32:
    case VB_GAUGE32:
    case VB_TIMETICKS:
    case VB_OCTET_STRING:
    case VB_OPAQUE:
    case VB_IPADDRESS:
        return b.name.len <= OID_SUB_MAX;
    case VB_OID:
        return b.name.len <= OID_SUB_MAX && b.oid.len <= OID_SUB_MAX;
    default:
        return false;
    }
}

// A UDP socket of `family` bound to an ephemeral port, or -1.
int trap_socket_open(int family)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage local{};
    socklen_t local_len = sizeof(sockaddr_in);
    local.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6)
        local_len = sizeof(sockaddr_in6);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), local_len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool trap_sendable(const DecodedTrap &trap, TrapIdentity *identity)
{
    if (!trap_identity(trap_oid_subids(trap, trap.trapOid), trap.trapOid.len, identity)) {
        stats_count(stat_traps_refused_trap_oid);
        return false;
    }
    if (trap_refused_identifier(trap, *identity))
        return false;
    for (size_t i = 0; i < trap.bindings.size(); i++) {
        const TrapBinding &b = trap.bindings[i];
        if (trap_binding_encodable(b))
            continue;
        stats_count(stat_traps_refused_binding);
        proxy_log(LOG_ERR,
                  "send_trap_to_dests(): trap [%s] not sent: binding %zu [%s] "
                  "cannot be encoded.\n",
                  trap_oid_text(trap, trap.trapOid).c_str(), i + 1,
                  trap_oid_text(trap, b.name).c_str());
        return false;
    }
    return true;
}

TrapMessage trap_message_make(const DecodedTrap &trap, const TrapIdentity &identity,
                              const std::string &community)
{
    TrapHeader header{&identity, {}, trap.timestamp};
    in_addr agent = trap_agent_address();
    memcpy(header.agent, &agent.s_addr, sizeof(header.agent));
    TrapMessage message{0, {}};
    if (!trap_encode(trap, header, community, TRAP_MESSAGE_MAX, &message.bytes))
        message.error = TRAP_MESSAGE_TOO_LONG;
    return message;
}

TrapTarget trap_target(const std::string &address, const std::string &community)
{
    TrapTarget target{};
    target.community = community;
    target.valid = trap_address_resolve(address, &target.address, &target.address_len, &target.why);
    return target;
}

bool trap_identity(const uint32_t *notification, size_t count, TrapIdentity *identity)
{
    if (count < 2)
        return false;
    uint32_t last = notification[count - 1];
    if (count == SNMP_TRAPS_LEN + 1 &&
        std::equal(SNMP_TRAPS, SNMP_TRAPS + SNMP_TRAPS_LEN, notification) && last >= 1 &&
        last <= 6) {
        identity->enterprise.assign(SNMP_TRAPS, SNMP_TRAPS + SNMP_TRAPS_LEN);
        identity->generic = static_cast<long>(last) - 1;
        identity->specific = 0;
        return true;
    }
    identity->generic = GENERIC_ENTERPRISE_SPECIFIC;
    identity->specific = static_cast<long>(last);
    size_t keep = count - 1;
    if (notification[keep - 1] == 0)
        keep--;
    identity->enterprise.assign(notification, notification + keep);
    return true;
}

bool oid_encodable(const uint32_t *sub, size_t count)
{
    if (count == 0)
        return true;
    if (sub[0] > 2)
        return false;
    return count == 1 || sub[0] == 2 || sub[1] < 40;
}

in_addr trap_agent_address()
{
    in_addr agent{};
    if (inet_aton(host_ipaddress, &agent) == 0)
        agent.s_addr = htonl(INADDR_ANY);
    return agent;
}

bool send_trap_to_dest(const TrapMessage *message, const TrapTarget &target, const char *address,
                       const char *trapOid)
{
    int fd = -1;
    bool sendable = target.valid && message != nullptr && message->error == 0;
    if (sendable) {
        fd = trap_socket_open(target.address.ss_family);
        if (fd < 0) {
            proxy_debug("Unable to construct SNMP++ session, failed to send traps\n");
            return false;
        }
    }
    proxy_log(LOG_INFO, "nuvrev: Sending trap [%s] to dest [%s] ...\n", trapOid, address);
    if (!target.valid) {
        proxy_log(LOG_ERR, "send_trap_to_dest(): trap [%s] to dest [%s] not sent: %s\n", trapOid,
                  address, target.why != nullptr ? target.why : TRAP_ADDRESS_UNKNOWN);
        return false;
    }
    if (message == nullptr)
        return false;
    if (message->error != 0) {
        proxy_log(LOG_ERR, "send_trap_to_dest(): trap [%s] to dest [%s] not sent: %s\n", trapOid,
                  address, TRAP_MESSAGE_TOO_LONG_TEXT);
        return false;
    }
    ssize_t sent = sendto(fd, message->bytes.data(), message->bytes.size(), 0,
                          reinterpret_cast<const sockaddr *>(&target.address), target.address_len);
    if (sent < 0)
        proxy_log(LOG_ERR, "send_trap_to_dest(): trap [%s] to dest [%s] not sent: %s\n", trapOid,
                  address, strerror(errno));
    close(fd);
    return sent >= 0;
}

int send_trap_to_dests(const DecodedTrap &trap)
{
    TrapIdentity identity;
    bool sendable = trap_sendable(trap, &identity);
    if (sendable)
        stats_count(stat_traps_built);
    if (trap_dest_addresses.empty()) {
        stats_count(stat_traps_refused_no_destinations);
        proxy_debug("nuvrev: no trap destinations defined!\n");
        return 1;
    }
    size_t count = std::min(trap_dest_addresses.size(), trap_dest_communities.size());
    // One encoding per community: destinations that share one share it.
    std::vector<TrapMessage> messages;
    std::vector<size_t> message_of(count, 0);
    for (size_t i = 0; sendable && i < count; i++) {
        size_t j = 0;
        while (j < i && trap_dest_communities[j] != trap_dest_communities[i])
            j++;
        if (j == i) {
            message_of[i] = messages.size();
            messages.push_back(trap_message_make(trap, identity, trap_dest_communities[i]));
        } else {
            message_of[i] = message_of[j];
        }
    }
    std::string trapOid = trap_oid_text(trap, trap.trapOid);
    for (size_t i = 0; i < count; i++) {
        TrapTarget target = trap_target(trap_dest_addresses[i], trap_dest_communities[i]);
        const TrapMessage *message = sendable ? &messages[message_of[i]] : nullptr;
        nuvrev_count_datagram(
            i, send_trap_to_dest(message, target, trap_dest_addresses[i].c_str(), trapOid.c_str()));
    }
    return 1;
}
