#include "tools/nuvctl/xml_check.h"

#include <cctype>
#include <cstring>
#include <set>
#include <strings.h>
#include <vector>

namespace
{

// The text being read, where the reading is, and what it found wrong.
struct XmlReader {
    const std::string &text;
    size_t pos = 0;
    bool has_doctype = false;
    std::string fault;
    size_t fault_at = 0;
};

bool at_end(const XmlReader &r)
{
    return r.pos >= r.text.size();
}

bool looking_at(const XmlReader &r, const char *s)
{
    return r.text.compare(r.pos, strlen(s), s) == 0;
}

// Records the first fault, at the reader's position; always false.
bool fail(XmlReader &r, const std::string &what)
{
    if (r.fault.empty()) {
        r.fault = what;
        r.fault_at = r.pos;
    }
    return false;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skip_space(XmlReader &r)
{
    while (!at_end(r) && is_space(r.text[r.pos]))
        r.pos++;
}

// A byte of a name: letters, '_', ':' and every byte of a character past
// ASCII; after the first also digits, '-' and '.'.
bool name_byte(unsigned char c, bool first)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80)
        return true;
    return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}

bool read_name(XmlReader &r, std::string &name)
{
    size_t start = r.pos;
    while (!at_end(r) && name_byte(static_cast<unsigned char>(r.text[r.pos]), r.pos == start))
        r.pos++;
    if (r.pos == start)
        return fail(r, "a name expected");
    name = r.text.substr(start, r.pos - start);
    return true;
}

// Moves past the next `end`, whose text must not hold `forbidden` (if
// given); `what` names the construct for the fault.
bool skip_past(XmlReader &r, const char *end, const char *what, const char *forbidden = nullptr)
{
    size_t at = r.text.find(end, r.pos);
    if (at == std::string::npos)
        return fail(r, std::string(what) + " without its \"" + end + "\"");
    if (forbidden != nullptr) {
        size_t bad = r.text.find(forbidden, r.pos);
        if (bad < at) {
            r.pos = bad;
            return fail(r, std::string("\"") + forbidden + "\" inside " + what);
        }
    }
    r.pos = at + strlen(end);
    return true;
}

// A character reference's code point is a character XML allows.
bool xml_char(unsigned long c)
{
    return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) ||
           (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
}

// A reference at '&': "&name;", "&#N;" or "&#xH;".
bool read_reference(XmlReader &r)
{
    static const std::set<std::string> predefined = {"lt", "gt", "amp", "apos", "quot"};
    r.pos++;
    if (!at_end(r) && r.text[r.pos] == '#') {
        r.pos++;
        bool hex = !at_end(r) && r.text[r.pos] == 'x';
        if (hex)
            r.pos++;
        size_t start = r.pos;
        unsigned long code = 0;
        for (; !at_end(r); r.pos++) {
            int c = static_cast<unsigned char>(r.text[r.pos]);
            if (!(hex ? isxdigit(c) : isdigit(c)))
                break;
            int digit = isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
            // Past the last code point it stays past it.
            if (code <= 0x10ffff)
                code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
        }
        if (r.pos == start || at_end(r) || r.text[r.pos] != ';' || !xml_char(code))
            return fail(r, "a character reference that names no character");
        r.pos++;
        return true;
    }
    size_t start = r.pos;
    while (!at_end(r) && name_byte(static_cast<unsigned char>(r.text[r.pos]), r.pos == start))
        r.pos++;
    std::string name = r.text.substr(start, r.pos - start);
    if (name.empty() || at_end(r) || r.text[r.pos] != ';')
        return fail(r, "a '&' that begins no reference (write &amp;)");
    if (!r.has_doctype && predefined.count(name) == 0)
        return fail(r, "&" + name + "; names no entity");
    r.pos++;
    return true;
}

// Text up to the next '<': references checked, no "]]>".
bool read_text(XmlReader &r)
{
    while (!at_end(r) && r.text[r.pos] != '<') {
        if (r.text[r.pos] == '&') {
            if (!read_reference(r))
                return false;
        } else if (looking_at(r, "]]>")) {
            return fail(r, "\"]]>\" outside a CDATA section");
        } else {
            r.pos++;
        }
    }
    return true;
}

// The attributes of a start tag, up to its '>' or "/>".
bool read_attributes(XmlReader &r)
{
    std::set<std::string> seen;
    for (;;) {
        size_t before = r.pos;
        skip_space(r);
        if (at_end(r))
            return fail(r, "a tag without its '>'");
        if (r.text[r.pos] == '>' || looking_at(r, "/>"))
            return true;
        if (r.pos == before)
            return fail(r, "a blank expected before an attribute");
        std::string name;
        if (!read_name(r, name))
            return false;
        if (!seen.insert(name).second)
            return fail(r, "attribute " + name + " given twice");
        skip_space(r);
        if (at_end(r) || r.text[r.pos] != '=')
            return fail(r, "attribute " + name + " without '=' and a value");
        r.pos++;
        skip_space(r);
        char quote = at_end(r) ? 0 : r.text[r.pos];
        if (quote != '"' && quote != '\'')
            return fail(r, "attribute " + name + " with its value unquoted");
        r.pos++;
        while (!at_end(r) && r.text[r.pos] != quote) {
            if (r.text[r.pos] == '<')
                return fail(r, "a '<' in the value of attribute " + name);
            if (r.text[r.pos] != '&')
                r.pos++;
            else if (!read_reference(r))
                return false;
        }
        if (at_end(r))
            return fail(r, "the value of attribute " + name + " without its closing quote");
        r.pos++;
    }
}

