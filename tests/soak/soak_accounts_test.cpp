// The accountant's rules on small hand-made runs: an event log of the
// emulator written line by line, the arrivals at the destinations, and what
// the agents did; then the verdicts. Each case says which losses a rule
// explains and which stay unexplained (a finding that names the id).
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/soak/soak.h"
#include "tests/soak/soak_accounts.h"
#include "tests/soak/soak_agents.h"
#include "tests/soak/soak_bmc_log.h"
#include "tests/soak/soak_events.h"
#include "tests/soak/soak_sink.h"
#include "tests/soak/soak_syslog.h"
#include "tests/support/channel_packets.h"
#include "tests/support/hex.h"
#include "tests/support/named_cases.h"

namespace
{

// Channel number written into every event line. notify() repeats it as text in its note, from
// which settle_bmc() takes the channel when a notification has no packet, so the two must change
// together.
constexpr int CH = 15;

// One hand-made run: the emulator's event log as it is written, and the
// items of the ledger.
struct Scene {
    // Opened by the test, not here; the stream's destructor flushes and closes it when the Scene
    // goes out of scope.
    std::ofstream log;
    double t = 1000;

    // Writes one JSON event per line; `fields` is spliced in as it stands and must therefore begin
    // with its own comma.
    void line(const std::string &event, const std::string &fields = "")
    {
        // Stepped before writing, so the first event is at 1000.001 and `t` afterwards holds the
        // time of the last event written. Cases rely on this when they push `s.t` as a stop time:
        // it falls within the session's start and end, as stop_during() demands.
        t += 0.001;
        char head[96];
        snprintf(head, sizeof(head), "{\"time\":%.6f,\"event\":\"%s\",\"channel\":%d", t,
                 event.c_str(), CH);
        log << head << fields << "}\n";
    }
    // The sequence number, command and errcode fields are read back from the packet's own header,
    // so they cannot disagree with the hex text. The packet needs at least 12 bytes, as the
    // errcode is read from offsets 8 to 11.
    void packet(const char *dir, const Bytes &pkt, const std::string &more = "")
    {
        line("packet",
             std::string(",\"dir\":\"") + dir + "\",\"len\":" + std::to_string(pkt.size()) +
                 ",\"seqno\":" + std::to_string(get_le16(&pkt[2])) +
                 ",\"cmdno\":" + std::to_string(get_le16(&pkt[4])) + ",\"errcode\":" +
                 std::to_string(get_le32(&pkt[8])) + more + ",\"hex\":\"" + to_hex(pkt) + "\"");
    }
    // A reverse session up to its connected state.
    void connected()
    {
        // Both exchanges need their answer: with the second one left out, the next notification
        // would count as the connect's answer.
        line("grant");
        packet("in", rev_hello(0, NUV_HELLO_REV));
        packet("out", bmc_rev_answer(0, 0, 0, 4084));
        packet("in", rev_hello(0, NUV_HELLO_CONNECT));
        packet("out", bmc_rev_answer(0, 0, 0, 4084));
    }
    // A notification with a new id, sent on the session with `seqno`.
    uint32_t notify(uint16_t seqno)
    {
        uint32_t id = soak_item_new(ITEM_BMC_NOTIFY, VIA_CTL);
        // Without this, kept_back() would count the item as not sent and report its arrival as a
        // finding.
        soak_item(id).emitted = true;
        soak_item(id).note = "queued 1 on channel 15";
        // Seeded by the id, so the same item gets the same random draws on each run.
        Rng r = rng_seeded(id);
        Bytes pkt = bmc_agentx_packet(soak_notify_pdu(id, r, 0, 0, id));
        put_le16(&pkt[2], seqno);
        packet("out", pkt);
        return id;
    }
    // The BMC's own reset notification (little-endian, as the emulator
    // writes it).
    void reset(uint16_t seqno)
    {
        // No ledger item is made for it: it matters only as a packet of the session, whose place
        // decides which later ones are behind the reset.
        AgentxPdu b;
        b.network_order = false;
        b.uptime(1).trap_oid("1.3.6.1.4.1.10876.0.6061");
        Bytes pkt = bmc_agentx_packet(b.pdu());
        put_le16(&pkt[2], seqno);
        packet("out", pkt);
    }
    // A reboot order with a new id as its reason, sent on the session with
    // `seqno`, which the daemon announced.
    void order(uint16_t seqno)
    {
        uint32_t id = soak_item_new(ITEM_ORDER, VIA_ORDER);
        soak_item(id).emitted = true;
        std::string reason = soak_id_text(id);
        Bytes text(reason.begin(), reason.end());
        text.push_back(0);
        packet("out", channel_packet(TLNK_SHUTDOWN, seqno, 1, 600, text));
        // The facts are indexed by id - 1 and no system log is read in these tests, so the
        // announcement is entered by hand. Growing the vector keeps what earlier orders entered.
        g_log.announced.resize(g_items.size(), 0);
        g_log.announced[id - 1] = 1;
    }
    // Its place relative to bye() matters: a reply logged before the farewell shows that the loop
    // read the order, one logged after it only that the farewell did.
    void order_reply() { packet("in", channel_packet(TLNK_SHUTDOWN_REPLY, 1, 0, 0, {}, 12)); }
    void bye() { packet("in", rev_hello(0, NUV_HELLO_BYE)); }
};

// Marks `id` arrived at both destinations.
void arrived(uint32_t id)
{
    for (DestCounts &d : g_dest) {
        // Items made later lie beyond this size; the test grows the vectors once more after the
        // scene.
        d.arrived.resize(g_items.size(), 0);
        d.arrived[id - 1] = 1;
    }
}

// An agent connection that wrote `n` notifications, made while nuvrev #1's
// listener ran.
std::vector<uint32_t> agent_connection(int n)
{
    RevConn c;
    // Chosen to lie between the listener's start at 1999 and its possible end at 2002, so that
    // listener_at() finds that listener and the stop rule can apply.
    c.connected = 2000;
    c.closed = 2001;
    for (int i = 0; i < n; i++) {
        uint32_t id = soak_item_new(ITEM_AGENT_NOTIFY, VIA_AGENT);
        Item &it = soak_item(id);
        it.emitted = true;
        // The index this connection gets when it is pushed below, so it must be taken before the
        // push.
        it.conn = static_cast<int>(g_rev_conns.size());
        // Equals the position in `c.items`; settle_agent() searches from seq + 1 for a later
        // arrival.
        it.seq = i;
        c.items.push_back(id);
    }
    g_rev_conns.push_back(c);
    return c.items;
}

void nuvrev_listener(bool stopped)
{
    DaemonInstance d;
    d.number = 1;
    d.started = 1999;
    d.listener = 100;
    d.stop_asked = stopped;
    // Zero means still running. `ended` is left alone, so settle_processes() has no end of the
    // daemon itself to judge.
    d.listener_ended = stopped ? 2002 : 0;
    g_nuvrev_runs.push_back(d);
}

// When a rule is named, the unexplained count must also be zero; with RULE_COUNT, every rule's
// count must be.
struct Expect {
    LossRule rule; // RULE_COUNT: the lost ones are unexplained
    int lost;      // how many of the scene's losses, at each destination
};

struct AccountCase {
    const char *label;
    std::function<void(Scene &)> scene;
    Expect expect;
};

// Found by GoogleTest through argument-dependent lookup; it prints the label for a failing
// parameter.
void PrintTo(const AccountCase &c, std::ostream *os)
{
    *os << c.label;
}

// The scenes are stored as functions and run inside the test body, so they fill the global ledgers
// only after SetUp() has emptied them.
const AccountCase CASES[] = {
    {"everything that arrived is delivered, nothing is lost",
     [](Scene &s) {
         s.connected();
         arrived(s.notify(0));
         arrived(s.notify(1));
     },
     {RULE_COUNT, 0}},
    {"a notification between two that arrived is an unexplained loss",
     [](Scene &s) {
         s.connected();
         arrived(s.notify(0));
         // The third packet's arrival puts the read mark past this one, so it cannot be an unread
         // tail.
         s.notify(1);
         arrived(s.notify(2));
     },
     {RULE_COUNT, 1}},
    {"what follows the BMC's reset on its session is set aside by the farewell",
     [](Scene &s) {
         s.connected();
         arrived(s.notify(0));
         // The farewell marks the reset itself as read. Both later packets are then lost behind
         // it, and explain_out() tests that rule before the one for unread tails.
         s.reset(1);
         s.notify(2);
         s.notify(3);
         s.bye();
         s.line("release");
     },
     {RULE_BEHIND_RESET, 2}},
    {"the unread tail at the BMC's hang-up is explained",
     [](Scene &s) {
         s.connected();
         arrived(s.notify(0));
         s.notify(1);
         s.notify(2);
         s.line("hangup", ",\"note\":\"control\"");
     },
     {RULE_UNREAD_AT_END, 2}},
    {"the unread tail of a session the host closed without cause is unexplained",
     [](Scene &s) {
         s.connected();
         arrived(s.notify(0));
         s.notify(1);
         // A release with no farewell and no failed exchange gives end_cause() nothing to return.
         s.line("release");
     },
     {RULE_COUNT, 1}},
    {"a farewell with neither a reset nor a stop request leaves its tail unexplained",
     [](Scene &s) {
         s.connected();
         arrived(s.notify(0));
         s.notify(1);
         s.bye();
         s.line("release");
     },
     {RULE_COUNT, 1}},
    {"a farewell on a stop request leaves its tail explained",
     [](Scene &s) {
         s.connected();
         arrived(s.notify(0));
         s.notify(1);
         g_stop_times.push_back(s.t);
         s.bye();
         s.line("release");
     },
     {RULE_UNREAD_AT_END, 1}},
    {"what a farewell on a stop request read before an order it carried out is explained",
     [](Scene &s) {
         s.connected();
         arrived(s.notify(0));
         s.notify(1);
         s.notify(2);
         s.order(3);
         g_stop_times.push_back(s.t);
         s.bye();
         // Replied to after the farewell, so loop_replies() gives 0 and the order does not move
         // the read mark. It stays at the first notification, leaving the next two unread.
         s.order_reply();
         s.line("release");
     },
     {RULE_UNREAD_AT_END, 2}},
    {"a notification before an order that the loop carried out is no farewell's",
     [](Scene &s) {
         s.connected();
         arrived(s.notify(0));
         s.notify(1);
         s.order(2);
         // Replied to before the farewell, so the order moves the read mark past the lost
         // notification; the stop request then no longer excuses it.
         s.order_reply();
         g_stop_times.push_back(s.t);
         s.bye();
         s.line("release");
     },
     {RULE_COUNT, 1}},
    {"a notification that a connect waiting for its dropped answer read is explained",
     [](Scene &s) {
         s.line("grant");
         s.packet("in", rev_hello(0, NUV_HELLO_REV));
         s.packet("out", bmc_rev_answer(0, 0, 0, 4084));
         s.packet("in", rev_hello(0, NUV_HELLO_CONNECT));
         s.line("fault", ",\"note\":\"answer dropped (drop)\"");
         // The later arrival moves the read mark past this packet, yet the loss is explained
         // because explain_out() checks for a packet taken by the exchange before it looks at the
         // mark.
         s.notify(0);
         arrived(s.notify(1));
     },
     {RULE_TAKEN_FOR_ANSWER, 1}},
    {"an order carried out while the connect waits leaves the connect waiting",
     [](Scene &s) {
         s.line("grant");
         s.packet("in", rev_hello(0, NUV_HELLO_REV));
         s.packet("out", bmc_rev_answer(0, 0, 0, 4084));
         s.packet("in", rev_hello(0, NUV_HELLO_CONNECT));
         s.line("fault", ",\"note\":\"answer dropped (drop)\"");
         // Built directly instead of with order(): it carries no id, so there is no ledger item to
         // settle.
         s.packet("out", channel_packet(TLNK_SHUTDOWN, 0, 2, 0, {0}));
         s.packet("in", channel_packet(TLNK_SHUTDOWN_REPLY, 1, 0, 0, {}, 12));
         s.notify(1);
         arrived(s.notify(2));
     },
     {RULE_TAKEN_FOR_ANSWER, 1}},
    {"once the connect has its answer, a lost notification is not the connect's",
     [](Scene &s) {
         s.connected();
         s.notify(0);
         arrived(s.notify(1));
     },
     {RULE_COUNT, 1}},
    {"a notification raised with no connected session is explained",
     [](Scene &s) {
         s.connected();
         uint32_t id = soak_item_new(ITEM_BMC_NOTIFY, VIA_CTL);
         // No packet is logged for this item, so settle_bmc() decides by the note's text alone.
         soak_item(id).emitted = true;
         soak_item(id).note = "error: no connected reverse channel";
     },
     {RULE_NO_SESSION, 1}},
    {"an agent's notification lost before one that arrived is unexplained",
     [](Scene &) {
         // The listener did stop, but settle_agent() looks for a later arrival first, and the
         // third notification's arrival rules the excuse out.
         nuvrev_listener(true);
         std::vector<uint32_t> ids = agent_connection(3);
         arrived(ids[0]);
         arrived(ids[2]);
     },
     {RULE_COUNT, 1}},
    {"an agent's unread tail is explained when its listener obeyed a stop request",
     [](Scene &) {
         nuvrev_listener(true);
         std::vector<uint32_t> ids = agent_connection(3);
         arrived(ids[0]);
     },
     {RULE_LISTENER_STOPPED, 2}},
    {"an agent's unread tail is unexplained while its listener took no stop request",
     [](Scene &) {
         nuvrev_listener(false);
         std::vector<uint32_t> ids = agent_connection(3);
         arrived(ids[0]);
     },
     {RULE_COUNT, 2}},
};

class SoakAccounts : public ::testing::TestWithParam<AccountCase>
{
  protected:
    void SetUp() override
    {
        // An array, not a pointer to a literal, because mkdtemp() writes the final name into it.
        char dir[] = "/tmp/soak-accounts-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_opt.dir = dir;
        // The ledgers are globals that outlive a case. g_acc is not among them here because
        // accounts_settle() starts it afresh.
        g_items.clear();
        g_findings.clear();
        g_rev_conns.clear();
        g_nuvrev_runs.clear();
        g_stop_times.clear();
        g_fwd_sessions.clear();
        g_requests.clear();
        g_log = SyslogFacts{};
        for (DestCounts &d : g_dest)
            d = DestCounts{};
        g_final_stop = 0;
        bmc_log_reset();
    }
    void TearDown() override
    {
        // rmdir() removes only an empty directory, so the log goes first.
        unlink((g_opt.dir + "/events.jsonl").c_str());
        rmdir(g_opt.dir.c_str());
    }
};

TEST_P(SoakAccounts, ExplainsWhatTheRulesAllowAndNothingElse)
{
    const AccountCase &c = GetParam();
    {
        // The inner scope ends the Scene, and with it the open stream, before the log is read;
        // otherwise buffered lines could be absent from the file.
        Scene s;
        s.log.open(g_opt.dir + "/events.jsonl");
        c.scene(s);
    }
    for (DestCounts &d : g_dest)
        d.arrived.resize(g_items.size(), 0);
    // Must come before the settling, which works from the sessions and traces taken from the log.
    bmc_log_read();
    accounts_settle();

    long lost[SOAK_DESTS] = {};
    long unexplained[SOAK_DESTS] = {};
    for (int d = 0; d < SOAK_DESTS; d++) {
        const Tally &b = g_acc.bmc[VIA_CTL][d];
        const Tally &a = g_acc.agent[d];
        for (int r = 0; r < RULE_COUNT; r++) {
            // With RULE_COUNT expected, no index matches, so all rules are checked for zero.
            if (r != c.expect.rule) {
                EXPECT_EQ(b.explained[r] + a.explained[r], 0) << g_loss_rules[r].name;
            }
        }
        // RULE_COUNT is one past the end of `explained`, so it must not be used as an index.
        lost[d] = c.expect.rule == RULE_COUNT
                      ? 0
                      : b.explained[c.expect.rule] + a.explained[c.expect.rule];
        unexplained[d] = b.unexplained + a.unexplained;
    }
    for (int d = 0; d < SOAK_DESTS; d++) {
        if (c.expect.rule == RULE_COUNT) {
            EXPECT_EQ(unexplained[d], c.expect.lost) << g_dest_names[d];
        } else {
            EXPECT_EQ(lost[d], c.expect.lost) << g_dest_names[d];
            EXPECT_EQ(unexplained[d], 0) << g_dest_names[d];
        }
    }
    // Every finding names an unexplained loss, one per destination and id.
    EXPECT_EQ(g_findings.size(), static_cast<size_t>(unexplained[0] + unexplained[1]));
    // rfind() from position 0 is a prefix test. A single notification lost everywhere gives two
    // such findings, one for each destination.
    for (const std::string &f : g_findings)
        EXPECT_EQ(f.rfind("unexplained loss: soak:", 0), 0u) << f;
}

INSTANTIATE_TEST_SUITE_P(Rules, SoakAccounts, ::testing::ValuesIn(CASES), LabelName());

} // namespace
