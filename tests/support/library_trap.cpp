#include "tests/support/library_trap.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <new>
#include <syslog.h>
#include <type_traits>

#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"

namespace
{

// First size of the buffer a message is encoded into; the library grows it.
constexpr size_t TRAP_ENCODE_BUFSIZE = 2048;

bool library_ready = false;

// The library's own messages go to the debug log, never to a terminal.
int trap_library_log(int, int, void *serverarg, void *)
{
    const auto *message = static_cast<const snmp_log_message *>(serverarg);
    if (message != nullptr && message->msg != nullptr)
        proxy_debug("net-snmp: %s", message->msg);
    return SNMPERR_SUCCESS;
}

} // namespace

// The library's structure of every binding, chained in order, and the
// names, OID values and octets they point at.
struct TrapVarbinds {
    std::unique_ptr<netsnmp_variable_list[]> list;
    std::unique_ptr<oid[]> ids;
    size_t ids_used = 0;
    std::vector<u_char> octets;
};

void TrapVarbindsFree::operator()(TrapVarbinds *varbinds) const
{
    delete varbinds;
}

namespace
{

static_assert(OID_SUB_MAX <= MAX_OID_LEN, "an identifier fits the library's OID");
static_assert(std::is_same_v<oid, unsigned long>, "the library's sub-identifiers are longs");

// Copies the identifier `span` behind the identifiers already in `store`;
// its start.
oid *trap_oid_copy(const DecodedTrap &trap, OidSpan span, TrapVarbinds &store)
{
    oid *out = store.ids.get() + store.ids_used;
    const uint32_t *sub = trap_oid_subids(trap, span);
    for (uint32_t i = 0; i < span.len; i++)
        out[i] = sub[i];
    store.ids_used += span.len;
    return out;
}

// Fills `v` with binding `b`: its name, the library's type and the value
// (numbers in the structure's own buffer, the rest among `store`'s).
// False for a type the library is not given.
bool trap_varbind_fill(netsnmp_variable_list *v, const DecodedTrap &trap, const TrapBinding &b,
                       TrapVarbinds &store)
{
    // The fields the library reads; its OID buffer is left as it is.
    v->next_variable = nullptr;
    v->data = nullptr;
    v->dataFreeHook = nullptr;
    v->index = 0;
    if (b.name.len > OID_SUB_MAX || (b.vbtype == VB_OID && b.oid.len > OID_SUB_MAX))
        return false;
    v->name = trap_oid_copy(trap, b.name, store);
    v->name_length = b.name.len;
    switch (b.vbtype) {
    case VB_INTEGER: {
        long integer = static_cast<int32_t>(b.number);
        v->type = ASN_INTEGER;
        memcpy(v->buf, &integer, sizeof(integer));
        v->val.integer = reinterpret_cast<long *>(v->buf);
        v->val_len = sizeof(integer);
    } break;
    case VB_COUNTER32:
    case VB_GAUGE32:
    case VB_TIMETICKS: {
        u_long number = b.number;
        v->type = b.vbtype == VB_COUNTER32 ? ASN_COUNTER
                  : b.vbtype == VB_GAUGE32 ? ASN_GAUGE
                                           : ASN_TIMETICKS;
        memcpy(v->buf, &number, sizeof(number));
        v->val.integer = reinterpret_cast<long *>(v->buf);
        v->val_len = sizeof(number);
    } break;
    case VB_OCTET_STRING:
    case VB_OPAQUE:
    case VB_IPADDRESS: {
        v->type = b.vbtype == VB_OCTET_STRING ? ASN_OCTET_STR
                  : b.vbtype == VB_OPAQUE     ? ASN_OPAQUE
                                              : ASN_IPADDRESS;
        size_t at = store.octets.size();
        store.octets.insert(store.octets.end(), b.bytes, b.bytes + b.bytes_len);
        v->val.string = b.bytes_len == 0 ? v->buf : store.octets.data() + at;
        v->val_len = b.bytes_len;
    } break;
    case VB_OID:
        v->type = ASN_OBJECT_ID;
        v->val.objid = trap_oid_copy(trap, b.oid, store);
        v->val_len = b.oid.len * sizeof(oid);
        break;
    default:
        return false;
    }
    return true;
}

// The bindings of `trap` in the library's structures, chained in order;
// null when binding *failed (counted from 0) cannot be given to the
// library.
TrapVarbindsPtr trap_varbinds(const DecodedTrap &trap, size_t *failed)
{
    TrapVarbindsPtr store(new (std::nothrow) TrapVarbinds);
    size_t n = trap.bindings.size();
    if (!store || n == 0)
        return store;
    size_t ids = 0;
    size_t octets = 0;
    for (const TrapBinding &b : trap.bindings) {
        ids += b.name.len + (b.vbtype == VB_OID ? b.oid.len : 0);
        octets += b.bytes_len;
    }
    // Room for every name, value and structure first: the structures point
    // into the two arrays, which then never move.
    store->list.reset(new (std::nothrow) netsnmp_variable_list[n]);
    store->ids.reset(new (std::nothrow) oid[ids + 1]);
    if (!store->list || !store->ids)
        return nullptr;
    store->octets.reserve(octets);
    for (size_t i = 0; i < n; i++) {
        netsnmp_variable_list *v = &store->list[i];
        if (!trap_varbind_fill(v, trap, trap.bindings[i], *store)) {
            *failed = i;
            return nullptr;
        }
        if (i > 0)
            store->list[i - 1].next_variable = v;
    }
    return store;
}

} // namespace

