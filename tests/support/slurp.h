// Test support: the whole contents of a stream or a file, as bytes, and a
// file made to hold given bytes.
#pragma once

#include <cstdio>
#include <string>

// Everything written to f so far (flushed, then read from its start).
inline std::string slurp(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, got);
  return s;
}

// The file at path, or "" when it cannot be opened.
inline std::string slurp_path(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, got);
    std::fclose(f);
  }
  return s;
}

// Makes the file at path hold exactly `text`; false when it cannot be written.
inline bool spill_path(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}
