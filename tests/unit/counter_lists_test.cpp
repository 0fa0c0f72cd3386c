// The counter lists (proxy/proxy_counters.h, proxy/nuvd_counters.h,
// proxy/nuvrev_counters.h) against the table of counters in docs/nuvctl.md,
// which the operator reads: every counter of a list has its row there, with
// its kind, and the table names no counter that no list has. And each
// daemon's file as the lists make it: every name, label and description
// fits its field, and no entry is there twice.
#include "proxy/nuvd_counters.h"
#include "proxy/nuvrev_counters.h"
#include "proxy/proxy_counters.h"
#include "tests/support/named_cases.h"
#include "utils/stats.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

// A list's entries as its names make them: each counter, each member of a
// family, and each family with a member per destination (no label yet).
#define ENTRY(n, ...) n,
#define ENTRY_MEMBER(f, l) f##_##l,
#define ENTRY_NONE(...)

std::vector<StatsName> proxy_entries()
{
    using namespace proxy_counter;
    return {PROXY_COUNTERS(ENTRY, ENTRY_NONE, ENTRY_MEMBER)};
}

std::vector<StatsName> nuvd_entries()
{
    using namespace nuvd_counter;
    return {NUVD_COUNTERS(ENTRY, ENTRY_NONE, ENTRY_MEMBER)};
}

std::vector<StatsName> nuvrev_entries()
{
    using namespace nuvrev_counter;
    return {NUVREV_COUNTERS(ENTRY, ENTRY_NONE, ENTRY_MEMBER, ENTRY)};
}

const char *kind_word(uint32_t kind)
{
    switch (kind) {
    case STATS_EVENTS:
        return "events";
    case STATS_FAILURES:
        return "failures";
    case STATS_GAUGE:
        return "gauge";
    }
    return "no kind";
}

// An entry as the table writes it: "traps_built", "traps_refused[binding]",
// "datagrams_sent[ADDRESS]" (one per destination); with its kind.
std::string doc_key(const StatsName &n)
{
    if (n.label_key[0] == '\0')
        return n.name;
    return std::string(n.name) + "[" + (n.label[0] == '\0' ? "ADDRESS" : n.label) + "]";
}

std::set<std::string> list_rows(const std::vector<StatsName> &entries)
{
    std::set<std::string> rows;
    for (const StatsName &n : entries)
        rows.insert(doc_key(n) + " " + kind_word(n.kind));
    return rows;
}

// The cells of a table line "| a | b | c |".
std::vector<std::string> table_cells(const std::string &line)
{
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); i++) {
        if (line[i] != '|') {
            cell += line[i];
            continue;
        }
        size_t b = cell.find_first_not_of(' ');
        size_t e = cell.find_last_not_of(' ');
        cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
        cell.clear();
    }
    return cells;
}

// The names of a row's first cell: "`pdus_to_bmc`, `bytes_to_bmc`";
// "`traps_refused[snmp_disabled]`, `[trap_oid]`" continues the family.
std::vector<std::string> row_names(const std::string &cell)
{
    std::vector<std::string> names;
    std::string family;
    size_t at = 0;
    while ((at = cell.find('`', at)) != std::string::npos) {
        size_t end = cell.find('`', at + 1);
        if (end == std::string::npos)
            break;
        std::string name = cell.substr(at + 1, end - at - 1);
        at = end + 1;
        if (name[0] == '[') {
            name = family + name;
        } else {
            family = name.substr(0, name.find('['));
        }
        names.push_back(name);
    }
    return names;
}

// The tables of the section "### The counters" of docs/nuvctl.md, each
// under the line before it ("nuvd:"): "NAME KIND" per counter.
std::map<std::string, std::set<std::string>> doc_tables()
{
    std::ifstream in(std::string(NUV_SOURCE_DIR) + "/docs/nuvctl.md");
    std::map<std::string, std::set<std::string>> tables;
    std::string line;
    while (std::getline(in, line) && line != "### The counters") {
    }
    std::string heading;
    while (std::getline(in, line) && line.rfind("## ", 0) != 0) {
        if (line.empty())
            continue;
        if (line[0] != '|') {
            heading = line;
            continue;
        }
        std::vector<std::string> cells = table_cells(line);
        if (cells.size() != 3 || cells[0] == "Name" || cells[0].rfind("---", 0) == 0)
            continue;
        for (const std::string &name : row_names(cells[0]))
            tables[heading].insert(name + " " + cells[1]);
    }
    return tables;
}

// What is in `a` and not in `b`, one per line.
std::string missing(const std::set<std::string> &a, const std::set<std::string> &b)
{
    std::string out;
    for (const std::string &x : a) {
        if (b.count(x) == 0)
            out += "  " + x + "\n";
    }
    return out;
}

struct GroupCase {
    const char *label;
    const char *heading; // the line above its table
    std::vector<StatsName> (*entries)();
};

void PrintTo(const GroupCase &c, std::ostream *os)
{
    *os << c.label;
}

class CounterTable : public ::testing::TestWithParam<GroupCase>
{
};

TEST_P(CounterTable, DocsNameEveryCounterOfTheList)
{
    std::map<std::string, std::set<std::string>> tables = doc_tables();
    ASSERT_EQ(tables.size(), 3u) << "docs/nuvctl.md: the three tables of \"### The counters\"";
    ASSERT_EQ(tables.count(GetParam().heading), 1u) << "no table under " << GetParam().heading;
    std::set<std::string> doc = tables[GetParam().heading];
    std::set<std::string> list = list_rows(GetParam().entries());
    EXPECT_EQ(missing(list, doc), "") << "counters of the list that docs/nuvctl.md lacks";
    EXPECT_EQ(missing(doc, list), "") << "rows of docs/nuvctl.md that the list lacks";
}

const GroupCase groups[] = {
    {"channel protocol", "Both daemons (the channel protocol):", proxy_entries},
    {"nuvd", "nuvd:", nuvd_entries},
    {"nuvrev", "nuvrev:", nuvrev_entries},
};

INSTANTIATE_TEST_SUITE_P(Groups, CounterTable, ::testing::ValuesIn(groups), LabelName());

// A daemon's file: the protocol's counters, then its own.
class DaemonFile : public ::testing::TestWithParam<GroupCase>
{
};

TEST_P(DaemonFile, EveryEntryFitsAndIsThereOnce)
{
    std::vector<StatsName> file = proxy_entries();
    for (const StatsName &n : GetParam().entries())
        file.push_back(n);
    std::set<std::string> keys;
    std::map<std::string, std::string> label_of; // name: its label name
    for (const StatsName &n : file) {
        SCOPED_TRACE(doc_key(n));
        EXPECT_LT(strlen(n.name), STATS_NAME_SIZE);
        EXPECT_LT(strlen(n.label_key), STATS_LABEL_KEY_SIZE);
        EXPECT_LT(strlen(n.label), STATS_LABEL_SIZE);
        EXPECT_LT(strlen(n.help), STATS_HELP_SIZE);
        EXPECT_NE(n.help[0], '\0');
        EXPECT_TRUE(keys.insert(doc_key(n)).second) << "declared twice";
        // A name is a counter's or a family's, never both.
        auto [at, first] = label_of.emplace(n.name, n.label_key);
        EXPECT_TRUE(first || at->second == n.label_key) << "a counter and a family of one name";
    }
}

const GroupCase daemons[] = {
    {"nuvd", "nuvd:", nuvd_entries},
    {"nuvrev", "nuvrev:", nuvrev_entries},
};

INSTANTIATE_TEST_SUITE_P(Daemons, DaemonFile, ::testing::ValuesIn(daemons), LabelName());

} // namespace