// A comment or a processing instruction at '<', for the prolog, the
// content and what follows the root alike; false with nothing read when
// it is neither.
bool read_misc(XmlReader &r, bool &read)
{
    read = true;
    if (looking_at(r, "<!--")) {
        r.pos += 4;
        size_t end = r.text.find("-->", r.pos);
        size_t dashes = r.text.find("--", r.pos);
        if (end != std::string::npos && dashes < end) {
            r.pos = dashes;
            return fail(r, "\"--\" inside a comment");
        }
        return skip_past(r, "-->", "a comment");
    }
    if (looking_at(r, "<?")) {
        r.pos += 2;
        std::string target;
        if (!read_name(r, target))
            return false;
        if (target.size() == 3 && strncasecmp(target.c_str(), "xml", 3) == 0)
            return fail(r, "an XML declaration that is not at the start of the file");
        return skip_past(r, "?>", "a processing instruction");
    }
    read = false;
    return true;
}

// The document type declaration at "<!DOCTYPE": up to its '>', past an
// internal subset in brackets and quoted texts.
bool read_doctype(XmlReader &r)
{
    r.pos += 9;
    int depth = 0;
    while (!at_end(r)) {
        char c = r.text[r.pos++];
        if (c == '"' || c == '\'') {
            size_t end = r.text.find(c, r.pos);
            if (end == std::string::npos)
                break;
            r.pos = end + 1;
        } else if (c == '[') {
            depth++;
        } else if (c == ']') {
            depth--;
        } else if (c == '>' && depth <= 0) {
            r.has_doctype = true;
            return true;
        }
    }
    return fail(r, "a document type declaration without its '>'");
}

// The root element and everything in it, at its '<': the open elements
// kept on a stack, not in the call stack, so that no depth of nesting
// exhausts it.
bool read_element(XmlReader &r)
{
    std::vector<std::string> open;
    do {
        if (at_end(r))
            return fail(r, "<" + open.back() + "> is not closed");
        if (r.text[r.pos] != '<') {
            if (!read_text(r))
                return false;
            continue;
        }
        bool misc = false;
        if (!read_misc(r, misc))
            return false;
        if (misc)
            continue;
        if (looking_at(r, "<![CDATA[")) {
            r.pos += 9;
            if (!skip_past(r, "]]>", "a CDATA section"))
                return false;
            continue;
        }
        if (looking_at(r, "</")) {
            r.pos += 2;
            std::string name;
            if (!read_name(r, name))
                return false;
            if (open.empty() || name != open.back())
                return fail(r, "</" + name + "> closes " +
                                   (open.empty() ? "nothing" : "<" + open.back() + ">"));
            skip_space(r);
            if (at_end(r) || r.text[r.pos] != '>')
                return fail(r, "</" + name + " without its '>'");
            r.pos++;
            open.pop_back();
            continue;
        }
        if (looking_at(r, "<!"))
            return fail(r, "a declaration inside an element");
        r.pos++;
        std::string name;
        if (!read_name(r, name) || !read_attributes(r))
            return false;
        if (looking_at(r, "/>")) {
            r.pos += 2;
        } else {
            r.pos++;
            open.push_back(name);
        }
    } while (!open.empty());
    return true;
}

// What stands before the root element, then the root, then what follows.
bool read_document(XmlReader &r)
{
    if (looking_at(r, "\xef\xbb\xbf"))
        r.pos += 3;
    if (looking_at(r, "<?xml") && (r.pos + 5 >= r.text.size() || is_space(r.text[r.pos + 5]))) {
        if (!skip_past(r, "?>", "the XML declaration"))
            return false;
    }
    bool root = false;
    for (;;) {
        skip_space(r);
        if (at_end(r))
            return root || fail(r, "no root element");
        if (r.text[r.pos] != '<')
            return fail(r, root ? "text after the root element" : "text before the root element");
        bool misc = false;
        if (!read_misc(r, misc))
            return false;
        if (misc)
            continue;
        if (looking_at(r, "<!DOCTYPE") && !root && !r.has_doctype) {
            if (!read_doctype(r))
                return false;
            continue;
        }
        if (looking_at(r, "</"))
            return fail(r, "a closing tag with no element open");
        if (looking_at(r, "<!"))
            return fail(r, "a declaration where none may stand");
        if (root)
            return fail(r, "a second root element");
        if (!read_element(r))
            return false;
        root = true;
    }
}

// The first control character that XML does not allow, or npos.
size_t control_at(const std::string &text)
{
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return i;
    }
    return std::string::npos;
}

} // namespace

bool xml_well_formed(const std::string &text, std::string &why)
{
    XmlReader r{text, 0, false, "", 0};
    size_t control = control_at(text);
    if (control != std::string::npos) {
        r.pos = control;
        fail(r, "a control character XML does not allow");
    } else if (read_document(r)) {
        return true;
    }
    size_t line = 1;
    for (size_t i = 0; i < r.fault_at && i < text.size(); i++)
        line += text[i] == '\n' ? 1 : 0;
    why = "line " + std::to_string(line) + ": " + r.fault;
    return false;
}
