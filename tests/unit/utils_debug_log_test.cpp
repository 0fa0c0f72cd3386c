// The library's log: the debug switch, the module filter, the message buffer
// and the syslog parameters, read back from the sandbox's captured log.
#include "tests/unit/utils_test_log.h"
#include "utils/debug_log.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// Drives the log through files in /tmp and compares the lines captured since the last mark with
// the ones expected. A test creates the switch file and module files, calls debug_log_refresh() so
// that the library takes in the switch, marks the log, writes messages and reads them back. The
// two kinds of file act at different times: the switch state is held from the last refresh, while
// module files are looked up as a message is logged. Files and switch state outlive a single test,
// so the fixture calls debug_nothing() both before and after each one.
class DebugLogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        debug_nothing();
        log_mark();
    }
    void TearDown() override { debug_nothing(); }
};

struct FilterCase {
    const char *label;
    uid_t switch_owner;              // owner of the main switch; -1: no switch file
    std::vector<const char *> files; // module files present
    const char *text;
    bool written;
};

// uid_t is unsigned, so -1 turns into its largest value. chown() takes that value to mean "leave
// the owner alone", so it can never be a wanted owner here.
constexpr uid_t NO_SWITCH = static_cast<uid_t>(-1);

// A tag matches anywhere in the text, not just at a word's start: "hobbit" passes through its
// "bb", and "pcie" contains "pci". The reverse fails, as "a pci bus" has no "pcie" in it.
TEST_F(DebugLogTest, ModuleFilterAdmitsByFileAndTag)
{
    const FilterCase cases[] = {
        {"no switch, qelAll present", NO_SWITCH, {"/tmp/qelAll.text"}, "utils: a", false},
        {"switch owned by another user", 1000, {"/tmp/qelAll.text"}, "utils: a", false},
        {"switch on, no module file", 0, {}, "utils: a", false},
        {"qelAll admits everything", 0, {"/tmp/qelAll.text"}, "anything at all", true},
        {"utils admits utils:", 0, {"/tmp/utils.text"}, "utils: getResponse()", true},
        {"utils does not admit readMPr", 0, {"/tmp/utils.text"}, "readMPr() read from kzo", false},
        {"pci admits pcie", 0, {"/tmp/rtzsepci.text"}, "found a pcie disk", true},
        {"pcie file does not admit pci", 0, {"/tmp/pciedisk.text"}, "a pci bus", false},
        {"qob admits bb", 0, {"/tmp/qob.text"}, "hobbit", true},
        {"qob admits qob", 0, {"/tmp/qob.text"}, "the qob daemon", true},
        {"tags are case-sensitive", 0, {"/tmp/rtznic.text"}, "rtznic2 port", false},
        {"second nic file, lower case", 0, {"/tmp/rtznic2.text"}, "rtznic2 port", true},
        {"ide inside a word", 0, {"/tmp/rtzide.text"}, "ide_vmware: slides", true},
        {"tag of an absent file", 0, {"/tmp/smbios.text"}, "entity: x", false},
        {"last entry", 0, {"/tmp/pcivmw.text"}, "pcivmw: bus 3", true},
        {"qeld tag", 0, {"/tmp/qeld.text"}, "qeld started", true},
        {"kzoApi tag", 0, {"/tmp/kzo.text"}, "kzoApi call", true},
        {"kzo file without its tag", 0, {"/tmp/kzo.text"}, "kzo_chrdev: x", false},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Each row has to start with no files: a qelAll.text kept from the rows before would let
        // the message of "switch on, no module file" through.
        debug_nothing();
        if (c.switch_owner != NO_SWITCH)
            touch_file(DEBUG_SWITCH_FILE, c.switch_owner);
        for (const char *f : c.files)
            touch_file(f, 1000); // any owner will do for module files
        // The refresh has to follow the creation of the switch file, or the row would run with the
        // state left by the reset.
        debug_log_refresh();
        log_mark();
        // The format is a bare "%s", so a row such as "utils admits utils:" passes only if the
        // filter examines the finished text and not the format.
        debug_log("%s", c.text);
        std::vector<std::string> texts = log_texts();
        EXPECT_EQ(texts.size(), c.written ? 1u : 0u);
        // EXPECT_EQ goes on after a failure, so the second condition keeps texts[0] from being
        // read when nothing was logged.
        if (c.written && !texts.empty()) {
            EXPECT_EQ(texts[0], c.text);
        }
    }
}

struct SwitchFileCase {
    const char *label;
    // Called from the loop after the clean-up, not while the table is built. An ASSERT inside it
    // leaves only this function, so the loop still goes on with the row.
    void (*make)();
    bool on;
};

