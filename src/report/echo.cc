// Arguments quoted back in error lines, made safe for a terminal.
#include <cstdint>
#include <cstdio>

#include "report/echo.h"

namespace {

// The length (1 to 4) of the well-formed UTF-8 sequence at s, with its code
// point in *cp; 0 when the bytes there are none: a stray continuation byte,
// an overlong form, a surrogate, a value past U+10FFFF or a sequence cut
// short (by the string's end, too: the NUL is no continuation byte).
size_t utf8_sequence(const unsigned char* s, uint32_t* cp) {
  const unsigned char b = s[0];
  size_t len = 0;
  uint32_t min = 0;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2, min = 0x80, *cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, min = 0x800, *cp = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, min = 0x10000, *cp = b & 0x07u;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (s[k] & 0x3Fu);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Characters a terminal acts on or that reorder the line around them: the C0
// and C1 controls, DEL, and the bidirectional marks, embeddings, overrides and
// isolates.
bool is_control(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// One character of s as an error line shows it, into o (at most 12 bytes,
// no NUL); the bytes of s it took (at least 1) in *taken, the bytes written
// returned.
size_t echo_char(const unsigned char* s, char* o, size_t* taken) {
  static const char kHex[] = "0123456789abcdef";
  char* start = o;
  uint32_t cp = 0;
  size_t len = utf8_sequence(s, &cp);
  if (len != 0 && !is_control(cp)) {
    if (cp == '\'' || cp == '\\') *o++ = '\\';
    for (size_t k = 0; k < len; ++k) *o++ = static_cast<char>(s[k]);
  } else if (len == 1 && (cp == '\t' || cp == '\n' || cp == '\r')) {
    *o++ = '\\';
    *o++ = cp == '\t' ? 't' : cp == '\n' ? 'n' : 'r';
  } else {
    if (len == 0) len = 1;  // an invalid byte stands alone
    for (size_t k = 0; k < len; ++k) {
      *o++ = '\\';
      *o++ = 'x';
      *o++ = kHex[s[k] >> 4];
      *o++ = kHex[s[k] & 0x0F];
    }
  }
  *taken = len;
  return static_cast<size_t>(o - start);
}

}  // namespace

// Invariant: at most ECHO_CHARS characters are written, each in at most
// 12 bytes (a three-byte sequence escaped byte by byte), so with the two
// quotes, the ellipsis and the NUL the text fits ECHO_BYTES. The argument
// is read no further than its ECHO_CHARS characters and one byte beyond
// (to tell whether more follow), so a long argument costs no more than a
// short one.
void echo_arg(const char* arg, char (&shown)[ECHO_BYTES]) {
  const auto* s = reinterpret_cast<const unsigned char*>(arg);
  char* o = shown;
  *o++ = '\'';
  for (size_t chars = 0; *s && chars < ECHO_CHARS; ++chars) {
    size_t taken = 0;
    o += echo_char(s, o, &taken);
    s += taken;
  }
  *o++ = '\'';
  if (*s) {
    for (const char* e = "…"; *e; ++e) *o++ = *e;
  }
  *o = '\0';
}

// Invariant: the name is written whole, a character at a time through a
// buffer on the stack, so nothing is allocated whatever its length.
void echo_name(const char* name, FILE* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(name);
  char piece[16];
  std::fputc('\'', out);
  while (*s) {
    size_t taken = 0;
    const size_t n = echo_char(s, piece, &taken);
    std::fwrite(piece, 1, n, out);
    s += taken;
  }
  std::fputc('\'', out);
}
