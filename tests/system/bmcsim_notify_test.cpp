// The emulator's notification source: sub-agents (net-snmp's agentxtrap, or
// a hand-made one) on its AgentX master socket, the relay of their
// notifications to the connected reverse channels, the reset notification
// and paced bursts.
#include "tests/system/bmcsim_system.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr const char *LISTEN = "/tmp/bmc-agentx";

class BmcsimNotify : public BmcsimTest
{
  protected:
    void start_listening(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--agentx-listen", LISTEN};
        args.insert(args.end(), more.begin(), more.end());
        start(args);
    }
};

// Checks the header of a notification packet and returns its PDU.
Bytes notification(const Bytes &pkt, uint16_t seqno)
{
    EXPECT_GE(pkt.size(), 36u);
    if (pkt.size() < 16)
        return {};
    EXPECT_EQ(get_le16(&pkt[0]), pkt.size()) << "pktsize";
    EXPECT_EQ(get_le16(&pkt[2]), seqno) << "seqno";
    EXPECT_EQ(get_le16(&pkt[4]), SNMP_AGENTX) << "cmdno";
    EXPECT_EQ(get_le16(&pkt[6]), 13) << "svc";
    EXPECT_EQ(get_le32(&pkt[8]), 0u) << "errcode";
    EXPECT_EQ(get_le32(&pkt[12]) + 16, pkt.size()) << "agentx_resp_len";
    return packet_pdu(pkt);
}