// The main switch lies in /tmp, which every user may write: only a regular
// file that root owns turns it on; a link is not followed.
TEST_F(DebugLogTest, MainSwitchIsARegularFileOfRoot)
{
    const SwitchFileCase cases[] = {
        {"root's file", [] { touch_file(DEBUG_SWITCH_FILE); }, true},
        {"another user's file", [] { touch_file(DEBUG_SWITCH_FILE, 1000); }, false},
        {"another user's link to /etc/passwd",
         [] {
             ASSERT_EQ(symlink("/etc/passwd", DEBUG_SWITCH_FILE), 0);
             // lchown() changes the link itself, where chown() would change /etc/passwd. The
             // target is a regular file of root, so a check that followed the link would wrongly
             // see a valid switch.
             ASSERT_EQ(lchown(DEBUG_SWITCH_FILE, 1000, 1000), 0);
         },
         false},
        {"root's link to root's file",
         [] {
             // Link and target both belong to root here, so ownership cannot explain the refusal:
             // it comes from the switch being a link.
             touch_file("/tmp/switch-target");
             ASSERT_EQ(symlink("/tmp/switch-target", DEBUG_SWITCH_FILE), 0);
         },
         false},
        {"root's directory", [] { ASSERT_EQ(mkdir(DEBUG_SWITCH_FILE, 0755), 0); }, false},
        {"root's FIFO", [] { ASSERT_EQ(mkfifo(DEBUG_SWITCH_FILE, 0644), 0); }, false},
    };
    for (const SwitchFileCase &c : cases) {
        SCOPED_TRACE(c.label);
        debug_nothing();
        // unlink() cannot remove a directory. If the one from the directory row stayed, mkfifo()
        // in the next row would fail because the name exists.
        rmdir(DEBUG_SWITCH_FILE);
        unlink("/tmp/switch-target");
        // With qelAll.text present the module filter admits the probe, so the switch alone decides
        // the outcome.
        touch_file("/tmp/qelAll.text");
        c.make();
        debug_log_refresh();
        log_mark();
        debug_log("utils: switch probe");
        EXPECT_EQ(log_texts().size(), c.on ? 1u : 0u);
    }
    rmdir(DEBUG_SWITCH_FILE);
    unlink("/tmp/switch-target");
}

// The module files only choose among the messages that the main switch
// lets through: any owner and any kind of file selects.
TEST_F(DebugLogTest, ModuleFileSelectsWhateverItIs)
{
    touch_file(DEBUG_SWITCH_FILE);
    // The refresh comes before the module files exist. They still take effect below, since they
    // are looked up at the time of each message.
    debug_log_refresh();
    touch_file("/tmp/switch-target", 1000);
    ASSERT_EQ(symlink("/tmp/switch-target", "/tmp/utils.text"), 0);
    ASSERT_EQ(lchown("/tmp/utils.text", 1000, 1000), 0);
    ASSERT_EQ(mkdir("/tmp/smbios.text", 0755), 0);
    debug_log("utils: through another user's link");
    debug_log("smbios: through a directory");
    debug_log("entity: no file");
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"utils: through another user's link",
                                                     "smbios: through a directory"}));
    unlink("/tmp/utils.text");
    unlink("/tmp/switch-target");
    rmdir("/tmp/smbios.text");
}

TEST_F(DebugLogTest, ModuleTableHasNineteenEntriesInOrder)
{
    EXPECT_STREQ(debug_modules[0].file, "/tmp/qelAll.text");
    EXPECT_EQ(debug_modules[0].tag1, nullptr);
    EXPECT_STREQ(debug_modules[14].file, "/tmp/qob.text");
    // An entry may carry two tags and either one admits: "hobbit" passes by the first, "the qob
    // daemon" by the second.
    EXPECT_STREQ(debug_modules[14].tag1, "bb");
    EXPECT_STREQ(debug_modules[14].tag2, "qob");
    EXPECT_STREQ(debug_modules[18].file, "/tmp/pcivmw.text");
    // Entry 0 has no tag because its file admits any text. The loop starts at 1, as the entries
    // after it must have a first tag to match.
    for (int i = 1; i < DEBUG_MODULE_COUNT; i++)
        EXPECT_NE(debug_modules[i].tag1, nullptr) << i;
}

