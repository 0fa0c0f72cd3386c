// Reading the host's SNMP settings: the enable flag, the trap destinations
// and the host's management address.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proxy/snmp_config.h"

namespace
{

using Dest = std::pair<std::string, std::string>;

// The settings live in process-wide globals, so each test starts and ends with them cleared, and
// each test has a temporary file of its own to load from. A test that changes another global, such
// as snmp_config_notes, must put it back itself.
class NuvrevSnmpConfig : public ::testing::Test
{
  protected:
    std::string path;

    void SetUp() override
    {
        // mkstemp() writes the chosen name into its argument, so this must be a writable array,
        // not a string literal. It also creates the file, which reserves the name; the descriptor
        // is closed because later steps use only the path.
        char name[] = "/tmp/nuvrev-snmp-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        reset();
    }
    void TearDown() override
    {
        unlink(path.c_str());
        reset();
    }
    static void reset()
    {
        host_snmp_enabled = 0;
        trap_dest_addresses.clear();
        trap_dest_communities.clear();
    }
    // Clears the globals first, so whatever they hold afterwards comes from this text alone. The
    // result is the return value of snmp_config_load().
    int load(const std::string &text)
    {
        reset();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read back. Opening it also truncates it, so nothing of an earlier
        // text remains.
        std::ofstream(path) << text;
        return snmp_config_load(path.c_str());
    }
    static std::vector<Dest> dests()
    {
        std::vector<Dest> d;
        // The two vectors run in parallel: index i of each describes one destination.
        for (size_t i = 0; i < trap_dest_addresses.size(); i++)
            d.emplace_back(trap_dest_addresses[i], trap_dest_communities[i]);
        return d;
    }
};

TEST_F(NuvrevSnmpConfig, EnableTextAnywhereOnALine)
{
    // The enabling text is matched exactly and wherever it stands: inside a comment or another
    // element it counts, while a space or a capital letter in it does not. In the second case the
    // later "false" line does not undo the match on the first line.
    struct Case {
        const char *text;
        int enabled;
    } cases[] = {
        {"<config><snmpSettings><enable>true</enable></snmpSettings></config>\n", 1},
        {"<!-- <enable>true</enable> -->\n<enable>false</enable>\n", 1},
        {"<other><enable>true</enable></other>\n", 1},
        {"<enable>false</enable>\n", 0},
        {"<enable> true</enable>\n", 0},
        {"<Enable>true</Enable>\n", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(load(c.text), c.enabled) << c.text;
        // The return value and the global must agree, since a caller may look at either.
        EXPECT_EQ(host_snmp_enabled, c.enabled) << c.text;
    }
}

TEST_F(NuvrevSnmpConfig, MissingFileIsDisabled)
{
    // Set to 1 beforehand, because after the fixture's reset a load that left the flag alone would
    // pass as well.
    host_snmp_enabled = 1;
    EXPECT_EQ(snmp_config_load("/nonexistent/snmp.xml"), 0);
    EXPECT_EQ(host_snmp_enabled, 0);
}

// snmp_config_load() on `file` in a child process, so that a read that
// blocks shows as a time-out: the child's result, or -1 when it was still
// blocked after `timeout_ms`.
int load_within(const std::string &file, int timeout_ms)
{
    // The child works on its own copy of the globals, so the result comes back through the exit
    // status, which has room for 0 or 1. _exit() skips the exit handlers and the flushing of
    // output buffers inherited from the parent, which would otherwise be printed twice.
    pid_t child = fork();
    if (child == 0)
        _exit(snmp_config_load(file.c_str()));
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // With WNOHANG the call returns 0 as long as the child is still running, so the loop ends as
    // soon as it has been reaped.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught or ignored, so the blocking waitpid() that follows returns,
            // and no zombie stays behind.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return -1;
        }
        // With no descriptors, poll() is simply a sleep of 5 ms between two looks at the child.
        poll(nullptr, 0, 5);
    }
    // A child ended by a signal also gives -1, which matches neither expected result, so a crash
    // cannot pass for "disabled".
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct FileKindCase {
    const char *label;
    // Appended to the test's directory; an empty string stands for the fixture's own regular file.
    const char *target; // what the path is made from
    int enabled;
};

// Only a regular file is read (a link to one is followed); anything else at
// the path counts as no configuration, and a FIFO with no writer does not
// block the reading.
TEST_F(NuvrevSnmpConfig, OnlyARegularFileIsRead)
{
    std::ofstream(path) << "<enable>true</enable>\n";
    std::string dir = path + ".d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path.c_str(), (dir + "/link").c_str()), 0);
    // A link reaches a character device without the privilege that creating one needs. Reading
    // /dev/zero never comes to an end, so a reader that opened it would show as a time-out.
    ASSERT_EQ(symlink("/dev/zero", (dir + "/device").c_str()), 0);
    const FileKindCase cases[] = {
        {"regular file", "", 1},
        {"link to a regular file", "/link", 1},
        {"FIFO without a writer", "/fifo", 0},
        {"directory", "/dir", 0},
        {"character device", "/device", 0},
    };
    for (const FileKindCase &c : cases) {
        SCOPED_TRACE(c.label);
        std::string file = *c.target ? dir + c.target : path;
        // The 5000 ms are an upper bound: a load that returns at once is noticed at the next 5 ms
        // look.
        EXPECT_EQ(load_within(file, 5000), c.enabled);
    }
    // The directory must be empty before rmdir() can remove it. Unlinking "/link" removes only the
    // link; its target is the fixture's file, which TearDown() deletes.
    for (const char *name : {"/fifo", "/link", "/device"})
        unlink((dir + name).c_str());
    rmdir((dir + "/dir").c_str());
    rmdir(dir.c_str());
}

TEST_F(NuvrevSnmpConfig, TargetsText)
{
    // Destinations are read only when the configuration is enabled, so each text below needs this
    // line in front.
    const std::string on = "<enable>true</enable>\n";
    // An entry is an address up to '@', a port up to the first space, and the community as the
    // rest up to ';'. Spaces elsewhere are kept, as in " b" and "my community x". At most three
    // destinations are kept over the whole file, not per line. A skipped entry takes none of these
    // places and does not stop the ones after it. The bracketed IPv6 text is 45 characters plus 2
    // brackets, exactly the 47 allowed.
    struct Case {
        const char *name;
        std::string targets;
        std::vector<Dest> expected;
    } cases[] = {
        {"two entries, the port stored nowhere",
         "<targets>192.0.2.1@162 public;192.0.2.2@1162 secret</targets>\n",
         {{"192.0.2.1", "public"}, {"192.0.2.2", "secret"}}},
        {"a space after ';' begins the next address",
         "<targets>a@162 c1; b@162 c2</targets>\n",
         {{"a", "c1"}, {" b", "c2"}}},
        {"community with inner spaces",
         "<targets>h@162 my community x</targets>\n",
         {{"h", "my community x"}}},
        {"four entries on one line give three",
         "<targets>a@162 1;b@162 2;c@162 3;d@162 4</targets>\n",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"two lines of two give three",
         "<targets>a@162 1;b@162 2</targets>\n<targets>c@162 3;d@162 4</targets>\n",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"empty targets", "<targets></targets>\n", {}},
        {"no '@'", "<targets>192.0.2.1 public</targets>\n", {}},
        {"element across lines", "<targets>a@162 1\n</targets>\n", {}},
        {"trailing ';'", "<targets>a@162 1;</targets>\n", {{"a", "1"}}},
        {"text around the element", "  <x/><targets>a@162 1</targets><y/>\n", {{"a", "1"}}},
        {"entry without a community skipped", "<targets>a@162;b@162 2</targets>\n", {{"b", "2"}}},
        {"address over 47 characters skipped",
         "<targets>" + std::string(48, 'h') + "@162 x;" + std::string(47, 'k') +
             "@162 y</targets>\n",
         {{std::string(47, 'k'), "y"}}},
        {"the longest IPv6 literal in brackets kept",
         "<targets>[0000:0000:0000:0000:0000:ffff:192.168.100.228]@162 v6</targets>\n",
         {{"[0000:0000:0000:0000:0000:ffff:192.168.100.228]", "v6"}}},
        {"community over 127 characters skipped",
         "<targets>a@162 " + std::string(128, 'c') + ";b@162 " + std::string(127, 'c') +
             "</targets>\n",
         {{"b", std::string(127, 'c')}}},
        {"targets text over 2047 characters skipped",
         "<targets>a@162 " + std::string(2040, 'c') + "</targets>\n<targets>b@162 2</targets>\n",
         {{"b", "2"}}},
    };
    for (const Case &c : cases) {
        // The result is 1 even where no destination is usable: the flag does not depend on the
        // targets.
        EXPECT_EQ(load(on + c.targets), 1) << c.name;
        EXPECT_EQ(dests(), c.expected) << c.name;
    }
}

TEST_F(NuvrevSnmpConfig, DisabledReadsNoTargets)
{
    EXPECT_EQ(load("<enable>false</enable>\n<targets>a@162 1</targets>\n"), 0);
    EXPECT_TRUE(dests().empty());
}

// A line longer than the line buffer arrives in pieces: an element cut by
// the piece boundary contributes nothing, one wholly inside a piece does.
TEST_F(NuvrevSnmpConfig, LongLinesArriveInPieces)
{
    // The first element covers offsets 4090 to 4115 and the second 8216 to 8241. With pieces of
    // 4095 characters, for instance, the boundaries fall at 4095, inside the first element, and at
    // 8190, in the spaces before the second. A change of the buffer size needs new space counts
    // here.
    std::string line = std::string(4090, ' ') + "<targets>a@162 1</targets>" +
                       std::string(4100, ' ') + "<targets>b@162 2</targets>\n";
    EXPECT_EQ(load("<enable>true</enable>\n" + line), 1);
    EXPECT_EQ(dests(), (std::vector<Dest>{{"b", "2"}}));
}

struct NoteCase {
    const char *name;
    std::string text;
    std::vector<std::string> notes; // "KIND LINE [TEXT]"
};

std::string note_text(const SnmpConfigNote &n)
{
    // Indexed by the note's kind, so the order must follow the enumerators' order, and a new kind
    // needs an entry here.
    static const char *const kinds[] = {"enable",     "open",    "more",      "targets-long",
                                        "no-at",      "no-comm", "addr-long", "comm-long",
                                        "past-limit", "port"};
    return std::string(kinds[n.kind]) + " " + std::to_string(n.line) + " [" + n.text + "]";
}

// With a list of notes the reader names what it passes over, by line, and
// keeps the very destinations it keeps without one.
TEST_F(NuvrevSnmpConfig, NotesNameWhatIsPassedOverAndChangeNothing)
{
    const std::string on = "<enable>true</enable>\n";
    const NoteCase cases[] = {
        {"clean, the port of each kept entry",
         on + "<targets>a@162 c1;b@1162 c2</targets>\n",
         {"port 2 [162]", "port 2 [1162]"}},
        {"fourth entry and the rest of its line",
         on + "<targets>a@162 1;b@162 2</targets>\n<targets>c@162 3;d@162 4;e@162 5</targets>\n",
         {"port 2 [162]", "port 2 [162]", "port 3 [162]", "past-limit 3 [d@162 4;e@162 5]"}},
        {"an entry without '@' swallows the next; one at the end is not read",
         on + "<targets>a public;b@162 c2;d public</targets>\n",
         {"port 2 [162]", "no-at 2 [d public]"}},
        {"no community, long address, long community",
         on + "<targets>a@162;" + std::string(48, 'h') + "@162 x;b@162 " + std::string(128, 'c') +
             "</targets>\n",
         {"no-comm 2 [a@162]", "addr-long 2 [" + std::string(48, 'h') + "]", "comm-long 2 [b]"}},
        {"an element across lines, a second one on a line",
         on + "<x/>\n<targets>a@162 1\n</targets>\n<targets>b@162 2</targets><targets>c@162 "
              "3</targets>\n",
         {"open 3 [<targets>a@162 1]", "more 5 [<targets>c@162 3</targets>]", "port 5 [162]"}},
        {"a targets text over 2047 characters",
         on + "<targets>" + std::string(2048, 'x') + "</targets>\n",
         {"targets-long 2 [" + std::string(2048, 'x') + "]"}},
        {"enable written otherwise: noted, and nothing more is read",
         "<Enable>true</Enable>\n<enable> true</enable>\n<enabled>true</enabled>\n<targets>a@162 "
         "1</targets>\n",
         {"enable 1 [<Enable>true]", "enable 2 [<enable> true]"}},
        {"an enabling line is not noted, others are",
         "<enable>false</enable>\n" + on + "<targets>a@162 1</targets>\n",
         {"enable 1 [<enable>false]", "port 3 [162]"}},
    };
    for (const NoteCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The first load runs without a list and sets the standard; the second, with the list,
        // must give the same result and destinations.
        int quiet = load(c.text);
        std::vector<Dest> kept = dests();
        std::vector<SnmpConfigNote> notes;
        snmp_config_notes = &notes;
        int noted = load(c.text);
        // Must be null again before `notes` goes out of scope, or the next load would write
        // through a dangling pointer.
        snmp_config_notes = nullptr;
        EXPECT_EQ(noted, quiet);
        EXPECT_EQ(dests(), kept);
        std::vector<std::string> got;
        for (const SnmpConfigNote &n : notes)
            got.push_back(note_text(n));
        EXPECT_EQ(got, c.notes);
    }
}

std::string host_address(const std::string &output)
{
    // Cleared so that the address found in an earlier case cannot pass for this one's.
    host_ipaddress[0] = '\0';
    // fmemopen() takes a non-const buffer and does not copy it for reading, so the copy must live
    // until fclose().
    std::string copy = output;
    FILE *f = fmemopen(copy.data(), copy.size(), "r");
    host_ipaddress_from_output(f);
    fclose(f);
    return host_ipaddress;
}

TEST(NuvrevHostAddress, Vmk0FromTheCommandOutput)
{
    const std::string head = "Name  IPv4 Address  IPv4 Netmask   IPv4 Broadcast  Address Type\n"
                             "----  ------------  -------------  --------------  ------------\n";
    // The first two lines are passed over whatever they hold. After them the second field of the
    // first usable line containing "vmk0" is taken, even where "vmk0" is only part of the name. A
    // line without a second field, or with one over 31 characters, does not end the search: in the
    // long-address case the 32 digits are skipped and the 31 on the next line are taken.
    struct Case {
        const char *name;
        std::string output;
        std::string address;
    } cases[] = {
        {"first vmk0 line wins",
         head + "vmk1  10.0.0.5  255.0.0.0  10.255.255.255  STATIC\n"
                "vmk0  192.0.2.7  255.255.255.0  192.0.2.255  DHCP\n"
                "vmk0  192.0.2.8  255.255.255.0  192.0.2.255  DHCP\n",
         "192.0.2.7"},
        {"name containing vmk0", head + "xvmk0y 198.51.100.1 x\n", "198.51.100.1"},
        {"no vmk0", head + "vmk1  10.0.0.5  255.0.0.0\n", ""},
        {"head lines never count", "vmk0 192.0.2.1\nvmk0 192.0.2.2\n", ""},
        {"line with one field skipped", head + "vmk0\nvmk0 192.0.2.9\n", "192.0.2.9"},
        {"address over 31 characters skipped",
         head + "vmk0 " + std::string(32, '1') + "\nvmk0 " + std::string(31, '2') + "\n",
         std::string(31, '2')},
        {"empty output", "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(host_address(c.output), c.address) << c.name;
}

} // namespace
