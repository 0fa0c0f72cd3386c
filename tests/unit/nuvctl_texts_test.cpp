// nuvctl's handling of texts from files anyone with the right may write:
// the escaping of what a terminal would obey, the repair of UTF-8 for the
// Prometheus form, the cutting of a text to a width, and the check of the
// host SNMP configuration as XML.
#include "tests/support/named_cases.h"
#include "tools/nuvctl/text_escape.h"
#include "tools/nuvctl/xml_check.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// One row of the escape table: text_escape must turn `in` into exactly `out`. Both strings are
// built from plain literals, which end at the first zero byte, so a row written this way cannot
// carry one.
struct EscapeCase {
    const char *label;
    std::string in;
    std::string out;
};

class TextEscape : public ::testing::TestWithParam<EscapeCase>
{
};

TEST_P(TextEscape, LeavesNothingATerminalObeys)
{
    EXPECT_EQ(text_escape(GetParam().in), GetParam().out);
}

// An escaped byte becomes \x and two lowercase hex digits. A backslash is doubled so that the text
// a\x41 in the input cannot be taken for an escape in the output. U+009B (c2 9b) is well-formed
// UTF-8 yet escaped as a control, while U+00A0 (c2 a0), just past that range, stays. Some literals
// are split because a hex escape takes in every hex digit after it: \x9b followed by 2 would be
// read as one number.
const EscapeCase escapes[] = {
    {"plain", "datagrams_sent[192.0.2.1]", "datagrams_sent[192.0.2.1]"},
    {"an address with a zone", "fe80::1%lo", "fe80::1%lo"},
    {"an escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
    {"line feed, carriage return and tab", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
    {"delete", "a\x7f", "a\\x7f"},
    {"a backslash is doubled", "a\\x41", "a\\\\x41"},
    {"UTF-8 is kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"a C1 control",
     "a\xc2\x9b"
     "2J",
     "a\\xc2\\x9b2J"},
    {"no-break space is a character",
     "a\xc2\xa0"
     "b",
     "a\xc2\xa0"
     "b"},
    {"a stray continuation byte",
     "a\x9b"
     "b",
     "a\\x9bb"},
    {"a character cut short", "a\xe2\x82", "a\\xe2\\x82"},
    {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
    {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"past the last code point", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, TextEscape, ::testing::ValuesIn(escapes), LabelName());

// The table's tests run under the suite name Table/TextEscape, so this plain TEST can use the bare
// name with another fixture.
TEST(TextEscape, EscapesTheBytesAskedFor)
{
    // The second argument names further bytes to escape, in any order: '|' is 7c and '=' is 3d.
    EXPECT_EQ(text_escape("a|b=c", "|="), "a\\x7cb\\x3dc");
    EXPECT_EQ(text_escape("a|b", ""), "a|b");
}

TEST(TextUtf8, ReplacesWhatIsNoUtf8AndKeepsTheRest)
{
    // Only the encoding is repaired: line feed, quote and backslash pass through unescaped.
    EXPECT_EQ(text_utf8("ok \xc3\xa9\n\"\\"), "ok \xc3\xa9\n\"\\");
    // Each bad byte gets its own U+FFFD (ef bf bd): one for ff, then two for the cut-short e2 82,
    // not one for the pair.
    EXPECT_EQ(text_utf8("a\xff"
                        "b\xe2\x82"),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TextCut, CutsAtACharactersEndWithinTheWidth)
{
    EXPECT_EQ(text_cut("short", 10), "short");
    // Eleven columns in a width of 11 still fit, so no dots are added.
    EXPECT_EQ(text_cut("exactly ten", 11), "exactly ten");
    // The dots count towards the width: 8 less 3 leaves five characters, "a lon".
    EXPECT_EQ(text_cut("a longer text", 8), "a lon...");
    EXPECT_EQ(text_columns(text_cut("a longer text", 8)), 8u);
    // é is two bytes, one column: the cut never splits it.
    EXPECT_EQ(text_cut("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4), "\xc3\xa9...");
    EXPECT_EQ(text_columns("\xc3\xa9t\xc3\xa9"), 3u);
    // A width below three leaves room for dots alone, as many as fit.
    EXPECT_EQ(text_cut("abcdef", 2), "..");
}

struct XmlCase {
    const char *label;
    std::string text;
    std::string why; // "" for well-formed
};

class XmlWellFormed : public ::testing::TestWithParam<XmlCase>
{
};

TEST_P(XmlWellFormed, IsJudgedWithTheLineOfItsFault)
{
    std::string why;
    bool ok = xml_well_formed(GetParam().text, why);
    // The verdict expected follows from the row: an empty `why` means well-formed.
    EXPECT_EQ(ok, GetParam().why.empty()) << why;
    // The message is compared in full, line number included, but only on failure; what `why` holds
    // after a success is not checked.
    EXPECT_EQ(ok ? "" : why, GetParam().why);
}

// Keep this above xml_cases: objects here are initialised in the order they are defined, and the
// table copies this string. It mixes both quote styles, named, decimal and hex references, and
// markup inside CDATA that must not count as tags.
const std::string SNMP_XML = "<?xml version=\"1.0\"?>\n"
                             "<!-- the host's SNMP agent -->\n"
                             "<config>\n"
                             "  <snmpSettings a='1' b=\"x &amp; y\">\n"
                             "    <enable>true</enable>\n"
                             "    <targets>127.0.0.1@162 p&#64;ss;10.0.0.1@162 &#x41;</targets>\n"
                             "    <syscontact/>\n"
                             "    <note><![CDATA[ <not> a tag & ]]></note>\n"
                             "    <?pi here?>\n"
                             "  </snmpSettings>\n"
                             "</config>\n";

const XmlCase xml_cases[] = {
    {"the host's file", SNMP_XML, ""},
    {"a byte order mark and a doctype",
     "\xef\xbb\xbf<!DOCTYPE config [ <!ENTITY x \"y>\"> ]>\n<config>&x;</config>", ""},
    {"one empty root", "<config/>", ""},
    {"empty", "", "line 1: no root element"},
    {"plain text", "enable true\n", "line 1: text before the root element"},
    {"two roots", "<enable>true</enable>\n<targets>x</targets>\n", "line 2: a second root element"},
    {"an element not closed", "<config>\n<enable>true</enable>\n",
     "line 3: <config> is not closed"},
    {"crossed elements", "<config>\n<enable>true</config></enable>",
     "line 2: </config> closes <enable>"},
    {"a close without an open", "<a></a></b>", "line 1: a closing tag with no element open"},
    {"a second doctype", "<!DOCTYPE a>\n<!DOCTYPE a>\n<a/>",
     "line 2: a declaration where none may stand"},
    {"a stray ampersand", "<a>\nthis & that</a>",
     "line 2: a '&' that begins no reference (write &amp;)"},
    {"an unknown entity", "<a>&nbsp;</a>", "line 1: &nbsp; names no entity"},
    {"a reference to no character", "<a>&#0;</a>",
     "line 1: a character reference that names no character"},
    {"a reference past the last code point", "<a>&#x110000;</a>",
     "line 1: a character reference that names no character"},
    {"an unquoted attribute", "<a b=1/>", "line 1: attribute b with its value unquoted"},
    {"an attribute twice", "<a b='1' b='2'/>", "line 1: attribute b given twice"},
    {"attributes without a blank", "<a b='1'c='2'/>",
     "line 1: a blank expected before an attribute"},
    {"a less-than in a value", "<a b='<'/>", "line 1: a '<' in the value of attribute b"},
    {"a tag cut short", "<a>\n<b", "line 2: a tag without its '>'"},
    {"dashes inside a comment", "<a><!-- a -- b --></a>", "line 1: \"--\" inside a comment"},
    {"a comment not closed", "<a><!-- a </a>", "line 1: a comment without its \"-->\""},
    {"a late declaration", "<a/>\n<?xml version='1.0'?>",
     "line 2: an XML declaration that is not at the start of the file"},
    {"text after the root", "<a/>\ntrailing", "line 2: text after the root element"},
    {"a control character", "<a>\x01</a>", "line 1: a control character XML does not allow"},
    {"cdata end in text", "<a>]]></a>", "line 1: \"]]>\" outside a CDATA section"},
    {"a name that is none", "<1a/>", "line 1: a name expected"},
};

INSTANTIATE_TEST_SUITE_P(Table, XmlWellFormed, ::testing::ValuesIn(xml_cases), LabelName());

// Deep nesting is read without recursion.
TEST(XmlWellFormed, TakesDeepNesting)
{
    // All the opening tags come before the first closing one, so 100000 elements are open at once;
    // a reader using a call per level could run out of stack.
    std::string deep;
    for (int i = 0; i < 100000; i++)
        deep += "<a>";
    for (int i = 0; i < 100000; i++)
        deep += "</a>";
    std::string why;
    EXPECT_TRUE(xml_well_formed(deep, why)) << why;
}

} // namespace