int agentxtrap(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> all = {"agentxtrap", "-x", LISTEN};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("agentxtrap", argv.data());
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int connect_subagent()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", LISTEN);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One Response-PDU (28 bytes) from the master, within 10 s.
Bytes response(int fd)
{
    Bytes b;
    long long deadline = monotonic_ms() + 10000;
    while (b.size() < 28 && monotonic_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        uint8_t buf[28];
        ssize_t r = recv(fd, buf, 28 - b.size(), 0);
        if (r <= 0)
            break;
        b.insert(b.end(), buf, buf + r);
    }
    return b;
}

void send_all(int fd, const Bytes &b)
{
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// The hex of the PDU that the event log recorded from the sub-agents, the
// n-th Notify.
std::string logged_notify(const BmcsimRun &bmc, size_t n)
{
    size_t seen = 0;
    for (const BmcsimEvent &e : bmcsim_events(bmc)) {
        if (e.event == "agentx" && e.dir == "from-subagent" && e.pdu_type == 12 && seen++ == n)
            return e.hex;
    }
    return "";
}

TEST_F(BmcsimNotify, AgentxtrapReachesEveryConnectedReverseChannel)
{
    start_listening();
    int connected = claim_connected(1);
    ASSERT_GE(connected, 0);
    // Greeted but not connected, and connected then bidden farewell.
    int hello_only = claim(2);
    ASSERT_GE(hello_only, 0);
    EXPECT_EQ(bmc_exchange(hello_only, rev_hello(1, 1)).size(), 4084u);
    int gone = claim_connected(3);
    ASSERT_GE(gone, 0);
    EXPECT_EQ(bmc_exchange(gone, rev_hello(0, 2)).size(), 4084u);

    ASSERT_EQ(agentxtrap({"1.3.6.1.4.1.10876.0.7", "1.3.6.1.2.1.1.5.0", "s", "bmc one"}), 0);
    Bytes pdu = notification(read_packet(connected), 0);
    ASSERT_GE(pdu.size(), 20u);
    EXPECT_EQ(pdu[1], 12);
    EXPECT_EQ(to_hex(pdu), logged_notify(bmc, 0)) << "not byte for byte";
    EXPECT_NE(to_hex(pdu).find(to_hex(Bytes{'b', 'm', 'c', ' ', 'o', 'n', 'e'})),
              std::string::npos);
    EXPECT_TRUE(read_packet(hello_only, 2).empty());
    EXPECT_TRUE(read_packet(gone, 2).empty());

    // A second connected channel gets the next one too.
    int second = claim_connected(4);
    ASSERT_GE(second, 0);
    ASSERT_EQ(agentxtrap({"1.3.6.1.6.3.1.1.5.3", "1.3.6.1.2.1.2.2.1.1.2", "i", "2"}), 0);
    Bytes a = notification(read_packet(connected), 1);
    Bytes b = notification(read_packet(second), 0);
    EXPECT_EQ(to_hex(a), logged_notify(bmc, 1));
    EXPECT_EQ(to_hex(a), to_hex(b));

    // agentxtrap opened, notified and closed: each answered. Its close may
    // reach the emulator after the notification has reached the host.
    int opened = 0;
    int answered = 0;
    int closed = 0;
    bmcsim_wait_events(
        bmc,
        [&](const std::vector<BmcsimEvent> &events) {
            opened = answered = closed = 0;
            for (const BmcsimEvent &e : events) {
                opened += e.event == "agentx" && e.note.find(" opened") != std::string::npos;
                answered += e.event == "agentx" && e.dir == "to-subagent";
                closed += e.event == "subagent" && e.state == "close";
            }
            return closed >= 2;
        },
        10000);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(answered, 6);
    EXPECT_EQ(closed, 2);
    for (int fd : {connected, hello_only, gone, second})
        kzo_driver_close(fd);
}

TEST_F(BmcsimNotify, SubagentSessionsFollowTheProtocol)
{
    start_listening();
    int chan = claim_connected(0);
    ASSERT_GE(chan, 0);
    int sa = connect_subagent();
    ASSERT_GE(sa, 0);
    Bytes notify =
        agentx_pdu_ids(12, 1, 5, 0x31, notify_payload(77, {1, 3, 6, 1, 4, 1, 9, 0, 1}, "x"));

    // No session yet: notOpen, nothing relayed.
    send_all(sa, notify);
    Bytes r = response(sa);
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(get_le16(&r[24]), 257);
    EXPECT_TRUE(read_packet(chan, 2).empty());

    // An Open in network byte order: answered little-endian, flags 0, with
    // a new session, the request's IDs and error 0.
    send_all(sa,
             agentx_pdu_ids(1, 0, 0x0a0b0c0d, 0x01020304, open_payload("hand made", 0x10), 0x10));
    r = response(sa);
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(to_hex(slice(r, 0, 4)), "01120000");
    uint32_t session = get_le32(&r[4]);
    EXPECT_NE(session, 0u);
    EXPECT_EQ(get_le32(&r[8]), 0x0a0b0c0du);
    EXPECT_EQ(get_le32(&r[12]), 0x01020304u);
    EXPECT_EQ(get_le32(&r[16]), 8u);
    EXPECT_LT(get_le32(&r[20]), 100u * 60) << "sysUpTime in hundredths since the start";
    EXPECT_EQ(get_le32(&r[24]), 0u) << "error and index";

    // A Notify of the session split over two writes: one answer, one relay,
    // byte for byte.
    notify =
        agentx_pdu_ids(12, session, 6, 0x32, notify_payload(78, {1, 3, 6, 1, 4, 1, 9, 0, 2}, "y"));
    send_all(sa, slice(notify, 0, 13));
    ASSERT_TRUE(wait_consumed(sa)) << "the emulator never read the first part";
    send_all(sa, slice(notify, 13));
    r = response(sa);
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(get_le32(&r[12]), 0x32u);
    EXPECT_EQ(get_le16(&r[24]), 0);
    EXPECT_EQ(to_hex(notification(read_packet(chan), 0)), to_hex(notify));

    // Ping and Close in one write: two answers; the session is gone after.
    send_all(sa, cat({agentx_pdu_ids(13, session, 7, 0x33, {}),
                      agentx_pdu_ids(2, session, 8, 0x34, {1, 0, 0, 0})}));
    r = response(sa);
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(get_le32(&r[12]), 0x33u);
    EXPECT_EQ(get_le16(&r[24]), 0);
    r = response(sa);
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(get_le32(&r[12]), 0x34u);
    EXPECT_EQ(get_le16(&r[24]), 0);
    send_all(sa, notify);
    r = response(sa);
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(get_le16(&r[24]), 257);
    EXPECT_TRUE(read_packet(chan, 2).empty());
    close(sa);
    kzo_driver_close(chan);
}

TEST_F(BmcsimNotify, ResetNotificationCarriesTheResetTrapOid)
{
    start();
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "reset")) << "no connected reverse channel";
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "reset 9")) << "a channel without holder";
    int fd = claim_connected(9);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "reset"));
    Bytes pdu = notification(read_packet(fd), 0);
    ASSERT_EQ(pdu.size(), 100u);
    // Notify, flags 0, session 0; then the IDs; payload_length 80.
    EXPECT_EQ(to_hex(slice(pdu, 0, 8)), "010c000000000000");
    EXPECT_EQ(get_le32(&pdu[16]), 80u);
    // sysUpTime.0 as TimeTicks (value not checked).
    EXPECT_EQ(to_hex(slice(pdu, 20, 24)), "43000000"
                                          "04020000"
                                          "01000000010000000300000000000000");
    // snmpTrapOID.0 = 1.3.6.1.4.1.10876.0.6061.
    EXPECT_EQ(to_hex(slice(pdu, 48)), "06000000"
                                      "06060000"
                                      "030000000100000001000000040000000100000000000000"
                                      "04040000"
                                      "010000007c2a000000000000ad170000");
    // `reset N` sends to that channel whether connected or not.
    int other = claim(10);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "reset 10"));
    EXPECT_EQ(notification(read_packet(other), 0).size(), 100u);
    EXPECT_TRUE(read_packet(fd, 2).empty());
    kzo_driver_close(other);
    kzo_driver_close(fd);
}

