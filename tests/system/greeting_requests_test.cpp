// The greetings of both daemons (nuvd's greeting, nuvrev's greeting and
// connect) against a BMC that queues its own requests, a log line and
// shutdown orders, ahead of its answer: the exchange sets them aside and
// succeeds on its own answer, then carries out and answers each request,
// in the order it came, before the daemon goes on. No greeting fails for
// them and no order is lost. Inside the sandbox: the BMC emulator on
// channels 0-14 for the library's transactions, a scripted BMC on channel
// 15, where both daemons claim their channel.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "proxy/shutdown_timer.h"
#include "tests/support/channel_packets.h"
#include "tests/support/named_cases.h"
#include "tests/support/shutdown_timers.h"
#include "tests/support/wait.h"
#include "tests/system/nuvrev_fixture.h"
#include "tests/system/scripted_nuvd.h"
#include "tests/system/stats_entry.h"
#include "utils/run_files.h"

namespace
{

enum Exchange { FORWARD_GREETING, REVERSE_GREETING, REVERSE_CONNECT };

struct AheadCase {
    const char *label;
    Exchange exchange;
    // A power-off order in the zero-word form (action 0) carrying the
    // request's own seqno, which stays pending, then the log line; else the
    // log line, a reboot order and an abort of it.
    bool power_off;
};

// A failing case names itself by its label.
void PrintTo(const AheadCase &c, std::ostream *os)
{
    *os << c.label;
}

const std::string LOG_TEXT = "BMC says 100%d";
// Seconds: 36 s in the test builds, longer than any case lasts.
constexpr uint32_t DELAY = 36000;

Bytes log_line()
{
    return channel_packet(TLNK_OVL_LOG, 7, static_cast<uint32_t>(LOG_TEXT.size()), 0,
                          Bytes(LOG_TEXT.begin(), LOG_TEXT.end()));
}

Bytes order(uint16_t seqno, uint32_t action, const std::string &reason)
{
    std::string text = reason + '\0';
    return channel_packet(TLNK_SHUTDOWN, seqno, action, DELAY, Bytes(text.begin(), text.end()));
}

// What the BMC queues ahead of its answer to `request`.
std::vector<Bytes> requests_ahead(const AheadCase &c, const Bytes &request)
{
    if (c.power_off)
        return {order(pkt_u16(request, 2), 0, "power budget"), log_line()};
    return {log_line(), order(41, SHUTDOWN_ACTION_REBOOT, "firmware update"),
            order(51, SHUTDOWN_ACTION_ABORT, "operator")};
}

// The host's answer to the shutdown order `seqno`.
Bytes shutdown_reply(uint16_t seqno)
{
    return channel_packet(TLNK_SHUTDOWN_REPLY, static_cast<uint16_t>(seqno + 1), 0, 0, {}, 12);
}

bool is_control(const Bytes &p, uint16_t cmdno, uint16_t operation)
{
    return p.size() >= 12 && pkt_u16(p, 4) == cmdno && pkt_u16(p, 8) == operation;
}

// The request of the exchange under test.
bool is_request(const AheadCase &c, const Bytes &p)
{
    switch (c.exchange) {
    case FORWARD_GREETING:
        return is_control(p, SNMP_HELLO, SNMP_HELLO_HELLO);
    case REVERSE_GREETING:
        return is_control(p, NUV_HELLO, NUV_HELLO_REV);
    case REVERSE_CONNECT:
        return is_control(p, NUV_HELLO, NUV_HELLO_CONNECT);
    }
    return false;
}

// The unlabelled counter `name` of the daemon's statistics file `file`; -1
// when it is not there.
long long counter(const char *file, const std::string &name)
{
    return stats_entry_value(run_file_path(file), name);
}

// Where the first line containing `needle` stands among `lines`; -1 if none.
long line_at(const std::vector<SyslogLine> &lines, const std::string &needle)
{
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].text.find(needle) != std::string::npos)
            return static_cast<long>(i);
    }
    return -1;
}

