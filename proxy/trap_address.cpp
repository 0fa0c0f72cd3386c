#include "proxy/trap_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

namespace
{

// Takes the answer of `found` for `family` (AF_INET or AF_INET6), if any,
// as the address, on port TRAP_PORT.
bool trap_address_take(const addrinfo *found, int family, sockaddr_storage *address, socklen_t *len)
{
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != family || a->ai_addrlen > sizeof(*address))
            continue;
        memcpy(address, a->ai_addr, a->ai_addrlen);
        *len = a->ai_addrlen;
        if (family == AF_INET)
            reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(TRAP_PORT);
        else
            reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(TRAP_PORT);
        return true;
    }
    return false;
}

// Looks `text` up with getaddrinfo (`family`, `flags`): the first IPv4
// answer, else the first IPv6 one.
bool trap_address_lookup(const std::string &text, int family, int flags, sockaddr_storage *address,
                         socklen_t *len)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    addrinfo *found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0)
        return false;
    bool ok = trap_address_take(found, AF_INET, address, len) ||
              trap_address_take(found, AF_INET6, address, len);
    freeaddrinfo(found);
    return ok;
}

// True for an IPv6 address that means nothing without its interface.
bool trap_address_needs_scope(const in6_addr &a)
{
    return IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_MC_LINKLOCAL(&a) ||
           IN6_IS_ADDR_MC_NODELOCAL(&a);
}

// Why the IPv6 text `bare` (no brackets) names no destination: the
// address before its '%' is sound, but the scope after it is not.
const char *trap_address_scope_refusal(const std::string &bare)
{
    size_t percent = bare.find('%');
    in6_addr a{};
    if (percent == std::string::npos ||
        inet_pton(AF_INET6, bare.substr(0, percent).c_str(), &a) != 1)
        return TRAP_ADDRESS_UNKNOWN;
    return trap_address_needs_scope(a) ? TRAP_ADDRESS_NO_INTERFACE : TRAP_ADDRESS_SCOPE_UNUSED;
}

// An IPv6 address, bare or in brackets ("::1", "[2001:db8::5]",
// "fe80::1%vmk0"): null, or why it names no destination.
const char *trap_address_ipv6(const std::string &text, sockaddr_storage *address, socklen_t *len)
{
    std::string bare = text;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    if (!trap_address_lookup(bare, AF_INET6, AI_NUMERICHOST, address, len))
        return trap_address_scope_refusal(bare);
    return nullptr;
}

// Why the address found names no destination, or null: a link-local one
// without its interface, however it was written (a host name too).
const char *trap_address_scope_missing(const sockaddr_storage *address)
{
    if (address->ss_family != AF_INET6)
        return nullptr;
    sockaddr_in6 sin6{};
    memcpy(&sin6, address, sizeof(sin6));
    return sin6.sin6_scope_id == 0 && trap_address_needs_scope(sin6.sin6_addr)
               ? TRAP_ADDRESS_NO_SCOPE
               : nullptr;
}

// An IPv4 address in dotted form.
bool trap_address_ipv4(const std::string &text, sockaddr_storage *address, socklen_t *len)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(TRAP_PORT);
    if (inet_pton(AF_INET, text.c_str(), &sin.sin_addr) != 1)
        return false;
    memcpy(address, &sin, sizeof(sin));
    *len = sizeof(sin);
    return true;
}

} // namespace

bool trap_address_resolve(const std::string &text, sockaddr_storage *address, socklen_t *len,
                          const char **why)
{
    // A colon or a bracket is in no host name: such text is an IPv6
    // address or nothing. Other text is a dotted IPv4 address or a name,
    // looked up for both families now.
    const char *refusal = nullptr;
    if (text.find_first_of(":[") != std::string::npos)
        refusal = trap_address_ipv6(text, address, len);
    else if (!trap_address_ipv4(text, address, len) &&
             !trap_address_lookup(text, AF_UNSPEC, 0, address, len))
        refusal = TRAP_ADDRESS_UNKNOWN;
    if (refusal == nullptr)
        refusal = trap_address_scope_missing(address);
    if (why != nullptr)
        *why = refusal;
    return refusal == nullptr;
}