void LibraryTrapPduFree::operator()(snmp_pdu *pdu) const
{
    if (varbinds)
        pdu->variables = nullptr;
    snmp_free_pdu(pdu);
}

LibraryTrapPdu library_trap_pdu(const DecodedTrap &trap)
{
    TrapIdentity identity;
    if (!trap_sendable(trap, &identity))
        return nullptr;
    size_t failed = 0;
    TrapVarbindsPtr varbinds = trap_varbinds(trap, &failed);
    if (!varbinds)
        return nullptr;
    netsnmp_variable_list *first = varbinds->list.get();
    LibraryTrapPdu pdu(snmp_pdu_create(SNMP_MSG_TRAP), LibraryTrapPduFree{std::move(varbinds)});
    if (!pdu)
        return nullptr;
    pdu->version = SNMP_VERSION_1;
    // An empty enterprise stays unset: the library then supplies its own
    // (it would otherwise replace the block without freeing it).
    size_t enterprise_len = identity.enterprise.size();
    if (enterprise_len != 0) {
        pdu->enterprise = static_cast<oid *>(malloc(enterprise_len * sizeof(oid)));
        if (pdu->enterprise == nullptr)
            return nullptr;
        std::copy(identity.enterprise.begin(), identity.enterprise.end(), pdu->enterprise);
        pdu->enterprise_length = enterprise_len;
    }
    pdu->trap_type = identity.generic;
    pdu->specific_type = identity.specific;
    pdu->time = trap.timestamp;
    in_addr agent = trap_agent_address();
    memcpy(pdu->agent_addr, &agent.s_addr, sizeof(pdu->agent_addr));
    pdu->variables = first;
    return pdu;
}

TrapMessage library_trap_message(snmp_pdu *pdu, const std::string &community)
{
    // The encoding direction is one of the library's settings.
    library_trap_init();
    TrapMessage message{SNMPERR_SUCCESS, {}};
    size_t size = TRAP_ENCODE_BUFSIZE;
    size_t length = 0;
    auto *buf = static_cast<u_char *>(malloc(size));
    if (buf == nullptr) {
        message.error = SNMPERR_MALLOC;
        return message;
    }
    // The community is the session's: a PDU without one gets a copy of it
    // from the library, which frees that copy at the next encoding or with
    // the PDU. (A text lent to the PDU is not safe: an empty one is freed
    // by the library as if it had allocated it.)
    free(pdu->community);
    pdu->community = nullptr;
    pdu->community_len = 0;
    // Only what the encoding reads, without snmp_sess_init(): that would
    // run the library's one-time set-up (transports, TLS, libcrypto).
    netsnmp_session settings{};
    settings.version = SNMP_VERSION_1;
    settings.community = reinterpret_cast<u_char *>(const_cast<char *>(community.data()));
    settings.community_len = community.size();
    settings.sndMsgMaxSize = TRAP_MESSAGE_MAX;
    // The library encodes backwards: the message ends the buffer.
    if (snmp_build(&buf, &size, &length, &settings, pdu) != 0)
        message.error = settings.s_snmp_errno != 0 ? settings.s_snmp_errno : SNMPERR_BAD_ASN1_BUILD;
    else if (length > TRAP_MESSAGE_MAX)
        message.error = SNMPERR_TOO_LONG;
    else
        message.bytes.assign(buf + size - length, buf + size);
    free(buf);
    return message;
}

void library_trap_init()
{
    if (library_ready)
        return;
    library_ready = true;
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    // The library's own encoding, back to front, which its one-time set-up
    // would choose (it is never run here).
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_REVERSE_ENCODE,
                           NETSNMP_DEFAULT_ASNENCODING_DIRECTION);
    snmp_disable_log();
    // With no handler at all the library would fall back to standard error.
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, trap_library_log, nullptr);
}

std::string library_error_text(int error)
{
    return snmp_api_errstring(error);
}