bool power_command_called()
{
    for (const std::string &c : sandbox_calls()) {
        if (c.rfind("reboot", 0) == 0 || c.rfind("poweroff", 0) == 0)
            return true;
    }
    return false;
}

class GreetingRequests : public NuvrevTest, public ::testing::WithParamInterface<AheadCase>
{
  protected:
    void TearDown() override
    {
        nuvd.stop();
        NuvrevTest::TearDown();
    }

    // Starts the daemon of the case with the BMC's policy set, and waits
    // until its exchange is over and it went on: nuvd's first PDU reached
    // the BMC, or nuvrev's session is connected.
    void start_case()
    {
        const AheadCase c = GetParam();
        bmc.set_policy([c](const Bytes &request) -> std::vector<Bytes> {
            std::vector<Bytes> out = RevBmc::default_answers(request);
            if (is_control(request, SNMP_HELLO, SNMP_HELLO_HELLO))
                out = {hello_answer(pkt_u16(request, 2))};
            if (!is_request(c, request))
                return out;
            std::vector<Bytes> ahead = requests_ahead(c, request);
            ahead.insert(ahead.end(), out.begin(), out.end());
            return ahead;
        });
        syslog_mark();
        if (c.exchange != FORWARD_GREETING) {
            ASSERT_NO_FATAL_FAILURE(start_all());
            ASSERT_TRUE(syslog_wait_for("[nuvd]: BMC Reverse Proxy Connected.", 10000));
            return;
        }
        ASSERT_NO_FATAL_FAILURE(start_sim());
        ASSERT_TRUE(bmc.start());
        ASSERT_TRUE(nuvd.start());
        ASSERT_TRUE(nuvd.open_session("greeting"));
        ASSERT_TRUE(syslog_wait_for("[nuvd]: Connected to AgentX master ", 10000));
    }

    // The packets of the daemon's first channel, once there are `n` of
    // them (all there are after 10 s).
    std::vector<Bytes> host_packets(size_t n)
    {
        auto first = [&] {
            std::vector<Bytes> out;
            for (const RevBmc::Packet &p : bmc.packets()) {
                if (p.connection == 1)
                    out.push_back(p.bytes);
            }
            return out;
        };
        wait_until([&] { return first().size() >= n; }, 10000);
        return first();
    }

    ScriptedNuvd nuvd;
};

