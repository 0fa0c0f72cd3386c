// The tools' command line: a command's options put before its operands, so
// that they may follow them, with what stays an operand.
#include "tools/cmdline/cmdline.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Runs cmdline_options_first() on lists of words and compares the argv it leaves with the expected
// order. The parameterised test builds a writable argv behind a command name for each OrderCase
// and reads the result back through the changed argc and argv. The last test hands such a result
// to getopt_long(), to show that the order works for the real parser.
struct OrderCase {
    const char *name;
    std::vector<std::string> in;  // the words after the command's name
    std::vector<std::string> out; // as cmdline_options_first() leaves them
};

void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << c.name;
}

class CmdlineOptionsFirst : public ::testing::TestWithParam<OrderCase>
{
};

// wait and socket take a value, so the word after them moves along with them. The row of zeros
// ends the table, as getopt_long() requires.
const option test_options[] = {
    {"wait", required_argument, nullptr, 'w'},
    {"socket", required_argument, nullptr, 's'},
    {"json", no_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

TEST_P(CmdlineOptionsFirst, PutsOptionsBeforeOperands)
{
    std::vector<std::string> in = {"cmd"};
    in.insert(in.end(), GetParam().in.begin(), GetParam().in.end());
    std::vector<char *> argv;
    // argv points into the strings of in, so in must not change from here on.
    for (std::string &w : in)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(in.size());
    char **words_argv = argv.data();
    std::vector<char *> words;
    cmdline_options_first(argc, words_argv, words, "+:h", test_options);
    // argc can grow by the inserted "--", from 1 to 2 when there are no words, and the closing
    // null must move with it.
    ASSERT_EQ(words_argv[argc], nullptr);
    std::vector<std::string> out;
    for (int i = 1; i < argc; i++)
        out.emplace_back(words_argv[i]);
    EXPECT_EQ(out, GetParam().out);
    EXPECT_EQ(std::string(words_argv[0]), "cmd");
}

// In "off --wait 3" the 3 goes to the front with its option and "--" parts them from off. A "-7"
// after an operand stays an operand, while "-x" before the first one counts as an option. A "--"
// already there is not doubled. When the value of --wait is missing no "--" is added, since
// getopt_long() would take it as that value.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmdlineOptionsFirst,
    ::testing::Values(
        OrderCase{"nothing", {}, {"--"}},
        OrderCase{"options_already_first", {"--wait", "3", "off"}, {"--wait", "3", "--", "off"}},
        OrderCase{"option_and_value_after_the_operand",
                  {"off", "--wait", "3"},
                  {"--wait", "3", "--", "off"}},
        OrderCase{"value_in_the_word", {"off", "--wait=3"}, {"--wait=3", "--", "off"}},
        OrderCase{"value_of_an_abbreviation", {"off", "--wa", "3"}, {"--wa", "3", "--", "off"}},
        OrderCase{"order_of_each_kept",
                  {"a", "--json", "b", "-h", "c"},
                  {"--json", "-h", "--", "a", "b", "c"}},
        OrderCase{"a_value_that_looks_like_an_option",
                  {"--socket", "--json", "x"},
                  {"--socket", "--json", "--", "x"}},
        OrderCase{"negative_number_after_an_operand_stays",
                  {"oid", "name", "i", "-7", "--socket", "/p"},
                  {"--socket", "/p", "--", "oid", "name", "i", "-7"}},
        OrderCase{"unknown_short_option_before_the_operands_is_an_option",
                  {"-x", "a"},
                  {"-x", "--", "a"}},
        OrderCase{"unknown_long_option_after_an_operand_is_an_option",
                  {"a", "--frob"},
                  {"--frob", "--", "a"}},
        OrderCase{"after_a_double_dash_all_operands",
                  {"a", "--", "--json", "-h"},
                  {"--", "a", "--json", "-h"}},
        OrderCase{"a_lone_dash_is_an_operand", {"-", "--json"}, {"--json", "--", "-"}},
        OrderCase{"missing_value_comes_last_alone", {"off", "--wait"}, {"--wait"}}),
    [](const ::testing::TestParamInfo<OrderCase> &param) { return std::string(param.param.name); });

// What getopt_long() then makes of the words: the options, and optind at
// the first operand.
TEST(CmdlineOptionsFirst, GetoptReadsTheOptionsAndStopsAtTheOperands)
{
    std::vector<std::string> in = {"reverse", "off", "--wait", "3", "-7"};
    std::vector<char *> argv;
    for (std::string &w : in)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(in.size());
    char **words_argv = argv.data();
    std::vector<char *> words;
    cmdline_options_first(argc, words_argv, words, "+:h", test_options);
    // getopt_long() keeps its place in the global optind, so the scan has to be set back to the
    // first word; opterr 0 keeps it from printing.
    optind = 1;
    opterr = 0;
    std::vector<std::string> seen;
    int c;
    while ((c = getopt_long(argc, words_argv, "+:h", test_options, nullptr)) != -1)
        seen.push_back(std::string(1, static_cast<char>(c)) + "=" + (optarg ? optarg : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"w=3"}));
    // The words are now reverse --wait 3 -- off -7; optind stands behind the "--", which keeps -7
    // from being read as an option.
    ASSERT_EQ(argc - optind, 2);
    EXPECT_EQ(std::string(words_argv[optind]), "off");
    EXPECT_EQ(std::string(words_argv[optind + 1]), "-7");
}

} // namespace
