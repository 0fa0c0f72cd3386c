// The inventory's two file readers over a directory of the test's own: the
// names they skip, their line rules, the cut of long values.
#include "utils/sw_inventory.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Gives each test an empty directory of its own. Tests fill it with add() and run a reader through
// read_with(), which returns the rows the reader stored.
class SwReaderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sw-inventory-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The slash is needed because file names are appended to `dir` directly.
        dir = std::string(tmpl) + "/";
        // The readers report their rows through this global count, so it has to start at zero
        // before each run.
        g_sw_installed_count = 0;
    }
    void TearDown() override
    {
        // rmdir removes just an empty directory, so the files listed by add() go first.
        for (const std::string &f : files)
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
        g_sw_installed_count = 0;
    }

    void add(const std::string &name, const std::string &text)
    {
        FILE *f = fopen((dir + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        files.push_back(name);
    }

    using Reader = int (*)(struct dirent **, int, SwInstalledEntry *, const char *);

    // Runs `reader` over the directory listed in alphabetical order.
    std::vector<SwInstalledEntry> read_with(Reader reader)
    {
        struct dirent **list = nullptr;
        // No filter is given, so the list also holds "." and "..", which a reader has to pass over
        // itself. It also makes n positive for a directory without files.
        int n = scandir(dir.c_str(), &list, nullptr, alphasort);
        EXPECT_GT(n, 0);
        // One row per listed name is room enough, since a file gives at most one row. The rows
        // start zeroed, so a field the reader does not set reads as an empty string.
        std::vector<SwInstalledEntry> table(n > 0 ? n : 0);
        if (n > 0)
            reader(list, n, table.data(), dir.c_str());
        // scandir allocates each entry and the list itself; both belong to the caller.
        for (int i = 0; i < n; i++)
            free(list[i]);
        free(list);
        // Cuts the spare rows off by the global count, not by the reader's return value. A test
        // that reads twice must reset the count in between.
        table.resize(static_cast<size_t>(g_sw_installed_count));
        return table;
    }

    std::string dir;
    std::vector<std::string> files;
};

// Mixes in tags that belong to the other reader (name, tag, installdate) and a second attribute,
// uiString, beside each wanted one, so that a rule that matches too much changes a result.
const char component_doc[] =
    "<component>\n"
    "  <componentNameSpec name=\"abc\" uiString=\"The ABC driver\"/>\n"
    "  <componentVersionSpec version=\"1.2.3-4vmw\" uiString=\"1.2.3\"/>\n"
    "  <vendor>Acme</vendor>\n"
    "  <summary>ABC summary</summary>\n"
    "  <description>ABC description</description>\n"
    "  <releaseDate>2024-01-02T00:00:00</releaseDate>\n"
    "  <name>bulletin-name</name><tag>driver</tag><installdate>x</installdate>\n"
    "</component>\n";

TEST_F(SwReaderTest, ComponentLineRules)
{
    add("a.xml", component_doc);
    auto t = read_with(read_component_files);
    ASSERT_EQ(t.size(), 1u);
    // From the attribute of componentNameSpec, not from the later <name> line, which would give
    // "bulletin-name".
    EXPECT_STREQ(t[0].name, "abc");
    EXPECT_STREQ(t[0].version, "1.2.3-4vmw");
    EXPECT_STREQ(t[0].vendor, "Acme");
    EXPECT_STREQ(t[0].summary, "ABC summary");
    EXPECT_STREQ(t[0].description, "ABC description");
    EXPECT_STREQ(t[0].releaseDate, "2024-01-02T00:00:00");
    // Rules of the other reader do not apply.
    EXPECT_STREQ(t[0].installDate, "");
    EXPECT_STREQ(t[0].acceptanceLevel, "");
    EXPECT_STREQ(t[0].kind, "");
}

TEST_F(SwReaderTest, ValuesLieWithinOneLineAndLaterLinesWin)
{
    // Each line is matched by itself. The unclosed quote leaves "first" in place, and a name
    // attribute on another tag is ignored. The summary has its two tags on different lines. In the
    // description line the closing tag stands before the opening one, so the end must be searched
    // behind the start, or the length would come out negative.
    add("a.xml", "<componentNameSpec name=\"first\"/>\n"
                 "<componentNameSpec name=\"unclosed/>\n"
                 "<other name=\"not-a-spec\"/>\n"
                 "<vendor>Old</vendor>\n"
                 "<vendor>New</vendor>\n"
                 "<summary>across\n"
                 "lines</summary>\n"
                 "</description><description>backwards\n"
                 "<releaseDate>no end\n");
    auto t = read_with(read_component_files);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_STREQ(t[0].name, "first");
    EXPECT_STREQ(t[0].vendor, "New");
    EXPECT_STREQ(t[0].summary, "");
    EXPECT_STREQ(t[0].description, "");
    EXPECT_STREQ(t[0].releaseDate, "");
}

TEST_F(SwReaderTest, LongValuesAreCutToTheirField)
{
    // Summary and description keep 255 characters, the name 127. The description of 256 is the
    // nearest case, just one character too long.
    const std::string summary(300, 's');
    const std::string name(200, 'n');
    add("a.xml", "<summary>" + summary + "</summary>\n<componentNameSpec name=\"" + name +
                     "\"/>\n<description>" + std::string(256, 'd') + "</description>\n");
    auto t = read_with(read_component_files);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(std::string(t[0].summary), summary.substr(0, 255));
    EXPECT_EQ(std::string(t[0].name), name.substr(0, 127));
    EXPECT_EQ(std::string(t[0].description), std::string(255, 'd'));
    // A later, shorter value is not mixed with the earlier one.
    add("b.xml", "<summary>" + summary + "</summary>\n<summary>short</summary>\n");
    // Without the reset the count would still hold the row of the first read, and the size check
    // below would not fit.
    g_sw_installed_count = 0;
    t = read_with(read_component_files);
    ASSERT_EQ(t.size(), 2u);
    // Row 1 is b.xml, as a.xml sorts first. If "short" were copied without its own terminator, the
    // rest of the long value would show behind it.
    EXPECT_STREQ(t[1].summary, "short");
}

TEST_F(SwReaderTest, ComponentReaderSkipsHiddenAndUnstable)
{
    add("a.xml", "<componentNameSpec name=\"a\"/>\n");
    add(".hidden", "<componentNameSpec name=\"hidden\"/>\n");
    add("b-unstable.xml", "<componentNameSpec name=\"b\"/>\n");
    add("c.xml.orig", "<componentNameSpec name=\"c-orig\"/>\n");
    add("d.xml", "<componentNameSpec name=\"d\"/>\n");
    auto t = read_with(read_component_files);
    // Five files give three rows: a leading dot and "-unstable" exclude a name, while ".orig" does
    // not. The bulletin reader differs on that last point.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_STREQ(t[0].name, "a");
    EXPECT_STREQ(t[1].name, "c-orig");
    EXPECT_STREQ(t[2].name, "d");
}

TEST_F(SwReaderTest, BulletinReaderRulesAndSkips)
{
    // This reader takes its values from plain tags, and its date tag is spelled "release-date",
    // not "releaseDate". <tag> is found although <tags> surrounds it on the same line, and the
    // componentNameSpec line must not replace the name.
    add("a.xml", "<bulletin>\n"
                 "<name>VMW-esx-abc</name>\n"
                 "<version>8.0.2-1.0</version>\n"
                 "<vendor>VMware</vendor>\n"
                 "<summary>Updates ABC</summary>\n"
                 "<description>ABC fixes</description>\n"
                 "<release-date>2024-03-01</release-date>\n"
                 "<installdate>2024-04-01</installdate>\n"
                 "<acceptance-level>certified</acceptance-level>\n"
                 "<tags><tag>driver</tag></tags>\n"
                 "<componentNameSpec name=\"not-this\"/>\n"
                 "</bulletin>\n");
    add("b.xml", "<name>mod</name>\n<tag>module</tag>\n");
    add("b.xml.orig", "<name>orig</name>\n");
    add("c.xml.sig", "<name>sig</name>\n");
    add("d-unstable.xml", "<name>unstable</name>\n");
    auto t = read_with(read_bulletin_files);
    // Just a.xml and b.xml remain: ".orig", ".sig" and "-unstable" names are passed over.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_STREQ(t[0].name, "VMW-esx-abc");
    EXPECT_STREQ(t[0].version, "8.0.2-1.0");
    EXPECT_STREQ(t[0].vendor, "VMware");
    EXPECT_STREQ(t[0].summary, "Updates ABC");
    EXPECT_STREQ(t[0].description, "ABC fixes");
    EXPECT_STREQ(t[0].releaseDate, "2024-03-01");
    EXPECT_STREQ(t[0].installDate, "2024-04-01");
    EXPECT_STREQ(t[0].acceptanceLevel, "certified");
    EXPECT_STREQ(t[0].kind, "driver");
    EXPECT_STREQ(t[1].name, "mod");
    // The second file has its own kind, which shows that each row is filled from its own file.
    EXPECT_STREQ(t[1].kind, "module");
}

} // namespace
