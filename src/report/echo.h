// Names and arguments as error lines show them: escaped, so that a name
// cannot act on the terminal that shows it.
#pragma once

#include <cstddef>
#include <cstdio>

// An argument as an error line shows it, safe to print to a terminal: in
// single quotes; printable characters (valid UTF-8) as they are; a quote or a
// backslash after a backslash; tab, newline and carriage return as \t, \n, \r;
// every other byte of a control character (C0, DEL, C1), of a bidirectional
// formatting character (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) or of
// bytes that are not valid UTF-8 as \xHH. At most ECHO_CHARS characters
// of the argument are shown (an invalid byte counts as one); when more
// follow, "…" comes after the closing quote. Writes a NUL-terminated string
// into `shown`; allocates nothing.
constexpr size_t ECHO_CHARS = 64;
// The widest character: an escaped three-byte bidirectional control, 12 bytes.
constexpr size_t ECHO_BYTES = 1 + ECHO_CHARS * 12 + 1 + sizeof("…");
void echo_arg(const char* arg, char (&shown)[ECHO_BYTES]);

// A file name as an error line shows it: escaped as echo_arg escapes, in
// single quotes, but whole, however long (a user who must find the file
// needs all of it). Written to `out`; allocates nothing.
void echo_name(const char* name, FILE* out);
