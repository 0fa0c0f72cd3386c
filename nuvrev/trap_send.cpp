#include "nuvrev/trap_send.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmpIPBaseDomain.h>
#include <net-snmp/library/snmpUDPDomain.h>
// clang-format on

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>

#include "nuvrev/snmp_config.h"
#include "proxy/proxy_log.h"

namespace
{

// The standard traps, generic-trap 0 to 5 in this order, under snmpTraps.
constexpr uint32_t SNMP_TRAPS[] = {1, 3, 6, 1, 6, 3, 1, 1, 5};
constexpr size_t SNMP_TRAPS_LEN = sizeof(SNMP_TRAPS) / sizeof(SNMP_TRAPS[0]);
constexpr long GENERIC_ENTERPRISE_SPECIFIC = 6;

bool library_ready = false;

// The library's own messages go to the debug log, never to a terminal.
int trap_library_log(int, int, void *serverarg, void *)
{
    const auto *message = static_cast<const snmp_log_message *>(serverarg);
    if (message != nullptr && message->msg != nullptr)
        proxy_debug("net-snmp: %s", message->msg);
    return SNMPERR_SUCCESS;
}

struct PduFree {
    void operator()(netsnmp_pdu *pdu) const { snmp_free_pdu(pdu); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduFree>;

std::vector<oid> oid_array(const std::vector<uint32_t> &sub)
{
    return std::vector<oid>(sub.begin(), sub.end());
}

// Adds one binding to `pdu`; false when the library refuses it.
bool trap_add_binding(netsnmp_pdu *pdu, const TrapBinding &b)
{
    std::vector<uint32_t> sub;
    if (!oid_parse(b.name, &sub))
        return false;
    std::vector<oid> name = oid_array(sub);
    const void *value = nullptr;
    size_t value_len = 0;
    u_char asn_type = 0;
    long integer = 0;
    u_long number = 0;
    std::vector<oid> oid_value;
    switch (b.vbtype) {
    case VB_INTEGER:
        asn_type = ASN_INTEGER;
        integer = static_cast<int32_t>(b.number);
        value = &integer;
        value_len = sizeof(integer);
        break;
    case VB_COUNTER32:
    case VB_GAUGE32:
    case VB_TIMETICKS:
        asn_type = b.vbtype == VB_COUNTER32 ? ASN_COUNTER
                   : b.vbtype == VB_GAUGE32 ? ASN_GAUGE
                                            : ASN_TIMETICKS;
        number = b.number;
        value = &number;
        value_len = sizeof(number);
        break;
    case VB_OCTET_STRING:
    case VB_OPAQUE:
    case VB_IPADDRESS:
        asn_type = b.vbtype == VB_OCTET_STRING ? ASN_OCTET_STR
                   : b.vbtype == VB_OPAQUE     ? ASN_OPAQUE
                                               : ASN_IPADDRESS;
        value = b.bytes.data();
        value_len = b.bytes.size();
        break;
    case VB_OID:
        if (!oid_parse(b.oid, &sub))
            return false;
        asn_type = ASN_OBJECT_ID;
        oid_value = oid_array(sub);
        value = oid_value.data();
        value_len = oid_value.size() * sizeof(oid);
        break;
    default:
        return false;
    }
    return snmp_pdu_add_variable(pdu, name.data(), name.size(), asn_type, value, value_len) !=
           nullptr;
}

// The Trap-PDU of one trap, or null when the notification identifier is not
// an OID of at least two sub-identifiers.
PduPtr trap_pdu_build(const std::string &trapOid, uint32_t timestamp,
                      const std::vector<TrapBinding> &bindings)
{
    std::vector<uint32_t> notification;
    TrapIdentity identity;
    if (!oid_parse(trapOid, &notification) || !trap_identity(notification, &identity))
        return nullptr;
    PduPtr pdu(snmp_pdu_create(SNMP_MSG_TRAP));
    if (!pdu)
        return nullptr;
    // An empty enterprise stays unset: the library then supplies its own
    // (it would otherwise replace the block without freeing it).
    std::vector<oid> enterprise = oid_array(identity.enterprise);
    if (!enterprise.empty()) {
        pdu->enterprise = static_cast<oid *>(malloc(enterprise.size() * sizeof(oid)));
        if (pdu->enterprise == nullptr)
            return nullptr;
        memcpy(pdu->enterprise, enterprise.data(), enterprise.size() * sizeof(oid));
        pdu->enterprise_length = enterprise.size();
    }
    pdu->trap_type = identity.generic;
    pdu->specific_type = identity.specific;
    pdu->time = timestamp;
    in_addr agent = trap_agent_address();
    memcpy(pdu->agent_addr, &agent.s_addr, sizeof(pdu->agent_addr));
    for (size_t i = 0; i < bindings.size(); i++) {
        if (!trap_add_binding(pdu.get(), bindings[i])) {
            proxy_log(LOG_ERR,
                      "send_trap_to_dests(): trap [%s] not sent: binding %zu [%s] "
                      "cannot be encoded.\n",
                      trapOid.c_str(), i + 1, bindings[i].name.c_str());
            return nullptr;
        }
    }
    return pdu;
}

// The destination at `address`: an IPv4 address in dotted form, or a host
// name that resolves to one.
TrapTarget trap_target(const std::string &address, const std::string &community)
{
    TrapTarget target{};
    target.address.sin_family = AF_INET;
    target.address.sin_port = htons(TRAP_PORT);
    target.community = community;
    if (inet_pton(AF_INET, address.c_str(), &target.address.sin_addr) == 1) {
        target.valid = true;
        return target;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
        target.address.sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
        target.valid = true;
    }
    if (found != nullptr)
        freeaddrinfo(found);
    return target;
}

// A session for one send to `target`, or null.
netsnmp_session *trap_session_open(const TrapTarget &target)
{
    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.version = SNMP_VERSION_1;
    settings.community = reinterpret_cast<u_char *>(const_cast<char *>(target.community.c_str()));
    settings.community_len = target.community.size();
    settings.sndMsgMaxSize = TRAP_MESSAGE_MAX;
    netsnmp_ep ep{};
    ep.a.sin = target.address;
    netsnmp_transport *transport = netsnmp_udp_transport(&ep, 0);
    if (transport == nullptr)
        return nullptr;
    return snmp_add(&settings, transport, nullptr, nullptr);
}

} // namespace

bool oid_parse(const std::string &text, std::vector<uint32_t> *sub)
{
    sub->clear();
    size_t i = 0;
    while (i < text.size()) {
        uint64_t value = 0;
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            if (value > UINT32_MAX)
                return false;
            i++;
        }
        if (i == start)
            return false;
        sub->push_back(static_cast<uint32_t>(value));
        if (i < text.size()) {
            if (text[i] != '.' || i + 1 == text.size())
                return false;
            i++;
        }
    }
    return true;
}

bool trap_identity(const std::vector<uint32_t> &notification, TrapIdentity *identity)
{
    if (notification.size() < 2)
        return false;
    if (notification.size() == SNMP_TRAPS_LEN + 1 &&
        std::equal(SNMP_TRAPS, SNMP_TRAPS + SNMP_TRAPS_LEN, notification.begin()) &&
        notification.back() >= 1 && notification.back() <= 6) {
        identity->enterprise.assign(SNMP_TRAPS, SNMP_TRAPS + SNMP_TRAPS_LEN);
        identity->generic = static_cast<long>(notification.back()) - 1;
        identity->specific = 0;
        return true;
    }
    identity->generic = GENERIC_ENTERPRISE_SPECIFIC;
    identity->specific = static_cast<long>(notification.back());
    size_t keep = notification.size() - 1;
    if (notification[keep - 1] == 0)
        keep--;
    identity->enterprise.assign(notification.begin(), notification.begin() + keep);
    return true;
}

in_addr trap_agent_address()
{
    in_addr agent{};
    if (inet_aton(host_ipaddress, &agent) == 0)
        agent.s_addr = htonl(INADDR_ANY);
    return agent;
}

void trap_send_init()
{
    if (library_ready)
        return;
    library_ready = true;
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    snmp_disable_log();
    // With no handler at all the library would fall back to standard error.
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, trap_library_log, nullptr);
}

