// agentxsend: sends one AgentX Notify-PDU to a Unix stream socket, as the
// host's management agent does on the reverse daemon's agent trap socket.
//
//   agentxsend SOCKET TRAP-OID [UPTIME] [OID TYPE VALUE]...
//
// The PDU carries sysUpTime.0 (UPTIME, hundredths of a second, default 0),
// snmpTrapOID.0 = TRAP-OID, then the given bindings; TYPE is s (OCTET
// STRING), i (INTEGER), c (Counter32), g (Gauge32), t (TimeTicks), a
// (IpAddress) or o (OBJECT IDENTIFIER). Fields are little-endian, as the
// management agent writes them.
#include "utils/byte_order.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint8_t AGENTX_VERSION = 1;
constexpr uint8_t AGENTX_NOTIFY_PDU = 12;

void put32(Bytes &b, uint32_t v)
{
    uint8_t p[4];
    put_le32(p, v);
    b.insert(b.end(), p, p + 4);
}

bool parse_oid(const char *text, std::vector<uint32_t> &sub)
{
    const char *p = text[0] == '.' ? text + 1 : text;
    while (*p != 0) {
        char *end = nullptr;
        unsigned long v = strtoul(p, &end, 10);
        if (end == p || v > 0xffffffffUL || (*end != '.' && *end != 0))
            return false;
        sub.push_back(static_cast<uint32_t>(v));
        p = *end == '.' ? end + 1 : end;
    }
    return sub.size() >= 2;
}

// An OID in AgentX form, with the 1.3.6.1.X prefix folded when it fits.
void put_oid(Bytes &b, const std::vector<uint32_t> &sub)
{
    size_t skip = 0;
    uint8_t prefix = 0;
    if (sub.size() > 4 && sub[0] == 1 && sub[1] == 3 && sub[2] == 6 && sub[3] == 1 && sub[4] > 0 &&
        sub[4] < 256) {
        prefix = static_cast<uint8_t>(sub[4]);
        skip = 5;
    }
    b.push_back(static_cast<uint8_t>(sub.size() - skip));
    b.push_back(prefix);
    b.push_back(0);
    b.push_back(0);
    for (size_t i = skip; i < sub.size(); i++)
        put32(b, sub[i]);
}

void put_string(Bytes &b, const uint8_t *data, size_t n)
{
    put32(b, static_cast<uint32_t>(n));
    b.insert(b.end(), data, data + n);
    b.insert(b.end(), (4 - n % 4) % 4, 0);
}

bool put_binding(Bytes &b, const char *name, char type, const char *value)
{
    std::vector<uint32_t> sub;
    if (!parse_oid(name, sub))
        return false;
    uint16_t vbtype;
    switch (type) {
    case 'i':
        vbtype = 2;
        break;
    case 's':
        vbtype = 4;
        break;
    case 'o':
        vbtype = 6;
        break;
    case 'a':
        vbtype = 64;
        break;
    case 'c':
        vbtype = 65;
        break;
    case 'g':
        vbtype = 66;
        break;
    case 't':
        vbtype = 67;
        break;
    default:
        return false;
    }
    uint8_t head[4] = {0, 0, 0, 0};
    put_le16(head, vbtype);
    b.insert(b.end(), head, head + 4);
    put_oid(b, sub);
    if (type == 's') {
        put_string(b, reinterpret_cast<const uint8_t *>(value), strlen(value));
    } else if (type == 'a') {
        in_addr a{};
        if (inet_pton(AF_INET, value, &a) != 1)
            return false;
        put_string(b, reinterpret_cast<const uint8_t *>(&a.s_addr), 4);
    } else if (type == 'o') {
        std::vector<uint32_t> v;
        if (!parse_oid(value, v))
            return false;
        put_oid(b, v);
    } else {
        put32(b, static_cast<uint32_t>(strtol(value, nullptr, 0)));
    }
    return true;
}

int usage()
{
    fprintf(stderr, "usage: agentxsend SOCKET TRAP-OID [UPTIME] [OID TYPE VALUE]...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    int next = 3;
    std::string uptime = "0";
    if ((argc - 3) % 3 == 1) {
        uptime = argv[3];
        next = 4;
    }
    Bytes body;
    if (!put_binding(body, "1.3.6.1.2.1.1.3.0", 't', uptime.c_str()) ||
        !put_binding(body, "1.3.6.1.6.3.1.1.4.1.0", 'o', argv[2]))
        return usage();
    for (int i = next; i + 2 < argc; i += 3) {
        if (strlen(argv[i + 1]) != 1 || !put_binding(body, argv[i], argv[i + 1][0], argv[i + 2])) {
            fprintf(stderr, "agentxsend: bad binding %s %s %s\n", argv[i], argv[i + 1],
                    argv[i + 2]);
            return 2;
        }
    }
    Bytes pdu = {AGENTX_VERSION, AGENTX_NOTIFY_PDU, 0, 0};
    put32(pdu, 1); // sessionID
    put32(pdu, 1); // transactionID
    put32(pdu, 1); // packetID
    put32(pdu, static_cast<uint32_t>(body.size()));
    pdu.insert(pdu.end(), body.begin(), body.end());

    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof(sa.sun_path))
        return usage();
    strcpy(sa.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
        perror("agentxsend: connect");
        return 1;
    }
    ssize_t n = send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL);
    close(fd);
    if (n != static_cast<ssize_t>(pdu.size())) {
        perror("agentxsend: send");
        return 1;
    }
    printf("agentxsend: sent a %zu-byte Notify-PDU\n", pdu.size());
    return 0;
}
