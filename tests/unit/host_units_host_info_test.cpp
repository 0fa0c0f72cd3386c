// Host description in-process: trim_trailing, the version lines built from
// the platform's answer, the description record kept per process, uptime,
// and the failures of sysinfo and popen (this program's own sysinfo and
// popen stand in front of the C library's to make them fail on demand).
#include "platform/vmkuser.h"
#include "utils/host_info.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <vector>

namespace
{
// Switches for the two replacements below. They outlive a test, so whoever sets one must clear it
// before returning, or later tests would see the failure too.
bool fail_sysinfo = false;
bool fail_popen = false;
// Commands in call order, failed ones included. DistroTest empties it before each of its tests.
std::vector<std::string> popen_commands;
} // namespace

// Same name, linkage and signature as the C library's function, so calls from the code under test
// resolve here. The real answer comes straight from the kernel by syscall, which needs no lookup
// of the hidden function.
extern "C" int sysinfo(struct sysinfo *info)
{
    if (fail_sysinfo) {
        errno = EFAULT;
        return -1;
    }
    return static_cast<int>(syscall(SYS_sysinfo, info));
}

extern "C" FILE *popen(const char *command, const char *mode)
{
    using popen_fn = FILE *(*)(const char *, const char *);
    // RTLD_NEXT asks for the next definition after this program's own, which is the C library's.
    // Calling popen by name here would recurse without end. The static keeps the lookup to one.
    static popen_fn real = reinterpret_cast<popen_fn>(dlsym(RTLD_NEXT, "popen"));
    // Recorded before the failure check, so that a test can also see which commands were tried
    // while popen fails.
    popen_commands.push_back(command);
    if (fail_popen) {
        errno = EMFILE;
        return nullptr;
    }
    return real(command, mode);
}

namespace
{

TEST(TrimTrailing, RemovesTrailingCharactersOutsideThePrintableRange)
{
    // The first character stays whatever it is: "   " becomes " " and "\n" is unchanged. The upper
    // edge lies between '}' (0x7d), which is kept, and '~' (0x7e), which is cut. Byte 0x80 is
    // negative where char is signed and must still count as outside the range. Blanks inside the
    // text are left alone.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"abc  ", "abc"},     {"   ", " "},     {"", ""},     {" ", " "},
        {"a~", "a"},          {"x\t\r\n", "x"}, {"a}", "a}"}, {"a b", "a b"},
        {"ab\x7f\x80", "ab"}, {"!", "!"},       {"\n", "\n"}, {"a b \n ", "a b"},
    };
    for (const Case &c : cases) {
        // trim_trailing shortens the text in place, so each literal is first copied to a writable
        // buffer.
        char buf[32];
        snprintf(buf, sizeof(buf), "%s", c.in);
        trim_trailing(buf);
        EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
    }
}

TEST(HostUptime, HundredthsOfTheUptimeInSeconds)
{
    // Readings before and after bracket the call, so the test holds even if the uptime moves on by
    // a second in between.
    struct sysinfo before = {};
    ASSERT_EQ(sysinfo(&before), 0);
    const uint64_t ticks = host_uptime_ticks();
    struct sysinfo after = {};
    ASSERT_EQ(sysinfo(&after), 0);
    EXPECT_GE(ticks, static_cast<uint64_t>(before.uptime) * 100);
    EXPECT_LE(ticks, static_cast<uint64_t>(after.uptime) * 100);
    // sysinfo counts whole seconds, so the hundredths are a multiple of 100.
    EXPECT_EQ(ticks % 100, 0u);
}

TEST(HostUptime, ZeroWhenSysinfoFails)
{
    fail_sysinfo = true;
    // EXPECT rather than ASSERT, because a fatal failure would return before the flag is cleared.
    EXPECT_EQ(host_uptime_ticks(), 0u);
    fail_sysinfo = false;
}

// The first line of "uname -a" as this machine prints it, without newline.
std::string uname_line()
{
    // This goes through the popen above and so adds a command to popen_commands; check that list
    // before calling this function, or clear it afterwards.
    FILE *p = popen("uname -a", "r");
    char line[256] = {};
    if (p != nullptr) {
        if (fgets(line, sizeof(line), p) == nullptr)
            line[0] = 0;
        pclose(p);
    }
    std::string s = line;
    // Drops the newline that fgets keeps. The guard is needed because pop_back on an empty string
    // is undefined.
    if (!s.empty())
        s.pop_back();
    return s;
}

class DistroTest : public ::testing::Test
{
  protected:
    // The description record and its flag are globals that survive from test to test. Clearing the
    // flag makes the next getDistro ask the platform again; the counters start at zero so that
    // tests can compare exact numbers.
    void SetUp() override
    {
        g_distro_id = {};
        g_distro_id_initialized = 0;
        g_vmkuser_calls = 0;
        popen_commands.clear();
    }
    // Sets what the platform will report from now on. It does not touch the record already kept,
    // so a test that wants the new answer used must also clear g_distro_id_initialized.
    static void answer(const char *product, const char *version, const char *update,
                       const char *patch, int build)
    {
        VmkuserVersionInfo v = {};
        snprintf(v.product, sizeof(v.product), "%s", product);
        snprintf(v.productVersion, sizeof(v.productVersion), "%s", version);
        snprintf(v.releaseUpdate, sizeof(v.releaseUpdate), "%s", update);
        snprintf(v.releasePatch, sizeof(v.releasePatch), "%s", patch);
        v.build = build;
        g_vmkuser_version = v;
    }
};

