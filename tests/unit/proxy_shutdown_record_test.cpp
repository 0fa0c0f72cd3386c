// The rules of the host's shutdown record, free of files and processes:
// which order comes due first, what an abort ends whichever order it
// reaches the record in, when a command under way cannot be aborted; and
// the record's bytes, which a reader never takes for more than they hold.
#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "proxy/shutdown_record.h"
#include "tests/support/named_cases.h"
#include "utils/byte_order.h"

namespace
{

ShutdownOrder order(long long received, long long due, uint32_t action = 1)
{
    return ShutdownOrder{received, due, action, "r" + std::to_string(received)};
}

// One step handed to the record: an order (due > 0) or an abort at `at`.
struct Step {
    long long at;
    long long due; // 0: an abort
};

struct RulesCase {
    const char *label;
    std::vector<Step> steps;
    // What is left pending, by time of receipt.
    std::vector<long long> pending;
    // Fates of the steps, in order: an order's ShutdownOrderFate, an
    // abort's ShutdownAbortFate.
    std::vector<int> fates;
};

void PrintTo(const RulesCase &c, std::ostream *os)
{
    *os << c.label;
}

class RecordRules : public ::testing::TestWithParam<RulesCase>
{
};

// The record is handed the steps in the order given, which need not be the
// order they were received in (a daemon may hold one back while the lock
// is held); what it keeps is what the steps in their order of receipt
// would have left, for what can still come due.
TEST_P(RecordRules, KeepsWhatTheStepsInTheirOrderOfReceiptLeave)
{
    const RulesCase &c = GetParam();
    ShutdownRecord r;
    std::vector<int> fates;
    for (const Step &s : c.steps) {
        if (s.due > 0)
            fates.push_back(shutdown_record_order(r, order(s.at, s.due)));
        else
            fates.push_back(shutdown_record_abort(r, s.at));
    }
    std::vector<long long> pending;
    for (const ShutdownOrder &o : r.orders)
        pending.push_back(o.received_us);
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(fates, c.fates);
    for (size_t i = 1; i < r.orders.size(); i++) {
        EXPECT_LT(r.orders[i - 1].received_us, r.orders[i].received_us);
        EXPECT_LT(r.orders[i - 1].due_us, r.orders[i].due_us) << "the first is the earliest due";
    }
}

constexpr int KEPT = SHUTDOWN_ORDER_KEPT;
constexpr int BEHIND = SHUTDOWN_ORDER_BEHIND;
constexpr int ENDED = SHUTDOWN_ORDER_ENDED;
constexpr int ABORT_ENDED = SHUTDOWN_ABORT_ENDED;
constexpr int NOTHING = SHUTDOWN_ABORT_NOTHING;

INSTANTIATE_TEST_SUITE_P(
    ShutdownRecord, RecordRules,
    ::testing::Values(RulesCase{"an order alone", {{10, 100}}, {10}, {KEPT}},
                      RulesCase{"a later order due sooner replaces the first",
                                {{10, 100}, {20, 50}},
                                {20},
                                {KEPT, KEPT}},
                      RulesCase{"a later order due later is kept behind the first",
                                {{10, 100}, {20, 200}},
                                {10, 20},
                                {KEPT, KEPT}},
                      RulesCase{"an earlier order due later comes behind",
                                {{20, 100}, {10, 200}},
                                {20},
                                {KEPT, BEHIND}},
                      RulesCase{"an earlier order due sooner is kept before",
                                {{20, 100}, {10, 50}},
                                {10, 20},
                                {KEPT, KEPT}},
                      RulesCase{"an abort ends the orders received before it",
                                {{10, 100}, {20, 200}, {30, 0}},
                                {},
                                {KEPT, KEPT, ABORT_ENDED}},
                      RulesCase{"an abort that comes late ends only those received before it",
                                {{10, 100}, {30, 200}, {20, 0}},
                                {30},
                                {KEPT, KEPT, ABORT_ENDED}},
                      RulesCase{"an order that comes after the abort received after it is ended",
                                {{30, 0}, {20, 100}},
                                {},
                                {NOTHING, ENDED}},
                      RulesCase{"an order received after the abort stands",
                                {{20, 0}, {30, 100}},
                                {30},
                                {NOTHING, KEPT}},
                      RulesCase{"the same order twice is kept once",
                                {{10, 100}, {10, 100}},
                                {10},
                                {KEPT, BEHIND}},
                      RulesCase{"an abort with nothing pending", {{10, 0}}, {}, {NOTHING}}),
    LabelName());

// Random steps handed in a random order: the first order the record keeps
// is the earliest due of those received after every abort, as the steps in
// their order of receipt leave it, and nothing else is pending.
TEST(ShutdownRecord, HandedInAnyOrderTheEarliestDueOfWhatNoAbortEndedIsFirst)
{
    std::mt19937 rng(2029);
    for (int run = 0; run < 2000; run++) {
        std::vector<Step> steps;
        size_t n = 1 + rng() % 6;
        for (size_t i = 0; i < n; i++) {
            bool abort = rng() % 3 == 0;
            long long due = abort ? 0 : 1 + static_cast<long long>(rng() % 50);
            steps.push_back(Step{10 * static_cast<long long>(i + 1), due});
        }
        long long last_abort = 0;
        for (const Step &s : steps)
            last_abort = s.due == 0 ? s.at : last_abort;
        long long first_due = 0;
        for (const Step &s : steps) {
            if (s.due > 0 && s.at > last_abort && (first_due == 0 || s.due < first_due))
                first_due = s.due;
        }
        std::shuffle(steps.begin(), steps.end(), rng);
        ShutdownRecord r;
        for (const Step &s : steps) {
            if (s.due > 0)
                shutdown_record_order(r, order(s.at, s.due));
            else
                shutdown_record_abort(r, s.at);
        }
        ASSERT_EQ(r.orders.empty() ? 0 : r.orders.front().due_us, first_due) << "run " << run;
        for (const ShutdownOrder &o : r.orders)
            ASSERT_GT(o.received_us, last_abort) << "run " << run << ": an ended order is kept";
    }
}

// Past SHUTDOWN_ORDERS_KEPT orders each due after all before it, the
// latest due is dropped: every order kept comes due before it.
TEST(ShutdownRecord, KeepsABoundedNumberOfOrders)
{
    ShutdownRecord r;
    for (size_t i = 0; i < SHUTDOWN_ORDERS_KEPT; i++)
        EXPECT_EQ(shutdown_record_order(r, order(10 + static_cast<long long>(i), 100 + i)),
                  SHUTDOWN_ORDER_KEPT);
    EXPECT_EQ(shutdown_record_order(r, order(100, 1000)), SHUTDOWN_ORDER_BEHIND);
    ASSERT_EQ(r.orders.size(), SHUTDOWN_ORDERS_KEPT);
    EXPECT_EQ(r.orders.back().received_us, 10 + static_cast<long long>(SHUTDOWN_ORDERS_KEPT) - 1);
    // One due sooner than all is kept, and ends those behind it.
    EXPECT_EQ(shutdown_record_order(r, order(200, 50)), SHUTDOWN_ORDER_KEPT);
    EXPECT_EQ(r.orders.size(), 1u);
}

// From the start of a command until an order received after it is taken,
// an abort finds the command under way; an order received before the start
// is covered by it.
TEST(ShutdownRecord, CommandUnderWayUntilALaterOrder)
{
    ShutdownRecord r;
    ASSERT_EQ(shutdown_record_order(r, order(10, 100, 0)), SHUTDOWN_ORDER_KEPT);
    shutdown_record_start(r, 100, 4242);
    EXPECT_TRUE(r.orders.empty());
    EXPECT_EQ(r.started_action, 0u);
    EXPECT_EQ(r.started_timer, 4242);
    EXPECT_EQ(shutdown_record_abort(r, 150), SHUTDOWN_ABORT_UNDER_WAY);
    EXPECT_EQ(shutdown_record_abort(r, 160), SHUTDOWN_ABORT_UNDER_WAY) << "and again";
    EXPECT_EQ(shutdown_record_order(r, order(90, 400)), SHUTDOWN_ORDER_ENDED)
        << "received before the last abort";

    ShutdownRecord s;
    shutdown_record_order(s, order(10, 100));
    shutdown_record_start(s, 100, 1);
    EXPECT_EQ(shutdown_record_order(s, order(50, 300)), SHUTDOWN_ORDER_COVERED);
    EXPECT_EQ(shutdown_record_abort(s, 200), SHUTDOWN_ABORT_UNDER_WAY);
    EXPECT_EQ(shutdown_record_order(s, order(300, 500)), SHUTDOWN_ORDER_KEPT);
    EXPECT_EQ(shutdown_record_abort(s, 400), SHUTDOWN_ABORT_ENDED) << "the later order ends";
    EXPECT_EQ(shutdown_record_abort(s, 450), SHUTDOWN_ABORT_NOTHING);
    EXPECT_EQ(shutdown_record_abort(s, 90), SHUTDOWN_ABORT_UNDER_WAY)
        << "an abort received before the start finds the command under way";

    // Orders that an abort ended in a daemon, before they reached a timer,
    // were taken all the same: one received after the start ends the
    // command's under way.
    ShutdownRecord t;
    shutdown_record_order(t, order(10, 100));
    shutdown_record_start(t, 100, 1);
    EXPECT_EQ(shutdown_record_abort(t, 300, nullptr, 50), SHUTDOWN_ABORT_UNDER_WAY)
        << "the order it ended came before the start";
    EXPECT_EQ(shutdown_record_abort(t, 310, nullptr, 200), SHUTDOWN_ABORT_NOTHING);
    EXPECT_EQ(shutdown_record_abort(t, 320), SHUTDOWN_ABORT_NOTHING) << "and after it";
}

ShutdownRecord full_record()
{
    ShutdownRecord r;
    r.abort_us = 5;
    r.last_order_us = 30;
    r.started_us = 7;
    r.started_action = 1;
    r.started_timer = 321;
    r.command = ProcIdentity{654, 987654321012ULL};
    r.timer = ProcIdentity{123, 0x1122334455667788ULL};
    r.orders.push_back(order(20, 1LL << 40, 0));
    r.orders.push_back(ShutdownOrder{30, (1LL << 41) + 3, 1, std::string("fan\0x%s", 7)});
    r.orders.push_back(ShutdownOrder{40, (1LL << 42), 5, ""});
    return r;
}

TEST(ShutdownRecord, BytesHoldTheRecordWhole)
{
    ShutdownRecord r = full_record();
    std::vector<uint8_t> b = shutdown_record_encode(r);
    ShutdownRecord d;
    ASSERT_TRUE(shutdown_record_decode(b.data(), b.size(), d));
    EXPECT_EQ(d.abort_us, r.abort_us);
    EXPECT_EQ(d.last_order_us, r.last_order_us);
    EXPECT_EQ(d.started_us, r.started_us);
    EXPECT_EQ(d.started_action, r.started_action);
    EXPECT_EQ(d.started_timer, r.started_timer);
    EXPECT_EQ(d.command.pid, r.command.pid);
    EXPECT_EQ(d.command.start, r.command.start);
    EXPECT_EQ(d.timer.pid, r.timer.pid);
    EXPECT_EQ(d.timer.start, r.timer.start);
    ASSERT_EQ(d.orders.size(), r.orders.size());
    for (size_t i = 0; i < r.orders.size(); i++) {
        EXPECT_EQ(d.orders[i].received_us, r.orders[i].received_us);
        EXPECT_EQ(d.orders[i].due_us, r.orders[i].due_us);
        EXPECT_EQ(d.orders[i].action, r.orders[i].action);
        EXPECT_EQ(d.orders[i].reason, r.orders[i].reason);
    }
    // Little-endian: the timer's pid at offset 52.
    EXPECT_EQ(get_le32(b.data() + 52), 123u);
    EXPECT_EQ(get_le64(b.data() + 56), 0x1122334455667788ULL);
}

// Every prefix of a record, and a record with one byte more, holds none;
// so does one whose counts run past its bytes or past their bounds.
TEST(ShutdownRecord, BytesThatHoldNoRecordAreRefused)
{
    std::vector<uint8_t> b = shutdown_record_encode(full_record());
    ShutdownRecord d;
    for (size_t n = 0; n < b.size(); n++)
        EXPECT_FALSE(shutdown_record_decode(b.data(), n, d)) << n << " bytes";
    std::vector<uint8_t> longer = b;
    longer.push_back(0);
    EXPECT_FALSE(shutdown_record_decode(longer.data(), longer.size(), d));

    std::vector<uint8_t> many = b;
    put_le32(many.data() + 64, static_cast<uint32_t>(SHUTDOWN_ORDERS_KEPT + 1));
    EXPECT_FALSE(shutdown_record_decode(many.data(), many.size(), d));
    std::vector<uint8_t> reason = b;
    put_le32(reason.data() + 68 + 20, 0xffffffffu); // the first order's reason length
    EXPECT_FALSE(shutdown_record_decode(reason.data(), reason.size(), d));
    std::vector<uint8_t> magic = b;
    magic[0] = 'X';
    EXPECT_FALSE(shutdown_record_decode(magic.data(), magic.size(), d));
    std::vector<uint8_t> version = b;
    put_le32(version.data() + 4, 2);
    EXPECT_FALSE(shutdown_record_decode(version.data(), version.size(), d));
    EXPECT_TRUE(shutdown_record_decode(b.data(), b.size(), d)) << "the record itself";
}

} // namespace
