// How an argument is shown in an error line: quoted, with everything a
// terminal would act on escaped, and cut after ECHO_CHARS characters.
#include <gtest/gtest.h>

#include <string>

#include "report/echo.h"

namespace {

// The argument goes in as a C string, so a row's text ends at its first NUL. The array must have
// exactly ECHO_BYTES elements, as echo_arg takes it by reference to that size; the return copies
// the text out before the array goes.
std::string echo(const std::string& arg) {
  char shown[ECHO_BYTES];
  echo_arg(arg.c_str(), shown);
  return shown;
}

std::string times(size_t n, const std::string& s) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

TEST(EchoArg, EscapesWhatATerminalWouldActOn) {
  struct Row {
    const char* what;
    std::string arg, shown;
  };
  // Some literals are split, as in "\x9B" "31m", because a hex escape takes every hex digit after
  // it: unsplit, the 3 and 1 would join the escape. In the row with \xC9, the lead byte's low five
  // bits are 9, a tab's code, yet the z is no continuation byte, so \xc9 must come out and not \t.
  const Row rows[] = {
      {"plain", "--bogus", "'--bogus'"},
      {"empty", "", "''"},
      {"escape sequence", "\x1b[31mRED", "'\\x1b[31mRED'"},
      {"tab, newline, return", "a\tb\nc\r", "'a\\tb\\nc\\r'"},
      {"other C0 controls and DEL", std::string("\x01\x07\x08\x7f", 4), "'\\x01\\x07\\x08\\x7f'"},
      {"quote and backslash", "it's a\\b", "'it\\'s a\\\\b'"},
      {"UTF-8 letters and symbols", "\xC3\xA9t\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80",
       "'\xC3\xA9t\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80'"},
      {"C1 control (CSI)", "\xC2\x9B" "31m", "'\\xc2\\x9b31m'"},
      {"bidirectional override", "abc\xE2\x80\xAE" "fed", "'abc\\xe2\\x80\\xaefed'"},
      {"bidirectional isolate", "\xE2\x81\xA6x", "'\\xe2\\x81\\xa6x'"},
      {"stray continuation byte", "a\x80z", "'a\\x80z'"},
      {"byte never in UTF-8", "\xFF\xFE", "'\\xff\\xfe'"},
      {"overlong slash", "\xC0\xAF", "'\\xc0\\xaf'"},
      {"overlong three-byte form", "\xE0\x80\xAF", "'\\xe0\\x80\\xaf'"},
      {"surrogate", "\xED\xA0\x80", "'\\xed\\xa0\\x80'"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "'\\xf4\\x90\\x80\\x80'"},
      {"sequence cut by the end", "x\xE2\x86", "'x\\xe2\\x86'"},
      {"sequence cut by a plain byte", "\xE2" "a\xC3", "'\\xe2a\\xc3'"},
      {"lead byte whose bits spell a tab", "\xC9z", "'\\xc9z'"},
      {"exactly the limit", times(ECHO_CHARS, "a"), "'" + times(ECHO_CHARS, "a") + "'"},
      {"one past the limit", times(ECHO_CHARS + 1, "a"), "'" + times(ECHO_CHARS, "a") + "'\xE2\x80\xA6"},
      {"a long argument", times(100000, "a"), "'" + times(ECHO_CHARS, "a") + "'\xE2\x80\xA6"},
      {"characters, not bytes, are counted", times(ECHO_CHARS, "\xC3\xA9") + "x",
       "'" + times(ECHO_CHARS, "\xC3\xA9") + "'\xE2\x80\xA6"},
      {"an invalid byte counts as one", times(ECHO_CHARS, "\xFF"), "'" + times(ECHO_CHARS, "\\xff") + "'"},
      {"the widest text: escaped bidi controls", times(ECHO_CHARS + 1, "\xE2\x80\xAE"),
       "'" + times(ECHO_CHARS, "\\xe2\\x80\\xae") + "'\xE2\x80\xA6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string shown = echo(row.arg);
    EXPECT_EQ(shown, row.shown);
    // size() leaves out the NUL, so strictly less means that it fits too. The widest row comes
    // closest: 64 characters of 12 bytes, two quotes and a three-byte ellipsis make 773, against
    // an ECHO_BYTES of 774.
    EXPECT_LT(shown.size(), ECHO_BYTES);
  }
}

}  // namespace
