// The emulator's AgentX bridge: PDUs of a channel's AgentX packets reach a
// real master agent (net-snmp's snmpd) and its PDUs come back as packets;
// a small fake master shows how the master's stream is cut.
#include "tests/system/bmcsim_system.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

class BmcsimBridge : public BmcsimTest
{
  protected:
    SnmpMaster master;
    int listener = -1;

    void TearDown() override
    {
        BmcsimTest::TearDown();
        snmp_master_stop(master);
        if (listener >= 0)
            close(listener);
    }

    // A fake master on TCP 127.0.0.1; its address for --agentx-master.
    std::string fake_master()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(listener, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        return "tcp:127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    }

    // The emulator's next connection to the fake master, -1 after 2 s.
    int accept_master()
    {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return -1;
        return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Reads exactly n bytes from a stream (10 s at most); fewer on time-out or EOF.
Bytes read_stream(int fd, size_t n)
{
    Bytes b;
    long long deadline = monotonic_ms() + 10000;
    while (b.size() < n && monotonic_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        uint8_t buf[4096];
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - b.size()), 0);
        if (r <= 0)
            break;
        b.insert(b.end(), buf, buf + r);
    }
    return b;
}

// True when the peer closes the stream within 2 s.
bool sees_eof(int fd)
{
    pollfd p{fd, POLLIN, 0};
    uint8_t c;
    return poll(&p, 1, 10000) == 1 && recv(fd, &c, 1, 0) == 0;
}

// Checks the header of an AgentX packet from the BMC and returns its PDU.
Bytes bmc_agentx(const Bytes &pkt, uint16_t seqno)
{
    EXPECT_GE(pkt.size(), 36u);
    if (pkt.size() < 16)
        return {};
    EXPECT_EQ(get_le16(&pkt[0]), pkt.size()) << "pktsize";
    EXPECT_EQ(get_le16(&pkt[2]), seqno) << "seqno";
    EXPECT_EQ(get_le16(&pkt[4]), SNMP_AGENTX_REPLY) << "cmdno";
    EXPECT_EQ(get_le16(&pkt[6]), 13) << "svc";
    EXPECT_EQ(get_le32(&pkt[8]), 0u) << "errcode";
    EXPECT_EQ(get_le32(&pkt[12]) + 16, pkt.size()) << "agentx_resp_len";
    return packet_pdu(pkt);
}

pid_t run_snmpget(int port, const std::string &oid, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        FILE *f = freopen(out.c_str(), "w", stdout);
        (void)f;
        std::string peer = "127.0.0.1:" + std::to_string(port);
        execlp("snmpget", "snmpget", "-v2c", "-c", "public", "-Oqv", "-t", "5", "-r", "0", "-M",
               "/dev/null", peer.c_str(), oid.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(BmcsimBridge, RealMasterServesAnSnmpGetThroughTheChannel)
{
    ASSERT_TRUE(snmp_master_start(master)) << "snmpd did not come up";
    start({"--agentx-master", master.socket});
    int fd = claim(2);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bmc_exchange(fd, fwd_hello(0, 1)).size(), 12u);

    // Open: the master's Response comes back with the request's seqno.
    Bytes open = agentx_pdu_ids(1, 0, 0, 0x51, open_payload("bmcsim bridge test"));
    Bytes resp = bmc_agentx(bmc_exchange(fd, host_agentx_packet(1, open)), 1);
    ASSERT_GE(resp.size(), 28u);
    EXPECT_EQ(resp[1], 18);
    EXPECT_EQ(pdu32(resp, 12), 0x51u);
    EXPECT_EQ(get_le16(&resp[24]), 0) << "Open refused";
    uint32_t session = pdu32(resp, 4);
    EXPECT_NE(session, 0u);

    Bytes reg = agentx_pdu_ids(3, session, 0, 0x52, register_payload({1, 3, 6, 1, 4, 1, 99999}));
    resp = bmc_agentx(bmc_exchange(fd, host_agentx_packet(2, reg)), 2);
    ASSERT_GE(resp.size(), 28u);
    EXPECT_EQ(get_le16(&resp[24]), 0) << "Register refused";

    // An SNMP manager asks the master; the master asks us through the
    // channel, with a seqno of the BMC's own counter.
    pid_t get = run_snmpget(master.port, "1.3.6.1.4.1.99999.1.0", "/tmp/snmpget.out");
    ASSERT_GT(get, 0);
    Bytes req = bmc_agentx(read_packet(fd, 40), 0);
    ASSERT_GE(req.size(), 24u);
    EXPECT_EQ(req[1], 5) << "a Get-PDU";
    size_t name_len = 4 + 4 * req[20];
    ASSERT_GE(req.size(), 20 + name_len);
    Bytes name = slice(req, 20, name_len);
    name[2] = 0; // include
    Bytes value = cat({varbind_head(4, name, req[2]), agentx_octets("through the bridge", req[2])});
    Bytes answer = agentx_pdu_ids(18, pdu32(req, 4), pdu32(req, 8), pdu32(req, 12),
                                  response_payload(0, 0, 0, value, req[2]), req[2] & 0x10);
    Bytes pkt = host_agentx_packet(3, answer, SNMP_AGENTX_REPLY);
    ASSERT_EQ(kzo_driver_write(fd, pkt.data(), pkt.size()), static_cast<ssize_t>(pkt.size()));
    int status = 0;
    ASSERT_EQ(waitpid(get, &status, 0), get);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(file_text("/tmp/snmpget.out"), "\"through the bridge\"\n");

    Bytes closing = agentx_pdu_ids(2, session, 0, 0x53, {1, 0, 0, 0});
    resp = bmc_agentx(bmc_exchange(fd, host_agentx_packet(4, closing)), 4);
    ASSERT_GE(resp.size(), 28u);
    EXPECT_EQ(pdu32(resp, 12), 0x53u);
    ASSERT_EQ(bmc_exchange(fd, fwd_hello(5, 2)).size(), 12u);
    BmcsimEvent closed = bmcsim_wait_event(
        bmc, [](const BmcsimEvent &e) { return e.event == "master" && e.state == "closed"; },
        10000);
    EXPECT_EQ(closed.note, "bye");
    kzo_driver_close(fd);

    // Both ways logged, in order.
    std::vector<long> to_master;
    std::vector<long> from_master;
    for (const BmcsimEvent &e : bmcsim_events(bmc)) {
        if (e.event == "agentx" && e.dir == "to-master")
            to_master.push_back(e.pdu_type);
        if (e.event == "agentx" && e.dir == "from-master")
            from_master.push_back(e.pdu_type);
    }
    EXPECT_EQ(to_master, (std::vector<long>{1, 3, 18, 2}));
    EXPECT_EQ(from_master, (std::vector<long>{18, 18, 5, 18}));
}

TEST_F(BmcsimBridge, MastersStreamIsCutIntoOnePacketPerPdu)
{
    start({"--agentx-master", fake_master()});
    int fd = claim(7);
    ASSERT_GE(fd, 0);
    Bytes a = agentx_pdu_ids(1, 0, 0, 0x11, open_payload("a"));
    Bytes b = agentx_pdu_ids(5, 9, 0, 0x22, agentx_oid({1, 3, 6, 1, 4, 1, 5}));

    // Before the hello nothing is passed and no connection is made.
    Bytes early = host_agentx_packet(39, a);
    ASSERT_EQ(kzo_driver_write(fd, early.data(), early.size()), static_cast<ssize_t>(early.size()));
    BmcsimEvent e = bmcsim_wait_event(
        bmc, [](const BmcsimEvent &ev) { return ev.dir == "in" && ev.seqno == 39; }, 10000);
    EXPECT_NE(e.note.find("before the hello"), std::string::npos) << e.note;

    ASSERT_EQ(bmc_exchange(fd, fwd_hello(0, 1)).size(), 12u);
    int m = accept_master();
    ASSERT_GE(m, 0) << "no connection to the master after the hello";

    // Host to master: the PDUs byte for byte, without the packets' padding.
    for (auto [seqno, pdu] : {std::pair<uint16_t, Bytes>{40, a}, {41, b}}) {
        Bytes pkt = host_agentx_packet(seqno, pdu);
        ASSERT_EQ(kzo_driver_write(fd, pkt.data(), pkt.size()), static_cast<ssize_t>(pkt.size()));
    }
    EXPECT_EQ(to_hex(read_stream(m, a.size() + b.size())), to_hex(cat({a, b})));

    // Two answers in one write: two packets, each with its request's seqno.
    Bytes ra = agentx_pdu_ids(18, 3, 0, 0x11, response_payload(7, 0, 0));
    Bytes rb = agentx_pdu_ids(18, 3, 0, 0x22, response_payload(8, 0, 0));
    Bytes both = cat({rb, ra});
    ASSERT_EQ(send(m, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
    EXPECT_EQ(to_hex(bmc_agentx(read_packet(fd), 41)), to_hex(rb));
    EXPECT_EQ(to_hex(bmc_agentx(read_packet(fd), 40)), to_hex(ra));

    // A PDU split over three writes, answering nothing: one packet, the
    // BMC's counter.
    Bytes split = agentx_pdu_ids(18, 3, 0, 0x77, response_payload(9, 0, 0, agentx_octets("split")));
    for (auto [from, len] : {std::pair<size_t, size_t>{0, 7}, {7, 20}, {27, 100}}) {
        Bytes part = slice(split, from, len);
        ASSERT_EQ(send(m, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
        ASSERT_TRUE(wait_consumed(m)) << "the emulator never read the part";
    }
    EXPECT_EQ(to_hex(bmc_agentx(read_packet(fd), 0)), to_hex(split));

    // Network byte order: payload_length read big-endian.
    Bytes big = agentx_pdu_ids(12, 3, 0, 0x01020304, agentx_octets("big-endian", 0x10), 0x10);
    // A PDU that cannot fit into a packet is thrown away whole, and the
    // stream stays in step.
    Bytes huge = agentx_pdu_ids(12, 3, 0, 0x99, Bytes(4100, 0xAB));
    Bytes after = agentx_pdu_ids(13, 3, 0, 0x100, {});
    Bytes rest = cat({big, huge, after});
    ASSERT_EQ(send(m, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(to_hex(bmc_agentx(read_packet(fd), 1)), to_hex(big));
    EXPECT_EQ(to_hex(bmc_agentx(read_packet(fd), 2)), to_hex(after));
    e = bmcsim_wait_event(
        bmc, [](const BmcsimEvent &ev) { return ev.event == "agentx" && ev.packet_id == 0x99; },
        1000);
    EXPECT_NE(e.note.find("does not fit"), std::string::npos) << e.note;

    // The bye closes the master connection; a new hello opens another,
    // which the holder's close ends.
    ASSERT_EQ(bmc_exchange(fd, fwd_hello(1, 2)).size(), 12u);
    EXPECT_TRUE(sees_eof(m));
    close(m);
    ASSERT_EQ(bmc_exchange(fd, fwd_hello(2, 1)).size(), 12u);
    m = accept_master();
    ASSERT_GE(m, 0);
    kzo_driver_close(fd);
    EXPECT_TRUE(sees_eof(m));
    close(m);
    e = bmcsim_wait_event(
        bmc,
        [](const BmcsimEvent &ev) {
            return ev.event == "master" && ev.state == "closed" && ev.note != "bye";
        },
        1000);
    EXPECT_EQ(e.note, "the host released the channel");
}

TEST_F(BmcsimBridge, UnreachableMasterIsLoggedAndRetried)
{
    start({"--agentx-master", "/tmp/no-master-here"});
    int fd = claim(1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bmc_exchange(fd, fwd_hello(0, 1)).size(), 12u);
    Bytes pkt = host_agentx_packet(1, agentx_pdu_ids(1, 0, 0, 1, open_payload("x")));
    ASSERT_EQ(kzo_driver_write(fd, pkt.data(), pkt.size()), static_cast<ssize_t>(pkt.size()));
    BmcsimEvent in = bmcsim_wait_event(
        bmc, [](const BmcsimEvent &ev) { return ev.dir == "in" && ev.seqno == 1; }, 10000);
    EXPECT_NE(in.note.find("no connection to the AgentX master"), std::string::npos) << in.note;
    int failures = 0;
    for (const BmcsimEvent &e : bmcsim_events(bmc))
        failures += e.event == "master" && e.state == "failed";
    EXPECT_EQ(failures, 2) << "one at the hello, one again for the PDU";
    // The channel itself keeps working.
    EXPECT_EQ(bmc_exchange(fd, fwd_hello(2, 2)).size(), 12u);
    kzo_driver_close(fd);
}

} // namespace
