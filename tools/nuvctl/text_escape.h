// Texts that come from files anyone with the right may write (the
// statistics files, the host's SNMP configuration), made safe to print:
// nothing of them may move a terminal's cursor, end a line early or break
// the format they are printed in.
#pragma once

#include <cstddef>
#include <string>

// `text` with every byte that is no printable character escaped as \xNN:
// control bytes (the line feed among them), DEL, the C1 controls and bytes
// that are no part of a UTF-8 character; a backslash is doubled, so that
// the escapes are told apart from the text. Every byte of `also` is
// escaped too ("|" for a monitoring line, "=" for its labels).
std::string text_escape(const std::string &text, const char *also = "");

// `text` as UTF-8: every byte that is no part of a UTF-8 character
// replaced by U+FFFD, the rest unchanged.
std::string text_utf8(const std::string &text);

// The number of characters of UTF-8 `text` (its columns on a terminal, a
// wide character counted as one).
size_t text_columns(const std::string &text);

// `text` cut to at most `columns` characters, at a character's end; a text
// that was cut ends in "..." (within the `columns`).
std::string text_cut(const std::string &text, size_t columns);