TEST_P(GreetingRequests, AreCarriedOutAndAnsweredOnceTheExchangeIsOver)
{
    const AheadCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_case());

    // On the channel: the exchange's request (the connect's after the
    // greeting), then one reply per request in the order they came (a
    // shutdown order's with its seqno + 1), then what the daemon does next;
    // nothing else.
    std::vector<Bytes> sent = host_packets(c.exchange == REVERSE_CONNECT ? 2 : 1);
    size_t at = c.exchange == REVERSE_CONNECT ? 1 : 0;
    ASSERT_GT(sent.size(), at);
    ASSERT_TRUE(is_request(c, sent[at]));
    if (c.exchange == REVERSE_CONNECT) {
        EXPECT_TRUE(is_control(sent[0], NUV_HELLO, NUV_HELLO_REV));
    }
    std::vector<Bytes> ahead = requests_ahead(c, sent[at]);
    std::vector<uint16_t> expected(at + 1, NUV_HELLO);
    expected[at] = pkt_u16(sent[at], 4);
    for (const Bytes &r : ahead)
        expected.push_back(static_cast<uint16_t>(pkt_u16(r, 4) | 0x8000));
    if (c.exchange == FORWARD_GREETING)
        expected.push_back(SNMP_AGENTX);
    if (c.exchange == REVERSE_GREETING)
        expected.push_back(NUV_HELLO);
    sent = host_packets(expected.size());
    std::vector<uint16_t> cmdnos;
    for (const Bytes &p : sent)
        cmdnos.push_back(pkt_u16(p, 4));
    ASSERT_EQ(cmdnos, expected);
    for (size_t i = 0; i < ahead.size(); i++) {
        if (pkt_u16(ahead[i], 4) == TLNK_SHUTDOWN) {
            EXPECT_EQ(sent[at + 1 + i], shutdown_reply(pkt_u16(ahead[i], 2))) << "reply " << i;
        }
    }
    if (c.exchange == REVERSE_GREETING) {
        EXPECT_TRUE(is_control(sent.back(), NUV_HELLO, NUV_HELLO_CONNECT));
    }

    // In the system log: the log line and the announcements, each before
    // the daemon's line that it went on; no failure of the exchange.
    ASSERT_TRUE(syslog_sync());
    std::vector<SyslogLine> lines = syslog_since_mark();
    long went_on =
        line_at(lines, c.exchange == FORWARD_GREETING ? "[nuvd]: Connected to AgentX master "
                                                      : "[nuvd]: BMC Reverse Proxy Connected.");
    std::vector<std::string> carried_out = {LOG_TEXT};
    if (c.power_off) {
        carried_out.push_back("System will shutdown in 36000 seconds due to power budget.");
    } else {
        carried_out.push_back("System will reboot in 36000 seconds due to firmware update.");
        carried_out.push_back("Terminating Shutdown timer ( PID [");
        carried_out.push_back("Shutdown due to operator has been Aborted.");
    }
    for (const std::string &text : carried_out) {
        long seen = line_at(lines, text);
        EXPECT_GE(seen, 0) << text;
        EXPECT_LT(seen, went_on) << text;
    }
    EXPECT_EQ(line_at(lines, "(): Failed"), -1);
    EXPECT_EQ(syslog_count(LOG_TEXT), 1);

    // No greeting counted as failed, none tried again.
    if (c.exchange == FORWARD_GREETING) {
        EXPECT_EQ(counter(NUVD_STATS_FILE, "greetings_failed"), 0);
        std::ifstream count("/opt/qeld/tmp/nuvd.txt");
        std::string failures;
        EXPECT_TRUE(std::getline(count, failures));
        EXPECT_EQ(failures, "0") << "the hello-failure count";
    } else {
        EXPECT_EQ(counter(NUVREV_STATS_FILE, "greetings_failed"), 0);
        EXPECT_EQ(counter(NUVREV_STATS_FILE, "connects_failed"), 0);
    }
    EXPECT_EQ(bmc.connections(), 1);

    // The timer: the abort ended the reboot's; the power-off's waits until
    // the BMC aborts it on the channel, which is served again.
    if (c.power_off) {
        EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().size() == 1; }, 10000));
        size_t before = host_packets(0).size();
        ASSERT_TRUE(bmc.send(order(61, SHUTDOWN_ACTION_ABORT, "operator")));
        std::vector<Bytes> later = host_packets(before + 1);
        ASSERT_EQ(later.size(), before + 1);
        EXPECT_EQ(later.back(), shutdown_reply(61));
    }
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000));
    // The timer wrote its line before it served the abort.
    EXPECT_EQ(syslog_count("Shutdown timer started."), 1);
    EXPECT_FALSE(power_command_called());
}

INSTANTIATE_TEST_SUITE_P(
    GreetingRequests, GreetingRequests,
    ::testing::Values(AheadCase{"forward greeting: reboot, abort", FORWARD_GREETING, false},
                      AheadCase{"forward greeting: power-off", FORWARD_GREETING, true},
                      AheadCase{"reverse greeting: reboot, abort", REVERSE_GREETING, false},
                      AheadCase{"reverse greeting: power-off", REVERSE_GREETING, true},
                      AheadCase{"reverse connect: reboot, abort", REVERSE_CONNECT, false},
                      AheadCase{"reverse connect: power-off", REVERSE_CONNECT, true}),
    LabelName());

} // namespace
