#include "tests/soak/soak_sink.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/soak/soak.h"
#include "tests/soak/soak_agents.h"
#include "tests/system/faults_udp_sink.h"

DestCounts g_dest[SOAK_DESTS];
bool g_planted_armed = false;
uint32_t g_planted_id = 0;

namespace
{

int fd = -1;
FileTail trapd_log;

// The reset notification's SNMPv1 identity as the datagram and snmptrapd's
// log show it: enterprise 1.3.6.1.4.1.10876, specific-trap 6061.
const std::string RESET_ENTERPRISE_BER = std::string("\x2b\x06\x01\x04\x01\xd4\x7c", 7);
const std::string RESET_SPECIFIC_BER = std::string("\x02\x02\x17\xad", 4);

void count(int d, const std::string &bytes, bool is_reset)
{
    DestCounts &c = g_dest[d];
    c.datagrams++;
    std::vector<uint32_t> ids = soak_ids_in(bytes);
    if (g_planted_id != 0 && ids.size() == 1 && ids.front() == g_planted_id)
        return; // the planted loss, at every destination
    if (ids.empty()) {
        if (is_reset) {
            c.resets++;
        } else {
            c.stray++;
            if (c.first_stray.empty())
                c.first_stray = bytes.substr(0, 200);
        }
        return;
    }
    if (c.arrived.size() < g_items.size())
        c.arrived.resize(g_items.size(), 0);
    for (uint32_t id : ids)
        c.arrived[id - 1]++;
}

bool plant(const std::string &bytes)
{
    if (!g_opt.plant_loss || g_planted_id != 0 || !g_planted_armed)
        return false;
    // One of an agent's notifications with two more behind it on its
    // connection: their arrival shows that the daemon sent it too, and the
    // end of the run need not wait for it.
    std::vector<uint32_t> ids = soak_ids_in(bytes);
    if (ids.size() != 1 || soak_item(ids.front()).kind != ITEM_AGENT_NOTIFY)
        return false;
    const Item &it = soak_item(ids.front());
    if (static_cast<size_t>(it.seq) + 2 >= g_rev_conns[it.conn].items.size())
        return false;
    g_planted_id = ids.front();
    // What snmptrapd already logged of it is taken back too.
    if (g_dest[1].arrived.size() >= g_planted_id)
        g_dest[1].arrived[g_planted_id - 1] = 0;
    return true;
}

} // namespace

bool sink_open()
{
    fd = udp_trap_socket(SOCK_NONBLOCK);
    trapd_log.path = g_opt.dir + "/trapd.log";
    return fd >= 0;
}

int sink_fd()
{
    return fd;
}

void sink_drain()
{
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::string d(buf.data(), static_cast<size_t>(n));
        g_dest[0].received++;
        if (plant(d))
            continue;
        bool reset = d.find(RESET_ENTERPRISE_BER) != std::string::npos &&
                     d.find(RESET_SPECIFIC_BER) != std::string::npos;
        count(0, d, reset);
    }
    for (const std::string &line : tail_lines(trapd_log)) {
        if (line.rfind("TRAP|", 0) != 0)
            continue;
        g_dest[1].received++;
        bool reset = line.find("|.1.3.6.1.4.1.10876|") != std::string::npos &&
                     line.find("6061|") != std::string::npos;
        count(1, line, reset);
    }
}

int sink_arrived(int d, uint32_t id)
{
    const std::vector<int> &a = g_dest[d].arrived;
    return id >= 1 && id <= a.size() ? a[id - 1] : 0;
}

void sink_read_drops()
{
    // /proc/net/udp: "sl local_address rem_address st ... drops", the local
    // address as hex of the address in host order and the port.
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local;
        f >> sl >> local;
        std::string field;
        std::vector<std::string> rest;
        while (f >> field)
            rest.push_back(field);
        if (rest.empty())
            continue;
        long drops = strtol(rest.back().c_str(), nullptr, 10);
        if (local == "0100007F:00A2")
            g_dest[0].socket_drops = drops;
        else if (local == "0200007F:00A2")
            g_dest[1].socket_drops = drops;
    }
}