void send_trap_to_dest(const snmp_pdu *pdu, const TrapTarget &target, const char *address,
                       const char *trapOid)
{
    netsnmp_session *session = nullptr;
    if (target.valid) {
        session = trap_session_open(target);
        if (session == nullptr) {
            proxy_debug("Unable to construct SNMP++ session, failed to send traps\n");
            return;
        }
    }
    proxy_log(LOG_INFO, "nuvrev: Sending trap [%s] to dest [%s] ...\n", trapOid, address);
    if (session == nullptr)
        return;
    if (pdu != nullptr) {
        netsnmp_pdu *copy = snmp_clone_pdu(const_cast<snmp_pdu *>(pdu));
        if (copy != nullptr && snmp_send(session, copy) == 0) {
            snmp_free_pdu(copy);
            int error = session->s_snmp_errno;
            if (error == SNMPERR_TOO_LONG || error == SNMPERR_BAD_ASN1_BUILD)
                proxy_log(LOG_ERR, "send_trap_to_dest(): trap [%s] to dest [%s] not sent: %s\n",
                          trapOid, address, snmp_api_errstring(error));
        }
    }
    snmp_close(session);
}

int send_trap_to_dests(const std::string &trapOid, uint32_t timestamp,
                       const std::vector<TrapBinding> &bindings)
{
    trap_send_init();
    PduPtr pdu = trap_pdu_build(trapOid, timestamp, bindings);
    if (trap_dest_addresses.empty()) {
        proxy_debug("nuvrev: no trap destinations defined!\n");
        return 1;
    }
    for (size_t i = 0; i < trap_dest_addresses.size() && i < trap_dest_communities.size(); i++) {
        TrapTarget target = trap_target(trap_dest_addresses[i], trap_dest_communities[i]);
        send_trap_to_dest(pdu.get(), target, trap_dest_addresses[i].c_str(), trapOid.c_str());
    }
    return 1;
}
