#include "proxy/trap_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

namespace
{

// An IPv6 address, bare or in brackets ("::1", "[2001:db8::5]").
bool trap_address_ipv6(const std::string &text, sockaddr_storage *address, socklen_t *len)
{
    std::string bare = text;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    bool ok = getaddrinfo(bare.c_str(), nullptr, &hints, &found) == 0 && found != nullptr &&
              found->ai_addrlen <= sizeof(*address);
    if (ok) {
        memcpy(address, found->ai_addr, found->ai_addrlen);
        *len = found->ai_addrlen;
        reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(TRAP_PORT);
    }
    if (found != nullptr)
        freeaddrinfo(found);
    return ok;
}

// An IPv4 address in dotted form, or a host name that resolves to one.
bool trap_address_ipv4(const std::string &text, sockaddr_storage *address, socklen_t *len)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(TRAP_PORT);
    bool ok = inet_pton(AF_INET, text.c_str(), &sin.sin_addr) == 1;
    if (!ok) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *found = nullptr;
        if (getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
            sin.sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
            ok = true;
        }
        if (found != nullptr)
            freeaddrinfo(found);
    }
    if (ok) {
        memcpy(address, &sin, sizeof(sin));
        *len = sizeof(sin);
    }
    return ok;
}

} // namespace

bool trap_address_resolve(const std::string &text, sockaddr_storage *address, socklen_t *len)
{
    // A colon or a bracket is in no host name: such text is an IPv6
    // address or nothing.
    if (text.find_first_of(":[") != std::string::npos)
        return trap_address_ipv6(text, address, len);
    return trap_address_ipv4(text, address, len);
}
