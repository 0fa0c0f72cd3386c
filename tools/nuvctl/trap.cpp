#include "tools/nuvctl/trap.h"

#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/notify_pdu.h"
#include "tools/nuvctl/nuvctl.h"
#include "utils/daemon_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

const char TRAP_USAGE[] =
    "usage: nuvctl trap [--socket PATH] [--uptime TICKS] OID [NAME TYPE VALUE]...\n"
    "Sends one AgentX Notify-PDU (sysUpTime.0, snmpTrapOID.0 = OID, then the\n"
    "bindings) to nuvrev's agent trap socket (default /opt/qeld/sockets/agentx/nuvd).\n"
    "TYPE: i INTEGER, u Gauge32, c Counter32, t TimeTicks, a IpAddress,\n"
    "o OBJECT IDENTIFIER, s OCTET STRING, x OCTET STRING in hex, n Null.\n"
    "TICKS: hundredths of a second (default: the host's uptime).\n";

// The host's uptime in hundredths of a second (32 bits, as TimeTicks).
uint32_t host_uptime_ticks()
{
    struct sysinfo si {
    };
    if (sysinfo(&si) != 0)
        return 0;
    return static_cast<uint32_t>(static_cast<unsigned long long>(si.uptime) * 100);
}

// Connects to the stream socket at `path` and sends `pdu` in one send.
// 0, or -1 with `err`.
int trap_send(const std::string &path, const std::vector<uint8_t> &pdu, std::string &err)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
        err = "socket path too long";
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int r = -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) != 0) {
        err = std::string("connect: ") + strerror(errno);
    } else {
        ssize_t n = send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(pdu.size()))
            r = 0;
        else
            err = n < 0 ? std::string("send: ") + strerror(errno) : "send: cut short";
    }
    close(fd);
    return r;
}

} // namespace

int trap_main(int argc, char **argv)
{
    static const option trap_options[] = {
        {"socket", required_argument, nullptr, 's'},
        {"uptime", required_argument, nullptr, 'u'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string path = AGENT_TRAP_SOCKET;
    uint32_t uptime = host_uptime_ticks();
    std::vector<char *> words;
    cmdline_options_first(argc, argv, words, "+:h", trap_options);
    int c;
    while ((c = getopt_long(argc, argv, "+:h", trap_options, nullptr)) != -1) {
        switch (c) {
        case 's':
            path = optarg;
            break;
        case 'u': {
            unsigned long long v = 0;
            if (!cmdline_number(optarg, UINT32_MAX, v))
                return cmdline_usage_error("nuvctl", "--uptime takes 0..4294967295");
            uptime = static_cast<uint32_t>(v);
            break;
        }
        case 'h':
            fputs(TRAP_USAGE, stdout);
            return 0;
        default:
            return cmdline_option_error("nuvctl", c, argv, trap_options);
        }
    }
    int left = argc - optind;
    if (left < 1 || (left - 1) % 3 != 0)
        return cmdline_usage_error("nuvctl",
                                   "trap takes OID and NAME TYPE VALUE triples (see nuvctl trap "
                                   "--help)");
    std::vector<NotifyBinding> bindings;
    for (int i = optind + 1; i + 2 < argc; i += 3)
        bindings.push_back(NotifyBinding{argv[i], argv[i + 1], argv[i + 2]});
    std::vector<uint8_t> pdu;
    std::string err;
    if (!notify_build(argv[optind], uptime, bindings, pdu, err))
        return cmdline_usage_error("nuvctl", ("trap: " + err).c_str());
    if (trap_send(path, pdu, err) != 0)
        return nuvctl_fail("trap: %s: %s", path.c_str(), err.c_str());
    printf("sent a %zu-byte Notify-PDU to %s\n", pdu.size(), path.c_str());
    return 0;
}
