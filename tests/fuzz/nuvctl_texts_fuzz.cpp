// libFuzzer target: what nuvctl does with the texts of files anyone with
// the right may write: the XML check of the host's SNMP configuration and
// the escaping of texts for a terminal and for the Prometheus form.
//
// Checked: the XML check ends (its stack does not grow with the nesting),
// and a fault names a line of the text; the escaped text holds no control
// byte, and read back (each \xNN one byte, \\ one backslash) is the input;
// the text made UTF-8 is the input wherever the input was ASCII, the same
// when made UTF-8 again, and as long as the input or longer; a cut text is
// within its width.
#include "tools/nuvctl/text_escape.h"
#include "tools/nuvctl/xml_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "nuvctl_texts_fuzz: %s\n", what);
    abort();
}

// The text an escaped one was made from; false when it is no escaped text.
bool unescape(const std::string &text, std::string &out)
{
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            i++;
            continue;
        }
        if (i + 3 >= text.size() || text[i + 1] != 'x')
            return false;
        out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
        i += 3;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string why;
    if (!xml_well_formed(text, why)) {
        size_t lines = 1;
        for (char c : text)
            lines += c == '\n' ? 1 : 0;
        unsigned long line = 0;
        if (sscanf(why.c_str(), "line %lu: ", &line) != 1 || line < 1 || line > lines)
            fail("a fault that names no line of the text");
    }

    std::string escaped = text_escape(text, "|=");
    for (char c : escaped) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || c == '|' || c == '=')
            fail("a byte left unescaped");
    }
    std::string back;
    if (!unescape(escaped, back) || back != text)
        fail("the escaped text is not the input's");

    std::string utf8 = text_utf8(text);
    if (text_utf8(utf8) != utf8 || utf8.size() < text.size())
        fail("the text made UTF-8 is not UTF-8");
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && utf8 != text)
        fail("an ASCII text was changed");

    size_t width = size % 97;
    if (text_columns(text_cut(utf8, width)) > width)
        fail("a cut text wider than its width");
    return 0;
}
