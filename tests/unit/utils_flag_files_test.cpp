// The flag-file operations and the shell runner. Runs inside the sandbox
// (it writes under /opt/qeld/tmp).
#include "utils/flag_files.h"
#include "utils/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Sets, queries and clears the marker files through the library, partly checking the result with
// stat(), and then runs commands through shell_run(). The files have fixed paths shared by the
// whole machine or sandbox, so the fixture removes all three before and after each of its tests. A
// missing file is no error there, as the result of unlink() is ignored.
bool exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

class FlagFilesTest : public ::testing::Test
{
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        unlink(NUVREV_RUNNING_FILE);
        unlink(NUVREV_QEL_STOP_FILE);
        unlink(NUVREV_BMC_STOP_FILE);
    }
};

TEST_F(FlagFilesTest, RunningMarkerIsCreatedOnceAndRemoved)
{
    EXPECT_EQ(running_marker_exists(), 0);
    create_running_marker();
    EXPECT_EQ(running_marker_exists(), 1);

    // An existing marker is left alone: "touch" would renew its time.
    timeval old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimes(NUVREV_RUNNING_FILE, old), 0);
    create_running_marker();
    struct stat st;
    ASSERT_EQ(stat(NUVREV_RUNNING_FILE, &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000);

    remove_running_marker();
    EXPECT_EQ(running_marker_exists(), 0);
    remove_running_marker(); // nothing to remove: no effect
    EXPECT_EQ(running_marker_exists(), 0);
}

TEST_F(FlagFilesTest, StopBothCreatesBothRequestsAndEachClearsAlone)
{
    EXPECT_EQ(qel_stop_requested(), 0);
    EXPECT_EQ(bmc_stop_requested(), 0);
    request_stop_both();
    // The paths are spelled out instead of using the macros, so a changed file name in the library
    // shows up here.
    EXPECT_TRUE(exists("/opt/qeld/tmp/nuvrevqelstop.text"));
    EXPECT_TRUE(exists("/opt/qeld/tmp/nuvrevbmcstop.text"));
    EXPECT_EQ(qel_stop_requested(), 1);
    EXPECT_EQ(bmc_stop_requested(), 1);
    clear_qel_stop_request();
    EXPECT_EQ(qel_stop_requested(), 0);
    EXPECT_EQ(bmc_stop_requested(), 1);
    clear_bmc_stop_request();
    EXPECT_EQ(bmc_stop_requested(), 0);
    clear_bmc_stop_request();
}

TEST_F(FlagFilesTest, AnyKindOfFileCountsAsPresent)
{
    ASSERT_EQ(mkdir(NUVREV_BMC_STOP_FILE, 0700), 0);
    EXPECT_EQ(bmc_stop_requested(), 1);
    // The clean-up uses unlink(), which cannot remove a directory; left in place, it would count
    // as a stop request in later tests.
    rmdir(NUVREV_BMC_STOP_FILE);
}

TEST(ShellTest, ReturnsTheShellsStatus)
{
    // The result is a wait status, not the exit code, so it has to be decoded with the macros.
    // Only a plain success can be compared with 0 directly.
    int status = shell_run("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(shell_run("true"), 0);
    // The status is that of the last command: "test -s" succeeds only if the redirected echo left
    // a file that is not empty.
    status = shell_run("echo shell > /tmp/utils_shell_test.out; test -s /tmp/utils_shell_test.out");
    EXPECT_EQ(status, 0);
    unlink("/tmp/utils_shell_test.out");
}

} // namespace