TEST_F(DistroTest, VersionLinesByUpdateAndPatch)
{
    // Update and patch count by their leading number, and just when it is positive: "5 (U5)" gives
    // 5 and "02" gives 2, while "0", "", "-1" and "x7" add nothing to the line.
    struct Case {
        const char *update, *patch;
        const char *long_line, *short_line;
    } cases[] = {
        {"2", "", "VMware ESXi 8.0.2 Build-123 Update 2", "8.0.2 Build-123 Update 2"},
        {"3", "1", "VMware ESXi 8.0.2 Build-123 Update 3 Patch 1",
         "8.0.2 Build-123 Update 3 Patch 1"},
        {"0", "4", "VMware ESXi 8.0.2 Build-123 Patch 4", "8.0.2 Build-123 Patch 4"},
        {"", "", "VMware ESXi 8.0.2 Build-123", "8.0.2 Build-123"},
        {"-1", "x7", "VMware ESXi 8.0.2 Build-123", "8.0.2 Build-123"},
        {"5 (U5)", "02", "VMware ESXi 8.0.2 Build-123 Update 5 Patch 2",
         "8.0.2 Build-123 Update 5 Patch 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.long_line);
        // Without this, each later row would get back the record filled for the first one.
        g_distro_id_initialized = 0;
        answer("VMware ESXi", "8.0.2", c.update, c.patch, 123);
        DistroId d = {};
        getDistro(&d);
        EXPECT_STREQ(d.versionLineLong, c.long_line);
        EXPECT_STREQ(d.versionLine, c.long_line);
        EXPECT_STREQ(d.versionShort, c.short_line);
        EXPECT_STREQ(d.product, "VMware ESXi");
        EXPECT_EQ(d.build, 123);
        EXPECT_STREQ(d.systemKind, "Server");
        EXPECT_STREQ(d.systemKindId, "Server_3");
    }
}

TEST_F(DistroTest, FirstCallFillsFromUnameAndPlatformLaterCallsCopy)
{
    answer("VMware ESXi", "7.0.3", "3", "", 456);
    DistroId first = {};
    getDistro(&first);
    EXPECT_EQ(g_distro_id_initialized, 1);
    EXPECT_EQ(g_vmkuser_calls, 1);
    // Checked ahead of uname_line(), which would add a second "uname -a" to the list.
    EXPECT_EQ(popen_commands, std::vector<std::string>{"uname -a"});
    EXPECT_EQ(first.sysDescr, uname_line());
    EXPECT_FALSE(std::string(first.sysDescr).empty());

    popen_commands.clear();
    // A different platform answer makes a second fill visible: the later call must still report
    // 7.0.3 and leave the call count at 1.
    answer("Other", "9.9", "9", "9", 999);
    DistroId second = {};
    getDistro(&second);
    EXPECT_EQ(g_vmkuser_calls, 1);
    EXPECT_TRUE(popen_commands.empty());
    // Compares whole records, including the bytes behind each string's terminator, so the later
    // call has to copy the record completely.
    EXPECT_EQ(memcmp(&first, &second, sizeof(first)), 0);
    EXPECT_STREQ(second.versionShort, "7.0.3 Build-456 Update 3");
}

// The flag stays 0 as well, so a null call does not use up the one fill and a later real call
// still gets its data.
TEST_F(DistroTest, NullArgumentFillsNothing)
{
    getDistro(nullptr);
    EXPECT_EQ(g_distro_id_initialized, 0);
    EXPECT_EQ(g_vmkuser_calls, 0);
    EXPECT_TRUE(popen_commands.empty());
}

TEST_F(DistroTest, LongLineCutTo127ThenTrimmed)
{
    // Product of 100 characters: the long line is "<product> <version> Build-7";
    // characters 126 and 127 (0-based 125, 126) are blanks of the version.
    const std::string product(100, 'P');
    const std::string version = std::string(24, 'v') + "  " + std::string(20, 'w');
    answer(product.c_str(), version.c_str(), "", "", 7);
    DistroId d = {};
    getDistro(&d);
    const std::string long_line = product + " " + version + " Build-7";
    ASSERT_GT(long_line.size(), 127u);
    EXPECT_EQ(d.versionLineLong, long_line);
    EXPECT_EQ(std::string(d.versionLine), long_line.substr(0, 125));
    EXPECT_EQ(std::string(d.versionShort), (version + " Build-7").substr(0, 127));
}

TEST_F(DistroTest, PopenFailureLeavesMemoryFiguresAndGivesNoVersion)
{
    fail_popen = true;
    // Four different values, so that a cleared or swapped field would be noticed.
    HostMemInfo mem = {11, 22, 33, 44};
    update_mem_info(&mem);
    EXPECT_EQ(mem.totalPhysMem, 11);
    EXPECT_EQ(mem.freePhysMem, 22);
    EXPECT_EQ(mem.totalVirtMem, 33);
    EXPECT_EQ(mem.freeVirtMem, 44);
    EXPECT_EQ(get_distro(), 0);
    // A failed uname leaves the system description empty.
    DistroId d = {};
    getDistro(&d);
    EXPECT_STREQ(d.sysDescr, "");
    EXPECT_STREQ(d.systemKind, "Server");
    fail_popen = false;
    // The list proves that each of the three calls reached popen, in this order, rather than
    // giving up earlier.
    EXPECT_EQ(popen_commands, (std::vector<std::string>{
                                  "vsish -e get /memory/comprehensive",
                                  "localcli system version get | awk '/Version:/{print $2}'",
                                  "uname -a",
                              }));
}

TEST_F(DistroTest, NullMemoryRecordRunsNothing)
{
    update_mem_info(nullptr);
    EXPECT_TRUE(popen_commands.empty());
}

} // namespace