TEST_F(BmcsimNotify, BurstsArePacedAndLossless)
{
    start();
    int fd = claim_connected(3);
    ASSERT_GE(fd, 0);
    std::string hex =
        to_hex(agentx_pdu_ids(12, 0, 1, 1, notify_payload(5, {1, 3, 6, 1, 4, 1, 9}, "b")));
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "notify 3 " + hex + " rate 0"));
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "notify 3 zz"));

    // 40 at 400 per second: about 100 ms from the first to the last.
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "notify 3 " + hex + " count 40 rate 400"));
    long long first = 0;
    for (uint16_t i = 0; i < 40; i++) {
        Bytes pkt = read_packet(fd);
        if (i == 0)
            first = monotonic_ms();
        ASSERT_EQ(to_hex(notification(pkt, i)), hex) << "packet " << i;
    }
    long long took = monotonic_ms() - first;
    EXPECT_GE(took, 90);
    EXPECT_LT(took, 10000);

    // 3000 as fast as the host takes them, while the host does not read
    // for a while: nothing is lost, order is kept, the control socket
    // answers meanwhile.
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "notify all " + hex + " count 3000 quiet"));
    // Sending has begun and waits for the host, whose queue is full.
    EXPECT_TRUE(wait_until(
        [&] {
            for (const std::string &l : bmcsim_ctl(bmc, "show")) {
                if (l.rfind("burst 3 ", 0) == 0)
                    return strtol(l.c_str() + 8, nullptr, 10) > 0;
            }
            return false;
        },
        10000))
        << "the burst should wait for the host";
    for (uint16_t i = 0; i < 3000; i++) {
        Bytes pkt = read_packet(fd);
        ASSERT_EQ(pkt.size(), hex.size() / 2 + 16) << "packet " << i;
        ASSERT_EQ(get_le16(&pkt[2]), 40 + i) << "packet " << i;
    }
    BmcsimEvent done = bmcsim_wait_event(
        bmc,
        [](const BmcsimEvent &e) {
            return e.event == "notify" && e.state == "done" &&
                   bmcsim_event_field(e.line, "count") == "3000";
        },
        2000);
    EXPECT_EQ(bmcsim_event_field(done.line, "sent"), "3000");
    int lost = 0;
    int logged = 0;
    for (const BmcsimEvent &e : bmcsim_events(bmc)) {
        lost += e.event == "lost";
        logged += e.dir == "out" && e.cmdno == SNMP_AGENTX;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(logged, 40) << "a quiet burst's packets were logged";

    // A slow burst can be stopped.
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "notify 3 " + hex + " count 100 rate 2"));
    EXPECT_FALSE(read_packet(fd).empty());
    EXPECT_EQ(bmcsim_ctl(bmc, "notify stop"), (std::vector<std::string>{"stopped 1", "ok"}));
    EXPECT_TRUE(read_packet(fd, 3).empty());
    kzo_driver_close(fd);
}

} // namespace
