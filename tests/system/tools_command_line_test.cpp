// The command-line convention that every tool follows, one table of cases
// per tool: -h/--help prints the usage on standard output and exits 0,
// --version prints the project version and exits 0, and a bad command line
// is exactly one line on standard error naming what is wrong, exit 2.
// Every case ends before the tool would do anything.
#include "nuv_version.h"
#include "tests/system/tool_run.h"

#include <gtest/gtest.h>

namespace
{

// Runs three command-line programs with fixed argument lists and compares exit status, standard
// output and standard error with the expected values. Each CommandLineCase is one row of a table;
// googletest hands the rows one by one to the TEST_P of that tool's fixture, which passes the row
// and the tool's path to check(). check() starts the program through tool_run() and does the
// comparing, so the three suites differ only in path and table. The cases share no state in this
// code, so a row can be added, moved or run alone without touching the others.
struct CommandLineCase {
    // Becomes the last part of the test's name through case_name(), so it must be unique within
    // its table and hold only letters, digits and underscores, as googletest demands of parameter
    // names.
    const char *name;
    // What follows the program name: tool_run() puts the program itself in as argv[0], so {}
    // starts the tool with no arguments at all.
    std::vector<std::string> args;
    // 0 or 2 in the tables below. tool_run() gives 127 when the program can't be started and 128+N
    // when signal N ended it, so neither can pass for a refused command line.
    int status;
    std::string out; // a part of standard output, "" for none at all
    // Compared byte for byte, so the final newline belongs to it. It is "" in the rows that exit
    // 0: help and version must leave standard error empty.
    std::string err; // the whole of standard error
};

// A case shows as its name in test output.
void PrintTo(const CommandLineCase &c, std::ostream *os)
{
    *os << c.name;
}

// Called by googletest for each row when it registers the tests; the row "short_help" of nuvctl
// turns into Cases/NuvctlCommandLine.FollowsTheConvention/short_help. Without it the rows would be
// numbered, and a filter on one case would shift whenever a row is put in above it.
std::string case_name(const ::testing::TestParamInfo<CommandLineCase> &info)
{
    return info.param.name;
}

// The comparison shared by the three suites. It uses EXPECT and not ASSERT, so a wrong exit status
// doesn't hide the output: one failing run reports status, standard output and standard error
// together.
void check(const char *program, const CommandLineCase &c)
{
    // Returns only after the program has ended and both of its output files have been read back,
    // so `r` holds complete text. Standard input is /dev/null, so a tool that tried to read from
    // it would see end of file rather than wait for a terminal.
    ToolRun r = tool_run(program, c.args);
    EXPECT_EQ(r.status, c.status);
    // An empty `out` needs its own branch: find("") succeeds at position 0 of whatever string it
    // searches, so the search below would accept any output where none is allowed. Otherwise a
    // part is enough, which keeps the rows independent of the rest of a help text.
    if (c.out.empty())
        EXPECT_EQ(r.out, "");
    else
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    // The whole text is compared, not a part, so a second message after the expected line fails
    // the case too.
    EXPECT_EQ(r.err, c.err);
}

// A std::string, so that "nuvctl " + VERSION + "\n" in the tables joins strings; two plain
// literals can't be added with +.
const std::string VERSION = NUV_VERSION;

// A dotted OID of `n` sub-identifiers.
std::string oid_of(int n)
{
    // Six sub-identifiers already, which is why the loop below starts counting at 6.
    std::string oid = "1.3.6.1.4.1";
    // Adds n - 6 sub-identifiers: oid_of(128) appends 122 times ".7" and oid_of(129) 123 times.
    // For n of 6 or less nothing is appended and the result still has six, so the function is
    // meant for larger counts.
    for (int i = 6; i < n; i++)
        oid += ".7";
    return oid;
}

// Empty on purpose: it only gives the nuvctl rows a suite of their own, so that they are run with
// nuvctl's path and not with another tool's.
class NuvctlCommandLine : public ::testing::TestWithParam<CommandLineCase>
{
};

// One body for all rows of the table; googletest creates a fresh fixture for each row, and
// GetParam() returns that row.
TEST_P(NuvctlCommandLine, FollowsTheConvention)
{
    // The path goes to execv(), which doesn't search PATH, so it has to lead to the program file
    // itself.
    check(NUVCTL_PATH, GetParam());
}

// Several rows fix which fault is reported first. {"status", "now", "--jsn"} has a stray operand
// and an unknown option, and the option is named. {"status", "--", "--json"} makes --json an
// operand. In the trap rows "-7" is taken as a value, so the complaint is about --wait after it.
// Limits are tried from both sides: an OID of 128 sub-identifiers gets as far as the binding's
// TYPE, one of 129 is refused as a NAME, and 2147483648 is one above the largest INTEGER.
INSTANTIATE_TEST_SUITE_P(
    Cases, NuvctlCommandLine,
    ::testing::Values(
        CommandLineCase{"short_help", {"-h"}, 0, "usage: nuvctl", ""},
        CommandLineCase{"long_help", {"--help"}, 0, "usage: nuvctl", ""},
        CommandLineCase{"version", {"--version"}, 0, "nuvctl " + VERSION + "\n", ""},
        CommandLineCase{"short_version", {"-V"}, 0, "nuvctl " + VERSION + "\n", ""},
        // The monitoring check answers -V and --version as a plugin does.
        CommandLineCase{
            "check_version", {"status", "--check", "-V"}, 0, "nuvctl " + VERSION + "\n", ""},
        CommandLineCase{
            "check_long_version", {"status", "--version"}, 0, "nuvctl " + VERSION + "\n", ""},
        CommandLineCase{"command_help", {"reverse", "--help"}, 0, "usage: nuvctl reverse", ""},
        CommandLineCase{"no_command", {}, 2, "", "nuvctl: no command given (see nuvctl --help)\n"},
        CommandLineCase{"unknown_option",
                        {"--frob"},
                        2,
                        "",
                        "nuvctl: unknown option --frob (see nuvctl --help)\n"},
        CommandLineCase{"unknown_short_option",
                        {"-x"},
                        2,
                        "",
                        "nuvctl: unknown option -x (see nuvctl --help)\n"},
        CommandLineCase{"unknown_command",
                        {"frob"},
                        2,
                        "",
                        "nuvctl: unknown command frob (see nuvctl --help)\n"},
        CommandLineCase{"unknown_command_option",
                        {"status", "--jsn"},
                        2,
                        "",
                        "nuvctl: unknown option --jsn (see nuvctl status --help)\n"},
        CommandLineCase{"ambiguous_option",
                        {"stats", "--c"},
                        2,
                        "",
                        "nuvctl: option --c is ambiguous (see nuvctl stats --help)\n"},
        CommandLineCase{"flag_given_a_value",
                        {"status", "--json=yes"},
                        2,
                        "",
                        "nuvctl: option --json takes no value\n"},
        CommandLineCase{
            "missing_value", {"reverse", "--wait"}, 2, "", "nuvctl: option --wait needs a value\n"},
        CommandLineCase{"refused_value",
                        {"reverse", "--wait", "soon", "off"},
                        2,
                        "",
                        "nuvctl: --wait takes 0..3600 seconds\n"},
        CommandLineCase{"reverse_without_state",
                        {"reverse"},
                        2,
                        "",
                        "nuvctl: reverse needs on or off (see nuvctl reverse --help)\n"},
        CommandLineCase{"unknown_debug_target",
                        {"debug", "on", "lib:nosuch"},
                        2,
                        "",
                        "nuvctl: unknown debug target lib:nosuch (see nuvctl debug --help)\n"},
        CommandLineCase{
            "status_operand", {"status", "now"}, 2, "", "nuvctl: status takes no operands\n"},
        CommandLineCase{"nvram_odd_hex",
                        {"nvram", "set", "RZHVM6", "0"},
                        2,
                        "",
                        "nuvctl: nvram set: HEX must be pairs of hex digits\n"},
        CommandLineCase{"nvram_size_refused",
                        {"nvram", "get", "--size", "0", "RZHVM6"},
                        2,
                        "",
                        "nuvctl: --size takes 1..496\n"},
        CommandLineCase{"trap_incomplete_binding",
                        {"trap", "1.3.6.1.4.1.232.0.1", "1.3.6.1.2.1.1.5.0", "s"},
                        2,
                        "",
                        "nuvctl: trap takes OID and NAME TYPE VALUE triples (see nuvctl trap "
                        "--help)\n"},
        CommandLineCase{
            "trap_bad_oid", {"trap", "1.3.x"}, 2, "", "nuvctl: trap: not an OID: 1.3.x\n"},
        // 136 sub-identifiers: an OID all the same, too long for AgentX.
        CommandLineCase{"trap_oid_too_long",
                        {"trap", oid_of(136)},
                        2,
                        "",
                        "nuvctl: trap: the OID has 136 sub-identifiers, more than 128 (the most "
                        "an AgentX OID holds)\n"},
        // 128 pass: the binding after them is the first fault.
        CommandLineCase{"trap_oid_of_128",
                        {"trap", oid_of(128), "1.3.6.1.4.1.9.1", "ii", "1"},
                        2,
                        "",
                        "nuvctl: trap: binding 1: TYPE [ii] is not one of i u c t a o s x n\n"},
        CommandLineCase{"trap_binding_name_too_long",
                        {"trap", "1.3.6.1.4.1.232.0.1", oid_of(129), "i", "1"},
                        2,
                        "",
                        "nuvctl: trap: binding 1: NAME [" + oid_of(129) +
                            "] has 129 sub-identifiers, more than 128 (the most an AgentX OID "
                            "holds)\n"},
        // Options after the operands, and what stays an operand there.
        CommandLineCase{"value_refused_after_the_operand",
                        {"reverse", "off", "--wait", "soon"},
                        2,
                        "",
                        "nuvctl: --wait takes 0..3600 seconds\n"},
        CommandLineCase{"value_missing_after_the_operand",
                        {"reverse", "off", "--wait"},
                        2,
                        "",
                        "nuvctl: option --wait needs a value\n"},
        CommandLineCase{"unknown_option_after_the_operand",
                        {"status", "now", "--jsn"},
                        2,
                        "",
                        "nuvctl: unknown option --jsn (see nuvctl status --help)\n"},
        CommandLineCase{"help_after_the_operands",
                        {"nvram", "set", "RZHVM6", "01", "--help"},
                        0,
                        "usage: nuvctl nvram get",
                        ""},
        CommandLineCase{"after_a_double_dash_an_operand",
                        {"status", "--", "--json"},
                        2,
                        "",
                        "nuvctl: status takes no operands\n"},
        CommandLineCase{
            "negative_value_and_an_option_after_the_bindings",
            {"trap", "1.3.6.1.4.1.232.0.1", "1.3.6.1.4.1.9.1", "i", "-7", "--wait", "soon"},
            2,
            "",
            "nuvctl: --wait takes 0..3600 seconds\n"},
        CommandLineCase{
            "check_operand", {"check", "now"}, 2, "", "nuvctl: check takes no operands\n"},
        CommandLineCase{"check_file_without_a_path",
                        {"check", "--file"},
                        2,
                        "",
                        "nuvctl: option --file needs a value\n"},
        CommandLineCase{"reset_without_what",
                        {"reset"},
                        2,
                        "",
                        "nuvctl: reset needs give-up or supported (see nuvctl reset --help)\n"},
        CommandLineCase{"reset_of_something_else",
                        {"reset", "all"},
                        2,
                        "",
                        "nuvctl: reset needs give-up or supported (see nuvctl reset --help)\n"},
        // A refused binding is named by its place, its field and the value.
        CommandLineCase{"trap_binding_name",
                        {"trap", "1.3.6.1.4.1.232.0.1", "1.3.x", "i", "1"},
                        2,
                        "",
                        "nuvctl: trap: binding 1: NAME [1.3.x] is not an OID\n"},
        CommandLineCase{"trap_binding_type",
                        {"trap", "1.3.6.1.4.1.232.0.1", "1.3.6.1.4.1.9.1", "ii", "1"},
                        2,
                        "",
                        "nuvctl: trap: binding 1: TYPE [ii] is not one of i u c t a o s x n\n"},
        CommandLineCase{"trap_binding_address",
                        {"trap", "1.3.6.1.4.1.232.0.1", "1.3.6.1.4.1.9.1", "s", "x",
                         "1.3.6.1.4.1.9.2", "a", "198.51.100"},
                        2,
                        "",
                        "nuvctl: trap: binding 2: VALUE [198.51.100] is not an IpAddress (dotted "
                        "IPv4)\n"},
        CommandLineCase{"trap_binding_hex_pair_split",
                        {"trap", "1.3.6.1.4.1.232.0.1", "1.3.6.1.4.1.9.1", "x", "de a"},
                        2,
                        "",
                        "nuvctl: trap: binding 1: VALUE [de a] is not hex (pairs of digits, blanks "
                        "or ':' between them)\n"},
        CommandLineCase{"trap_binding_hex_other_separator",
                        {"trap", "1.3.6.1.4.1.232.0.1", "1.3.6.1.4.1.9.1", "x", "de-ad"},
                        2,
                        "",
                        "nuvctl: trap: binding 1: VALUE [de-ad] is not hex (pairs of digits, "
                        "blanks or ':' between them)\n"},
        CommandLineCase{"trap_value_out_of_range",
                        {"trap", "1.3.6.1.4.1.232.0.1", "1.3.6.1.4.1.9.1", "i", "2147483648"},
                        2,
                        "",
                        "nuvctl: trap: binding 1: VALUE [2147483648] is not an INTEGER "
                        "(-2147483648..2147483647)\n"}),
    case_name);

// A suite apart from nuvctl's, so both tables can use the same row names, such as "short_help",
// without a clash.
class BmcsimCommandLine : public ::testing::TestWithParam<CommandLineCase>
{
};

TEST_P(BmcsimCommandLine, FollowsTheConvention)
{
    // The subcommands need no path of their own: "ctl" and "events" are ordinary leading arguments
    // in a row's `args`.
    check(BMCSIM_PATH, GetParam());
}

// The prefix of a message tells which level refused the arguments: "bmcsim", "bmcsim ctl" or
// "bmcsim ctl events". The two help rows look for different parts of the text, an option's line
// and the usage line. The last row gets past the parsing and fails on reaching the emulator; it
// holds only while /tmp/bmcsim/ctl doesn't exist, because the expected text includes the system's
// words for a missing file.
INSTANTIATE_TEST_SUITE_P(
    Cases, BmcsimCommandLine,
    ::testing::Values(
        CommandLineCase{"short_help", {"-h"}, 0, "--firmware-version 0xMMmm", ""},
        CommandLineCase{"long_help", {"--help"}, 0, "usage: bmcsim", ""},
        CommandLineCase{"version", {"--version"}, 0, "bmcsim " + VERSION + "\n", ""},
        CommandLineCase{"unknown_option",
                        {"--frob"},
                        2,
                        "",
                        "bmcsim: unknown option --frob (see bmcsim --help)\n"},
        CommandLineCase{"missing_value",
                        {"--generation"},
                        2,
                        "",
                        "bmcsim: option --generation needs a value\n"},
        CommandLineCase{"refused_value",
                        {"--generation", "300"},
                        2,
                        "",
                        "bmcsim: --generation: generation must be -128..127\n"},
        CommandLineCase{"version_takes_no_value",
                        {"--version=0x0310"},
                        2,
                        "",
                        "bmcsim: option --version takes no value\n"},
        CommandLineCase{"stray_operand", {"now"}, 2, "", "bmcsim: unexpected argument now\n"},
        CommandLineCase{"ctl_help", {"ctl", "--help"}, 0, "usage: bmcsim ctl", ""},
        CommandLineCase{"ctl_missing_value",
                        {"ctl", "--ctl"},
                        2,
                        "",
                        "bmcsim ctl: option --ctl needs a value\n"},
        CommandLineCase{"ctl_no_command",
                        {"ctl"},
                        2,
                        "",
                        "bmcsim ctl: no command given (see bmcsim ctl --help)\n"},
        CommandLineCase{"events_unknown_option",
                        {"ctl", "events", "--tabel"},
                        2,
                        "",
                        "bmcsim ctl events: unknown option --tabel (see bmcsim ctl events "
                        "--help)\n"},
        // No emulator runs in the test's sandbox.
        CommandLineCase{"ctl_without_an_emulator",
                        {"ctl", "show"},
                        2,
                        "",
                        "bmcsim ctl: /tmp/bmcsim/ctl: No such file or directory: no emulator runs "
                        "(start one with bmcsim; see bmcsim --help)\n"}),
    case_name);

// Holds no setup either; the rows bring all that a run needs.
class SandboxCommandLine : public ::testing::TestWithParam<CommandLineCase>
{
};

TEST_P(SandboxCommandLine, FollowsTheConvention)
{
    // Here the tool under test is itself a launcher of commands, so a row's `args` may carry a
    // second command line after "--".
    check(SANDBOX_PATH, GetParam());
}

// The rows about a wrong option or path still end in "--", "true", a complete command, so the
// fault named is the only one in the line. Should the option be accepted by mistake, the run would
// no longer end with the expected status 2 and message. "--ro" without a value has to stand last,
// since a following argument could be taken as its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxCommandLine,
    ::testing::Values(
        CommandLineCase{"short_help", {"-h"}, 0, "usage: sandbox", ""},
        CommandLineCase{"long_help", {"--help"}, 0, "usage: sandbox", ""},
        CommandLineCase{"version", {"--version"}, 0, "sandbox " + VERSION + "\n", ""},
        CommandLineCase{"unknown_option",
                        {"--frob", "--", "true"},
                        2,
                        "",
                        "sandbox: unknown option --frob (see sandbox --help)\n"},
        CommandLineCase{"missing_value", {"--ro"}, 2, "", "sandbox: option --ro needs a value\n"},
        CommandLineCase{"relative_path",
                        {"--ro", "tmp", "--", "true"},
                        2,
                        "",
                        "sandbox: --ro needs an absolute path: tmp\n"},
        CommandLineCase{"flag_given_a_value",
                        {"--keep=1", "--", "true"},
                        2,
                        "",
                        "sandbox: option --keep takes no value\n"},
        CommandLineCase{
            "no_command", {}, 2, "", "sandbox: no command given (see sandbox --help)\n"}),
    case_name);

} // namespace
