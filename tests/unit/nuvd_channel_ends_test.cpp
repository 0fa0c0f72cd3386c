// The forward greeting and the farewell, on the script driver: what goes
// out on the channel, how each kind of answer is judged, and that the
// farewell leaves the channel closed.
#include <cerrno>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "nuvd/hello_fwd.h"
#include "proxy/shutdown_pending.h"
#include "proxy/shutdown_record.h"
#include "proxy/shutdown_timer.h"
#include "tests/support/named_cases.h"
#include "tests/support/shutdown_timers.h"
#include "tests/unit/nuvd_test_util.h"
#include "utils/kzo_channel.h"

namespace
{

// The number the script driver knows the channel by. The daemon's calls take `bmc_fd` instead, so
// `SetUp` checks that this descriptor leads to this number.
constexpr int CH = 15;

class ChannelEndsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        nuvd_state_reset();
        script_offer(CH);
        bmc_init();
        ASSERT_EQ(script_channel_of(bmc_fd), CH);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, agent), 0);
    }
    void TearDown() override
    {
        script_reset();
        close(agent[0]);
        close(agent[1]);
    }

    // Greets on the current channel, the sub-agent on the other end of
    // `agent`.
    int greet() { return do_hello_fwd(bmc_fd, agent[0]); }

    // What the sub-agent has received so far.
    Bytes agent_received()
    {
        Bytes got;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = recv(agent[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            got.insert(got.end(), buf, buf + n);
        return got;
    }

    int agent[2] = {-1, -1};
};

TEST_F(ChannelEndsTest, BmcInitOpensOnceAndKeepsTheChannel)
{
    // `SetUp` has made the first call, so this one is the second. The attempt count staying at 1
    // shows that it returns without trying to open again.
    int first = bmc_fd;
    bmc_init();
    EXPECT_EQ(bmc_fd, first);
    EXPECT_EQ(script_open_attempts().size(), 1u);
}

TEST_F(ChannelEndsTest, BmcInitLeavesMinusOneWhenNoChannelIsFree)
{
    // This takes back the channel that `SetUp` offered. `bmc_fd` must also be set to -1 by hand,
    // or `bmc_init` would just keep the descriptor it already has.
    script_reset();
    bmc_fd = -1;
    bmc_init();
    EXPECT_EQ(bmc_fd, -1);
}

TEST_F(ChannelEndsTest, GreetingSendsTheHelloAndTakesANumber)
{
    proxy_seqno = 7;
    script_read_packet(CH, hello_answer(7));
    EXPECT_EQ(greet(), 0);
    EXPECT_EQ(writes_on(CH), (std::vector<Bytes>{{0x0c, 0, 7, 0, 0x93, 0, 0x0d, 0, 1, 0, 4, 0}}));
    EXPECT_EQ(proxy_seqno, 8);
}

// One greeting and what it should come to. The answers use seqno 0 as the matching one, since the
// counter is 0 after `SetUp`.
struct HelloCase {
    const char *label;
    std::vector<Bytes> answers; // read in turn, one per poll attempt
    int result;
    const char *logged; // a line that must be there ("" for none)
};

// A failing case names itself by its label.
void PrintTo(const HelloCase &c, std::ostream *os)
{
    *os << c.label;
}

// `WithParamInterface` adds only the parameter. `TestWithParam` would bring in a second `Test`
// base beside the fixture's own.
class GreetingAnswer : public ChannelEndsTest, public ::testing::WithParamInterface<HelloCase>
{
};

TEST_P(GreetingAnswer, IsJudged)
{
    const HelloCase &c = GetParam();
    for (const Bytes &a : c.answers)
        script_read_packet(CH, a);
    EXPECT_EQ(greet(), c.result);
    if (c.logged[0] != '\0') {
        EXPECT_EQ(logged_count(c.logged), 1);
    }
    EXPECT_EQ(script_close_count(), 0) << "the greeting never closes the channel";
}

INSTANTIATE_TEST_SUITE_P(
    ChannelEnds, GreetingAnswer,
    ::testing::Values(
        HelloCase{"right seqno", {hello_answer(0)}, 0, ""},
        HelloCase{"another seqno, then the right one", {hello_answer(9), hello_answer(0)}, 0, ""},
        HelloCase{"longer answer passes the length test", {hello_answer(0, 0, 40)}, 0, ""},
        HelloCase{"errcode 1",
                  {hello_answer(0, 1)},
                  -1,
                  "err do_hello_fwd(): Failed: read()<errcode pkt.error=1  errno=0"},
        HelloCase{"short answer",
                  {hello_answer(0, 0, 8)},
                  -1,
                  "do_hello_fwd(): Failed: read() bytes=8 < rlen"},
        HelloCase{"too short to tell: judged as the answer",
                  {Bytes(4, 0)},
                  -1,
                  "do_hello_fwd(): Failed: read() bytes=4 < rlen"},
        HelloCase{"a reverse answer with the request's seqno is no answer: the next is judged",
                  {bmc_rev_answer(0), hello_answer(0, 3)},
                  -1,
                  "err do_hello_fwd(): Failed: read()<errcode pkt.error=3  errno=0"},
        HelloCase{"an 8-byte packet of another command is no answer: silence after it",
                  {channel_packet(SNMP_AGENTX, 0, 0, 0, {}, 8)},
                  0,
                  ""}),
    LabelName());

// The BMC's requests that come while the greeting waits: each is no answer
// (whatever its seqno and the word at offset 8) and is carried out and
// answered once the greeting is over, whatever its result, in the order it
// came; other packets are judged as ever.
struct GreetingAsideCase {
    const char *label;
    std::vector<Bytes> reads; // in turn
    int result;
    std::vector<uint16_t> replies; // cmdnos written after the greeting, in order
    const char *logged;            // a line that must be there ("" for none)
};

// A failing case names itself by its label.
void PrintTo(const GreetingAsideCase &c, std::ostream *os)
{
    *os << c.label;
}

// The text length travels in the word at offset 8, where an answer has its errcode. "fan 2 ok"
// gives a 24-byte packet with 8 in that word, which would read as errcode 8 if the request were
// taken for an answer.
Bytes log_request(const std::string &text)
{
    return channel_packet(TLNK_OVL_LOG, 5, static_cast<uint32_t>(text.size()), 0,
                          Bytes(text.begin(), text.end()));
}

// A power-off order (action 0) due in 10 hours, with seqno `seqno`.
Bytes power_off_request(uint16_t seqno)
{
    // The zero byte is appended as a character so that it becomes part of the string and is sent.
    // "maintenance" is 11 letters, so the payload is 12 bytes and the packet 28. The delay of
    // 36000 seconds goes in the word at offset 12.
    std::string reason = std::string("maintenance") + '\0';
    return channel_packet(TLNK_SHUTDOWN, seqno, 0, 36000, Bytes(reason.begin(), reason.end()));
}

// `n` answers with another seqno, each of which uses up one wait, then
// `rest`.
std::vector<Bytes> after_other_answers(int n, const std::vector<Bytes> &rest)
{
    // Seqno 9 differs from the 0 these greetings are sent with, so none of the `n` answers can end
    // the wait.
    std::vector<Bytes> reads(static_cast<size_t>(n), hello_answer(9));
    reads.insert(reads.end(), rest.begin(), rest.end());
    return reads;
}

class GreetingAside : public ChannelEndsTest,
                      public ::testing::WithParamInterface<GreetingAsideCase>
{
  protected:
    void TearDown() override
    {
        shutdown_abort();
        ChannelEndsTest::TearDown();
    }
};

TEST_P(GreetingAside, RequestsAreCarriedOutOnceTheGreetingIsOver)
{
    const GreetingAsideCase &c = GetParam();
    for (const Bytes &r : c.reads)
        script_read_packet(CH, r);
    EXPECT_EQ(greet(), c.result);
    std::vector<Bytes> w = writes_on(CH);
    ASSERT_EQ(w.size(), 1 + c.replies.size());
    EXPECT_EQ(packet_cmdno(w[0].data()), SNMP_HELLO);
    for (size_t i = 0; i < c.replies.size(); i++)
        EXPECT_EQ(packet_cmdno(w[i + 1].data()), c.replies[i]) << "reply " << i;
    for (const Bytes &r : c.reads) {
        if (r.size() > 16 && packet_cmdno(r.data()) == TLNK_SHUTDOWN) {
            EXPECT_EQ(shutdown_query().state, SHUTDOWN_WAITING);
        }
    }
    if (c.logged[0] != '\0') {
        EXPECT_EQ(logged_count(c.logged), 1);
    }
    EXPECT_EQ(script_close_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    ChannelEnds, GreetingAside,
    ::testing::Values(
        GreetingAsideCase{"a log line and a power-off with the request's seqno ahead of the answer",
                          {log_request("fan 2 ok"), power_off_request(0), hello_answer(0)},
                          0,
                          {TLNK_OVL_LOG_REPLY, TLNK_SHUTDOWN_REPLY},
                          "alert System will shutdown in 36000 seconds due to maintenance."},
        GreetingAsideCase{"requests ahead of an answer with errcode 2: carried out all the same",
                          {power_off_request(7), log_request("fan 2 ok"), hello_answer(0, 2)},
                          -1,
                          {TLNK_SHUTDOWN_REPLY, TLNK_OVL_LOG_REPLY},
                          "err do_hello_fwd(): Failed: read()<errcode pkt.error=2  errno=0"},
        GreetingAsideCase{"a request, then silence: carried out after the thirty waits",
                          {log_request("fan 2 ok")},
                          0,
                          {TLNK_OVL_LOG_REPLY},
                          "alert fan 2 ok"},
        GreetingAsideCase{"a request uses up no wait: the answer read in the last one is judged",
                          after_other_answers(29, {log_request("fan 2 ok"), hello_answer(0, 4)}),
                          -1,
                          {TLNK_OVL_LOG_REPLY},
                          "do_hello_fwd(): Failed: read()<errcode pkt.error=4"},
        GreetingAsideCase{"a 16-byte log line is too short for a request, and no answer",
                          {channel_packet(TLNK_OVL_LOG, 0, 8, 0), hello_answer(0)},
                          0,
                          {},
                          "vrkzo return rc <= 16 [16]. pktcmdno [0x95]."}),
    LabelName());

// AgentX data of the BMC that comes while the greeting waits is no answer,
// whatever its seqno: it is relayed as it comes, as the connected relay
// relays it (its PDU to the sub-agent; one with an error refused), and the
// wait goes on for the answer.
struct GreetingDataCase {
    const char *label;
    std::vector<Bytes> reads; // in turn
    int result;
    std::vector<Bytes> delivered; // the PDUs the sub-agent gets, in order
    const char *logged;           // a line that must be there ("" for none)
};

// A failing case names itself by its label.
void PrintTo(const GreetingDataCase &c, std::ostream *os)
{
    *os << c.label;
}

// A PDU of the BMC's master: a Response-PDU or a request of its own.
Bytes master_pdu(uint8_t type, uint32_t packet_id)
{
    return agentx_pdu(type, packet_id, counting(8));
}

// The type of the master's own Get-PDU.
constexpr uint8_t AGENTX_GET = 5;

// The AgentX packet of `pdu` with `seqno` and `cmdno`.
Bytes agentx_packet_with(uint16_t seqno, const Bytes &pdu, uint16_t cmdno = SNMP_AGENTX_REPLY,
                         uint32_t errcode = 0)
{
    Bytes p = bmc_agentx_packet(pdu, cmdno, errcode);
    put_le16(&p[2], seqno);
    return p;
}

class GreetingData : public ChannelEndsTest, public ::testing::WithParamInterface<GreetingDataCase>
{
};

TEST_P(GreetingData, ReachesTheSubAgentAndTheWaitGoesOn)
{
    const GreetingDataCase &c = GetParam();
    for (const Bytes &r : c.reads)
        script_read_packet(CH, r);
    EXPECT_EQ(greet(), c.result);
    Bytes expected;
    for (const Bytes &pdu : c.delivered)
        expected.insert(expected.end(), pdu.begin(), pdu.end());
    EXPECT_EQ(agent_received(), expected);
    std::vector<Bytes> w = writes_on(CH);
    ASSERT_EQ(w.size(), 1u) << "the request alone goes to the BMC";
    EXPECT_EQ(packet_cmdno(w[0].data()), SNMP_HELLO);
    if (c.logged[0] != '\0') {
        EXPECT_EQ(logged_count(c.logged), 1);
    }
    EXPECT_EQ(script_close_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    ChannelEnds, GreetingData,
    ::testing::Values(
        GreetingDataCase{"the answer lost: PDUs with the request's seqno and others, then silence",
                         {agentx_packet_with(0, master_pdu(AGENTX_RESPONSE_PDU, 1)),
                          agentx_packet_with(7, master_pdu(AGENTX_GET, 2), SNMP_AGENTX),
                          agentx_packet_with(0, master_pdu(AGENTX_RESPONSE_PDU, 3))},
                         0,
                         {master_pdu(AGENTX_RESPONSE_PDU, 1), master_pdu(AGENTX_GET, 2),
                          master_pdu(AGENTX_RESPONSE_PDU, 3)},
                         "do_hello_fwd(): packet [0x0094] of [44] bytes is not the answer."},
        GreetingDataCase{"a PDU ahead of the answer, one after it stays for the relay",
                         {agentx_packet_with(0, master_pdu(AGENTX_RESPONSE_PDU, 1)),
                          hello_answer(0),
                          agentx_packet_with(0, master_pdu(AGENTX_RESPONSE_PDU, 2))},
                         0,
                         {master_pdu(AGENTX_RESPONSE_PDU, 1)},
                         ""},
        GreetingDataCase{
            "data with an error is refused as in the relay, not judged as the answer",
            {agentx_packet_with(0, master_pdu(AGENTX_RESPONSE_PDU, 1), SNMP_AGENTX_REPLY, 5),
             hello_answer(0)},
            0,
            {},
            "err bmc_recv ERROR: errno is [0x5]"},
        GreetingDataCase{
            "the answer with errcode 2 after data: the data delivered, then -1",
            {agentx_packet_with(0, master_pdu(AGENTX_RESPONSE_PDU, 1)), hello_answer(0, 2)},
            -1,
            {master_pdu(AGENTX_RESPONSE_PDU, 1)},
            "do_hello_fwd(): Failed: read()<errcode pkt.error=2"}),
    LabelName());

TEST_F(ChannelEndsTest, GreetingOfASilentBmcCountsAsDoneAfterThirtyPolls)
{
    EXPECT_EQ(greet(), 0);
    EXPECT_EQ(logged_count("POLL-loop: retries [1] out of max [30]"), 1);
    EXPECT_EQ(logged_count("POLL-loop: retries"), 30);
}

TEST_F(ChannelEndsTest, GreetingRetriesABusyChannelThirtyTimesAtMost)
{
    script_write_fails(CH, EBUSY, 29);
    script_read_packet(CH, hello_answer(0));
    EXPECT_EQ(greet(), 0);
    EXPECT_EQ(script_writes().size(), 30u);

    nuvd_state_reset();
    script_offer(CH);
    bmc_init();
    script_write_fails(CH, EBUSY, 30);
    EXPECT_EQ(greet(), -1);
    EXPECT_EQ(logged_count("do_hello_fwd(): Failed: Writing VRKZO SNMP_HELLO errno =16"), 30);
}

TEST_F(ChannelEndsTest, GreetingGivesUpAtOnceOnAnotherWriteError)
{
    script_write_fails(CH, EIO, 1);
    EXPECT_EQ(greet(), -1);
    EXPECT_EQ(script_writes().size(), 1u);
}

// One farewell. `reverse` selects both the packet sent and the length its answer must have: 12
// bytes forward, 4084 reverse.
struct ByeCase {
    const char *label;
    int reverse;
    std::vector<Bytes> answers;
    int result;
    const char *logged;
};

// A failing case names itself by its label.
void PrintTo(const ByeCase &c, std::ostream *os)
{
    *os << c.label;
}

class FarewellAnswer : public ChannelEndsTest, public ::testing::WithParamInterface<ByeCase>
{
};

TEST_P(FarewellAnswer, IsJudgedAndTheChannelClosed)
{
    const ByeCase &c = GetParam();
    for (const Bytes &a : c.answers)
        script_read_packet(CH, a);
    // The result tells only how the answer was judged. The channel must be closed either way, so
    // the open count is 0 in the failing cases too.
    EXPECT_EQ(go_bye(bmc_fd, c.reverse), c.result);
    EXPECT_EQ(script_open_count(), 0);
    // The reverse farewell is 16 bytes with command 0x0193, the forward one 12 bytes with 0x0093.
    // Both have seqno 0 and a 2 at offset 8.
    Bytes expected = c.reverse ? Bytes{0x10, 0, 0, 0, 0x93, 0x01, 0x0d, 0, 2, 0, 0, 0, 0, 0, 0, 0}
                               : Bytes{0x0c, 0, 0, 0, 0x93, 0, 0x0d, 0, 2, 0, 4, 0};
    // Comparing the whole list also shows that AgentX packets set aside get no reply.
    EXPECT_EQ(writes_on(CH), std::vector<Bytes>{expected});
    EXPECT_EQ(proxy_seqno, 0) << "the farewell takes no number";
    if (c.logged[0] != '\0') {
        EXPECT_EQ(logged_count(c.logged), 1);
    }
}

// Errcode 3 in the third packet yields -1 only if the two AgentX packets before it were not
// judged. The 44 bytes in the log line are a 16-byte channel header, a 20-byte AgentX header and 8
// bytes of payload. A 4-byte packet ends before the command at offset 4, so it cannot be told from
// an answer and fails on length. No answer at all counts as success.
INSTANTIATE_TEST_SUITE_P(
    ChannelEnds, FarewellAnswer,
    ::testing::Values(ByeCase{"forward, acknowledged", 0, {hello_answer(0)}, 0, ""},
                      ByeCase{"forward, errcode 3",
                              0,
                              {hello_answer(0, 3)},
                              -1,
                              "err go_bye(): read() returned rsp_pkt->err=3  errno=0"},
                      ByeCase{"forward, short answer",
                              0,
                              {channel_packet(HELLO_RESPONSE, 0, 0, 0, {}, 6)},
                              -1,
                              "go_bye(): read() bytes=6 < len=12"},
                      ByeCase{"forward, AgentX answers queued ahead of it: set aside",
                              0,
                              {bmc_agentx_packet(agentx_pdu(AGENTX_RESPONSE_PDU, 4, counting(8)),
                                                 SNMP_AGENTX_REPLY),
                               bmc_agentx_packet(agentx_pdu(AGENTX_RESPONSE_PDU, 5, counting(8)),
                                                 SNMP_AGENTX_REPLY),
                               hello_answer(0, 3)},
                              -1,
                              "err go_bye(): read() returned rsp_pkt->err=3  errno=0"},
                      ByeCase{"reverse, an AgentX packet queued ahead of it: set aside",
                              1,
                              {bmc_agentx_packet(agentx_pdu(AGENTX_NOTIFY_PDU, 4, counting(8))),
                               channel_packet(HELLO_RESPONSE_REV, 0, 0, 0, {}, 4084)},
                              0,
                              "go_bye(): packet [0x0094] of [44] bytes is not the answer to the "
                              "farewell. Set aside."},
                      ByeCase{"too short to tell: judged as the answer",
                              0,
                              {Bytes(4, 0)},
                              -1,
                              "go_bye(): read() bytes=4 < len=12"},
                      ByeCase{"reverse, acknowledged in full",
                              1,
                              {channel_packet(HELLO_RESPONSE_REV, 0, 0, 0, {}, 4084)},
                              0,
                              ""},
                      ByeCase{"reverse, 16-byte answer",
                              1,
                              {channel_packet(HELLO_RESPONSE_REV, 0, 0, 0)},
                              -1,
                              "go_bye(): read() bytes=16 < len=4084"},
                      ByeCase{"no answer", 0, {}, 0, ""}),
    LabelName());

// `answer` must suit `reverse`, as it is what ends the wait after the three packets queued ahead
// of it.
struct AsideCase {
    const char *label;
    int reverse;
    Bytes answer;
};

// A failing case names itself by its label.
void PrintTo(const AsideCase &c, std::ostream *os)
{
    *os << c.label;
}

class FarewellAside : public ChannelEndsTest, public ::testing::WithParamInterface<AsideCase>
{
  protected:
    void TearDown() override
    {
        shutdown_abort();
        ChannelEndsTest::TearDown();
    }
};

// The BMC's log line and shutdown order that came ahead of the farewell's
// answer are carried out and answered, in the order they came, before the
// channel is closed; AgentX data set aside is dropped.
TEST_P(FarewellAside, LogLinesAndOrdersAreCarriedOutBeforeTheClose)
{
    const AsideCase &c = GetParam();
    std::string reason = std::string("maintenance") + '\0';
    // Queue order is read order: the AgentX packet, the log line, the order, then the answer. The
    // replies are checked against this order below.
    script_read_packet(CH, bmc_agentx_packet(agentx_pdu(AGENTX_NOTIFY_PDU, 4, counting(8))));
    script_read_packet(
        CH, channel_packet(TLNK_OVL_LOG, 5, 8, 0, Bytes{'f', 'a', 'n', ' ', '2', ' ', 'o', 'k'}));
    script_read_packet(
        CH, channel_packet(TLNK_SHUTDOWN, 41, 0, 36000, Bytes(reason.begin(), reason.end())));
    script_read_packet(CH, c.answer);
    EXPECT_EQ(go_bye(bmc_fd, c.reverse), 0);
    EXPECT_EQ(script_open_count(), 0);
    // The full records are taken here, not just the bytes, because the result of each write is
    // checked too.
    std::vector<ScriptWrite> w = script_writes();
    ASSERT_EQ(w.size(), 3u) << "the farewell and two answers, nothing for the AgentX data";
    EXPECT_EQ(packet_cmdno(w[1].data.data()), TLNK_OVL_LOG_REPLY);
    EXPECT_EQ(packet_seqno(w[1].data.data()), 0) << "the log reply takes the counter's number";
    // The order's reply has its own numbering: request seqno 41 plus one gives 42. The rest is
    // size 12, command 0x8195, service 13 and errcode 0.
    EXPECT_EQ(w[2].data, (Bytes{12, 0, 42, 0, 0x95, 0x81, 13, 0, 0, 0, 0, 0}));
    for (const ScriptWrite &x : w)
        EXPECT_EQ(x.result, static_cast<int>(x.data.size())) << "written before the close";
    EXPECT_TRUE(logged_line("alert fan 2 ok"));
    EXPECT_TRUE(logged_line("alert System will shutdown in 36000 seconds due to maintenance."));
    EXPECT_EQ(shutdown_query().state, SHUTDOWN_WAITING);
    // The log line and the order are set aside first like the AgentX packet, so there are three
    // such lines although only two packets are acted on later.
    EXPECT_EQ(logged_count("is not the answer to the farewell. Set aside."), 3);
}

// The same queue is run for both directions, since their farewells wait for answers of different
// command and length.
INSTANTIATE_TEST_SUITE_P(ChannelEnds, FarewellAside,
                         ::testing::Values(AsideCase{"forward", 0, hello_answer(0)},
                                           AsideCase{"reverse", 1,
                                                     channel_packet(HELLO_RESPONSE_REV, 0, 0, 0, {},
                                                                    4084)}),
                         LabelName());

// A flood of orders, an abort among them, ahead of the farewell's answer
// while the timers' lock is held by a stopped process: every request is
// answered once on the channel before it closes, the child holds few of
// them, and once the lock is free it hands over the earliest due of the
// orders received after the abort, none received before it.
TEST_F(ChannelEndsTest, FarewellFloodOfOrdersIsAnsweredAndHoldsFew)
{
    pid_t holder = stopped_lock_holder();
    ASSERT_GT(holder, 0);
    // The farewell waits one second in this build: the flood is read
    // within it with the debug lines off.
    proxy_debug_on = false;
    proxy_channel_dump_on = false;
    proxy_agentx_dump_on = false;
    const int orders = 2000;
    const int abort_at = 1200;
    std::mt19937 rng(30);
    int earliest = -1;
    uint32_t earliest_delay = 0;
    std::multiset<uint16_t> expected;
    for (int i = 0; i < orders; i++) {
        uint16_t seqno = static_cast<uint16_t>(2 * i);
        expected.insert(static_cast<uint16_t>(seqno + 1));
        if (i == abort_at) {
            script_read_packet(CH, channel_packet(TLNK_SHUTDOWN, seqno, SHUTDOWN_ACTION_ABORT, 0,
                                                  Bytes{'c', 'a', 'l', 'm', 0}));
            continue;
        }
        uint32_t delay = 36000 + static_cast<uint32_t>(rng() % 100000);
        std::string reason = "flood " + std::to_string(i) + '\0';
        script_read_packet(CH, channel_packet(TLNK_SHUTDOWN, seqno, SHUTDOWN_ACTION_REBOOT, delay,
                                              Bytes(reason.begin(), reason.end())));
        // Due in whole 5 s steps: among equal ones the first received wins.
        uint32_t steps = (delay + 4) / 5;
        if (i > abort_at && (earliest < 0 || steps < (earliest_delay + 4) / 5)) {
            earliest = i;
            earliest_delay = delay;
        }
    }
    script_read_packet(CH, hello_answer(0));
    EXPECT_EQ(go_bye(bmc_fd, 0), 0);
    EXPECT_EQ(script_open_count(), 0);
    std::multiset<uint16_t> answered;
    std::vector<ScriptWrite> w = script_writes();
    ASSERT_GE(w.size(), 1u);
    for (size_t i = 1; i < w.size(); i++) {
        EXPECT_EQ(packet_cmdno(w[i].data.data()), TLNK_SHUTDOWN_REPLY);
        EXPECT_EQ(w[i].result, static_cast<int>(w[i].data.size())) << "written before the close";
        answered.insert(packet_seqno(w[i].data.data()));
    }
    EXPECT_TRUE(answered == expected) << answered.size() << " answers to " << orders << " requests";
    EXPECT_TRUE(shutdown_pending_held()) << "held, with no channel now";

    continue_and_reap(holder);
    shutdown_pending_drain();
    ShutdownRecord r;
    std::string why;
    ASSERT_EQ(shutdown_record_read(r, why), 0) << why;
    ASSERT_FALSE(r.orders.empty());
    EXPECT_LE(r.orders.size(), SHUTDOWN_ORDERS_KEPT);
    EXPECT_EQ(r.orders.front().reason, "flood " + std::to_string(earliest));
    for (const ShutdownOrder &o : r.orders)
        EXPECT_GT(o.received_us, r.abort_us) << o.reason << " was received before the abort";
}

TEST_F(ChannelEndsTest, FarewellToNoChannelFailsItsWriteAndClosesNothing)
{
    // The count is taken beforehand and compared, so the check concerns this call alone. The
    // fixture's own channel stays open throughout, as -1 is passed in place of `bmc_fd`.
    int closes = script_close_count();
    EXPECT_EQ(go_bye(-1, 0), -1);
    EXPECT_EQ(script_close_count(), closes);
    EXPECT_TRUE(logged_line("err go_bye(): Failed: Writing SNMP_HELLO_BYE send=-1 errno =" +
                            std::to_string(EBADF)));
}

} // namespace
