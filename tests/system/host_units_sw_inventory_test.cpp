// Installed-software inventory on the image database directory: the table
// built from the listing, its absence, the lookup.
#include "tests/system/host_units_support.h"
#include "utils/sw_inventory.h"

#include <gtest/gtest.h>

using namespace hostunits;

namespace
{

// File names are appended to this path with no separator, so it must end in a slash.
const std::string dir = SW_BULLETIN_DIR;

// Writes one component file whose vendor is always Acme. A failed write is a fatal failure, but it
// only returns from this helper, so the calling test carries on.
void component(const std::string &file, const std::string &name, const std::string &version)
{
    ASSERT_TRUE(write_text(
        dir + file, "<component>\n  <componentNameSpec name=\"" + name + "\" uiString=\"" + name +
                        "\"/>\n"
                        "  <componentVersionSpec version=\"" +
                        version + "\"/>\n  <vendor>Acme</vendor>\n</component>\n"));
}

// The leading space is part of the logged text, because the test compares whole lines for
// equality.
const char null_table_message[] =
    " init_sw_installed_table(): get_software_installed_table() returned NULL table.";

class SwInventoryTest : public ::testing::Test
{
  protected:
    // The table is global and would outlive the test. This also runs after tests that ended with
    // no table, or had already freed it, so destroying must work then too.
    void TearDown() override { sw_installed_table_destroy(); }
};

TEST_F(SwInventoryTest, TableHasOneEntryPerFileReadInNameOrder)
{
    // Written before a.xml, so finding alpha at index 0 shows that file names set the order, not
    // the order of creation.
    component("c.xml", "gamma", "3.0");
    component("a.xml", "alpha", "1.0");
    component(".hidden", "hidden", "0");
    component("b-unstable.xml", "beta", "2.0");
    // Called after the files are written and before the table is built, so the mark covers just
    // the lines of the build, debug ones included.
    debug_all_and_mark();
    init_sw_installed_table();
    ASSERT_NE(g_sw_installed_table, nullptr);
    // Of the four files, .hidden and b-unstable.xml give no entry. The count logged for the
    // allocation still includes them.
    ASSERT_EQ(g_sw_installed_count, 2);
    EXPECT_STREQ(g_sw_installed_table[0].name, "alpha");
    EXPECT_STREQ(g_sw_installed_table[1].name, "gamma");
    EXPECT_STREQ(g_sw_installed_table[1].version, "3.0");
    // Six directory entries: ".", "..", and the four files.
    EXPECT_EQ(log_texts(), std::vector<std::string>{"swCount [6]. Allocating mem..."});
}

// A name that cannot be opened (a dangling link) is passed over: no entry
// for it, and the files after it are read.
TEST_F(SwInventoryTest, EntryThatCannotBeOpenedIsPassedOver)
{
    component("a.xml", "alpha", "1.0");
    ASSERT_EQ(symlink("/nonexistent/b.xml", (dir + "b.xml").c_str()), 0);
    component("c.xml", "gamma", "3.0");
    init_sw_installed_table();
    ASSERT_NE(g_sw_installed_table, nullptr);
    ASSERT_EQ(g_sw_installed_count, 2);
    EXPECT_STREQ(g_sw_installed_table[0].name, "alpha");
    EXPECT_STREQ(g_sw_installed_table[1].name, "gamma");
}

TEST_F(SwInventoryTest, RebuildReplacesTheTable)
{
    component("a.xml", "alpha", "1.0");
    int count = -1;
    ASSERT_NE(get_software_installed_table(&count), nullptr);
    EXPECT_EQ(count, 1);
    // No free comes between the two builds. A count of 2, not 3, shows that the second build
    // starts afresh instead of appending to alpha.
    component("b.xml", "beta", "2.0");
    SwInstalledEntry *t = get_software_installed_table(&count);
    ASSERT_NE(t, nullptr);
    // The caller gets the global table itself, not a copy.
    EXPECT_EQ(t, g_sw_installed_table);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(t[1].name, "beta");
}

TEST_F(SwInventoryTest, MissingDirectoryGivesNoTableAndAMessage)
{
    // rmdir succeeds only on an empty directory, so no component may be written before it.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    log_mark();
    init_sw_installed_table();
    EXPECT_EQ(g_sw_installed_table, nullptr);
    EXPECT_EQ(g_sw_installed_count, 0);
    int count = -1;
    EXPECT_EQ(get_software_installed_table(&count), nullptr);
    EXPECT_EQ(count, 0);
    // Two builds failed but one line is expected: init logs it, and the direct call adds nothing.
    EXPECT_EQ(log_texts(), std::vector<std::string>{null_table_message});
    SwInstalledEntry e = {};
    EXPECT_EQ(sw_installed_lookup("alpha", &e), 0);
}

TEST_F(SwInventoryTest, EmptyDirectoryGivesEmptyTableWithoutMessage)
{
    log_mark();
    init_sw_installed_table();
    // An empty directory gives a non-null table with no entries, unlike a missing one, which gives
    // null.
    EXPECT_NE(g_sw_installed_table, nullptr);
    EXPECT_EQ(g_sw_installed_count, 0);
    EXPECT_EQ(log_texts(), std::vector<std::string>{});
    SwInstalledEntry e = {};
    EXPECT_EQ(sw_installed_lookup("", &e), 0);
}

TEST_F(SwInventoryTest, LookupIsExactAndCaseSensitive)
{
    component("a.xml", "esx-base", "8.0.2-1");
    component("b.xml", "ESX-Base", "other");
    component("c.xml", "esx-base", "8.0.2-2");
    component("d.xml", "esx-base-ext", "x");
    init_sw_installed_table();
    // Both esx-base entries are kept; a lookup returns the one from a.xml, the earlier file name.
    ASSERT_EQ(g_sw_installed_count, 4);

    SwInstalledEntry e = {};
    ASSERT_EQ(sw_installed_lookup("esx-base", &e), 1);
    EXPECT_STREQ(e.version, "8.0.2-1"); // the first of two
    EXPECT_STREQ(e.vendor, "Acme");
    ASSERT_EQ(sw_installed_lookup("ESX-Base", &e), 1);
    EXPECT_STREQ(e.version, "other");

    // A recognisable name is put in the output entry, to show after the failed lookups that none
    // of them wrote to it.
    SwInstalledEntry untouched = {};
    snprintf(untouched.name, sizeof(untouched.name), "%s", "keep");
    e = untouched;
    EXPECT_EQ(sw_installed_lookup("Esx-Base", &e), 0);
    EXPECT_EQ(sw_installed_lookup("esx", &e), 0);
    EXPECT_EQ(sw_installed_lookup(nullptr, &e), 0);
    // The name exists in the table, so the 0 comes from the null output pointer alone.
    EXPECT_EQ(sw_installed_lookup("esx-base", nullptr), 0);
    EXPECT_STREQ(e.name, "keep");

    sw_installed_table_free();
    EXPECT_EQ(g_sw_installed_table, nullptr);
    EXPECT_EQ(g_sw_installed_count, 0);
    EXPECT_EQ(sw_installed_lookup("esx-base", &e), 0);
}

TEST_F(SwInventoryTest, LookupAfterDestroyAndAfterNewInit)
{
    component("a.xml", "alpha", "1.0");
    init_sw_installed_table();
    sw_installed_table_destroy();
    SwInstalledEntry e = {};
    EXPECT_EQ(sw_installed_lookup("alpha", &e), 0);
    init_sw_installed_table();
    EXPECT_EQ(sw_installed_lookup("alpha", &e), 1);
    // A lookup never leaves the mutex held: the next one takes it again.
    EXPECT_EQ(sw_installed_lookup("alpha", &e), 1);
    // A miss between two hits checks that the not-found path releases the mutex as well.
    EXPECT_EQ(sw_installed_lookup("none", &e), 0);
    EXPECT_EQ(sw_installed_lookup("alpha", &e), 1);
}

} // namespace
