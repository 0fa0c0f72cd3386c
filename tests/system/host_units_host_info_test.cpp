// Host description on the sandbox's stand-in localcli and vsish: the
// version digit, the memory figures, and the description's messages.
#include "platform/vmkuser.h"
#include "tests/system/host_units_support.h"
#include "utils/host_info.h"

#include <gtest/gtest.h>

using namespace hostunits;

namespace
{

// What the stand-in vsish prints for `args` (the words joined with "_").
void vsish_answer(const std::string &args, const std::string &text)
{
    // The words in `args` may hold slashes, so an answer can lie in subdirectories:
    // "-e_get_/memory/comprehensive" becomes /sandbox/out/vsish.-e_get_/memory/comprehensive.
    // Everything up to the last slash has to exist as a directory before the file can be written.
    const std::string path = "/sandbox/out/vsish." + args;
    make_dirs(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(write_text(path, text));
}

const char comprehensive[] = "Comprehensive memory stats {\n"
                             "   Physical memory estimate:8388608 KB\n"
                             "   Free:4194304 KB\n"
                             "   Kernel reserved:1024 KB\n"
                             "}\n";
// The total-memory line is a decoy: the virtual total comes from reserved-memory, and reading
// 9999999 KB instead would give 9765 MB.
const char mem_stats[] = "memStats {\n"
                         "   total-memory:9999999\n"
                         "   reserved-memory:2097152\n"
                         "   available-memory:1049600\n"
                         "   unrelated:42\n"
                         "}\n";

TEST(HostInfo, DistroIsFirstCharacterOfLocalcliVersion)
{
    debug_all_and_mark();
    ASSERT_TRUE(sandbox_write_out("localcli.system_version_get",
                                  "   Product: VMware ESXi\n   Version: 8.0.2\n"
                                  "   Build: Releasebuild-22380479\n   Update: 2\n"));
    // The result is the character '8' from "8.0.2", not the number 8. The Product line ahead of
    // the version has to be passed over.
    EXPECT_EQ(get_distro(), '8');
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"localcli system version get"});
    EXPECT_EQ(log_texts(), std::vector<std::string>{});
}

TEST(HostInfo, DistroIsZeroWhenLocalcliPrintsNoVersion)
{
    debug_all_and_mark();
    // No answer was set up for localcli here. The failure value is 0, the NUL character, which is
    // not the same as the digit '0'.
    EXPECT_EQ(get_distro(), 0);
    EXPECT_EQ(log_texts(), std::vector<std::string>{"utils: get_distro: get ESXi version FAILED!"});
}

TEST(HostInfo, MemoryFiguresInMegabytesFromBothVsishCommands)
{
    debug_all_and_mark();
    vsish_answer("-e_get_/memory/comprehensive", comprehensive);
    vsish_answer("-e_cat_/sched/globalStats/memory/memStats", mem_stats);
    // Starting from -1 shows that update_mem_info writes the four fields itself, since no expected
    // figure is negative.
    HostMemInfo mem = {-1, -1, -1, -1};
    update_mem_info(&mem);
    // Kilobytes become megabytes by dividing by 1024: 8388608 / 1024 = 8192 and 4194304 / 1024 =
    // 4096.
    EXPECT_EQ(mem.totalPhysMem, 8192);
    EXPECT_EQ(mem.freePhysMem, 4096);
    EXPECT_EQ(mem.totalVirtMem, 2048);
    // 1049600 / 1024 = 1025, taken from the available-memory line.
    EXPECT_EQ(mem.freeVirtMem, 1025);
    EXPECT_EQ(sandbox_calls(),
              (std::vector<std::string>{"vsish -e get /memory/comprehensive",
                                        "vsish -e cat /sched/globalStats/memory/memStats"}));
    EXPECT_EQ(log_texts(), (std::vector<std::string>{
                               "rtzHostMem: total Phys Mem in KB [8388608]",
                               "rtzHostMem: Free Phys Mem in KB  [4194304]",
                               "rtzHostMem: total Virtual Mem in KB [2097152]",
                               "rtzHostMem: Free Virtual Mem in KB  [1049600]",
                           }));
}

TEST(HostInfo, MemoryFigureWithoutItsLineIsZero)
{
    // There is no physical total in this text and no memStats answer, so three figures must go
    // from -1 to 0. The two Free lines stand for 1024 MB and 2048 MB.
    vsish_answer("-e_get_/memory/comprehensive", "   Free:1048576 KB\n   Free:2097152 KB\n");
    HostMemInfo mem = {-1, -1, -1, -1};
    update_mem_info(&mem);
    EXPECT_EQ(mem.totalPhysMem, 0);
    EXPECT_EQ(mem.freePhysMem, 2048); // the later line wins
    EXPECT_EQ(mem.totalVirtMem, 0);
    EXPECT_EQ(mem.freeVirtMem, 0);
}

TEST(HostInfo, DescriptionMessagesOfFirstAndLaterCalls)
{
    debug_all_and_mark();
    VmkuserVersionInfo v = {"VMware ESXi", "8.0.2", "2", "", 123};
    // Has to be set before the first getDistro() call, which builds the description that later
    // calls copy. The test also needs a process in which getDistro() has not run yet, or the "not
    // yet initialized" messages would be absent.
    g_vmkuser_version = v;
    DistroId d = {};
    getDistro(&d);
    EXPECT_STREQ(d.versionLineLong, "VMware ESXi 8.0.2 Build-123 Update 2");
    EXPECT_STREQ(d.versionShort, "8.0.2 Build-123 Update 2");
    // The uname text depends on the machine running the test, so only its start is fixed; rfind
    // with position 0 matches at the very beginning or not at all. The text is then reused in the
    // expected log line.
    const std::string uname = d.sysDescr;
    EXPECT_EQ(uname.rfind("Linux ", 0), 0u) << uname;
    EXPECT_EQ(log_texts(), (std::vector<std::string>{
                               "rtzHost getDistro() start... ",
                               "rtzHost getDistro() not yet initialized... ",
                               "rtzHost getDistro(): Calling popen() for uname cmd...",
                               "rtzHost getDistro():  g_distro_id.sysDescr is [" + uname + "]",
                               "rtzHost getDistro(): Calling "
                               "VmkuserVersion_GetUniqueSystemVersion()...",
                               "rtzHost getDistro(): Product:        [VMware ESXi]",
                               "rtzHost getDistro(): ProductVersion: [8.0.2]",
                               "rtzHost getDistro(): releaseUpdate:  [2]",
                               "rtzHost getDistro(): releasePatch:   []",
                               "rtzHost getDistro(): Build           [123]",
                               "rtzHost getDistro(): Done.  Return.",
                           }));
    log_mark();
    DistroId again = {};
    getDistro(&again);
    // A null target is accepted: it logs the start message and nothing about copying, which is the
    // third message expected below.
    getDistro(nullptr);
    EXPECT_STREQ(again.versionLine, d.versionLine);
    EXPECT_EQ(log_texts(),
              (std::vector<std::string>{
                  "rtzHost getDistro() start... ",
                  "rtzHost getDistro() already initialized. Copying global distro to requestor... ",
                  "rtzHost getDistro() start... ",
              }));
}

} // namespace