// No switch file exists here, yet the answer becomes 1: this function judges the module files
// alone and leaves the switch to its callers.
TEST_F(DebugLogTest, ModuleEnabledLooksAtTheFilesAnewEachTime)
{
    EXPECT_EQ(debug_module_enabled("utils: x"), 0);
    touch_file("/tmp/utils.text");
    EXPECT_EQ(debug_module_enabled("utils: x"), 1);
    EXPECT_EQ(debug_module_enabled("smbios: x"), 0);
    unlink("/tmp/utils.text");
    EXPECT_EQ(debug_module_enabled("utils: x"), 0);
}

// Of four messages the middle two are written. The first still meets the off state from SetUp; the
// third passes although the file is gone, because the state changes only at the second refresh.
TEST_F(DebugLogTest, SwitchChangesOnlyOnRefresh)
{
    touch_file("/tmp/qelAll.text");
    touch_file(DEBUG_SWITCH_FILE);
    debug_log("before refresh");
    debug_log_refresh();
    debug_log("after refresh");
    unlink(DEBUG_SWITCH_FILE);
    debug_log("switch file gone, no refresh");
    debug_log_refresh();
    debug_log("switch file gone, refreshed");
    EXPECT_EQ(log_texts(),
              (std::vector<std::string>{"after refresh", "switch file gone, no refresh"}));
}

// The switch file belongs to user 1000, so debug messages are off, but error_log() writes all the
// same. The newline that ends the format is absent from the line read back.
TEST_F(DebugLogTest, ErrorMessagesIgnoreTheSwitch)
{
    touch_file(DEBUG_SWITCH_FILE, 1000);
    debug_log_refresh();
    error_log("kzo_chrdev: Failed: %s\n", "no channel");
    EXPECT_EQ(log_texts(), std::vector<std::string>{"kzo_chrdev: Failed: no channel"});
}

TEST_F(DebugLogTest, MessagesAreCutAt511Characters)
{
    debug_everything();
    log_mark();
    std::string long_text(600, 'x');
    // A 'y' at 0, 50 and so on up to 550 makes positions visible: a text that lost its beginning
    // or was shifted would differ from the first 511 characters.
    for (size_t i = 0; i < long_text.size(); i += 50)
        long_text[i] = 'y';
    error_log("%s", long_text.c_str());
    debug_log("%s", long_text.c_str());
    std::vector<std::string> texts = log_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], long_text.substr(0, 511));
    EXPECT_EQ(texts[1], long_text.substr(0, 511));
}

// The finished text must not serve as a format again: "%s" and "%n" would then fetch arguments
// that do not exist. In the last message "5%%" becomes "5%" in the single formatting pass.
TEST_F(DebugLogTest, PercentSignsInTheTextAreWrittenUnchanged)
{
    debug_everything();
    log_mark();
    error_log("%s", "100% sure %d %s %n");
    debug_log("utils: %s", "50%x");
    error_log("rate 5%% of [%d]", 7);
    EXPECT_EQ(log_texts(),
              (std::vector<std::string>{"100% sure %d %s %n", "utils: 50%x", "rate 5% of [7]"}));
}

TEST_F(DebugLogTest, EveryMessageIsQeldDaemonInfoWithThePid)
{
    debug_everything();
    log_mark();
    error_log("an error message");
    debug_log("a debug message");
    error_log_all("an error to all");
    std::vector<LogLine> lines = log_since_mark();
    ASSERT_EQ(lines.size(), 3u);
    for (const LogLine &l : lines) {
        SCOPED_TRACE(l.text);
        EXPECT_EQ(l.ident, "qeld");
        EXPECT_EQ(l.pid, getpid());
        EXPECT_EQ(l.facility, "daemon");
        EXPECT_EQ(l.level, "info");
    }
}

TEST_F(DebugLogTest, ErrorLogAllOpensTheMaskToEveryPriority)
{
    // This mask admits priorities 0 to 3 only. The message goes out at info, which is 6, so it
    // appears only if the mask is opened before it is written.
    setlogmask(LOG_UPTO(LOG_ERR));
    error_log_all("to all");
    // An argument of 0 reads the mask without changing it; 255 has the bits of all eight
    // priorities set.
    EXPECT_EQ(setlogmask(0), 255);
    EXPECT_EQ(log_texts(), std::vector<std::string>{"to all"});
}

TEST_F(DebugLogTest, TimestampIsLocalTimeWithMicroseconds)
{
    const char *first = debug_timestamp();
    // The copy is needed because the later call writes into the same buffer. The last field has no
    // leading zeros: 42 microseconds end the text as ":42".
    std::string copy = first;
    EXPECT_TRUE(
        std::regex_match(copy, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:(0|[1-9]\d{0,5}))")))
        << copy;
    // Compares the two addresses, not the texts.
    EXPECT_EQ(debug_timestamp(), first); // one static buffer
}

} // namespace
