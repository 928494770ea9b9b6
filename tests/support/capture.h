// Test support: capture what the system writes to its two streams, and make
// chosen allocations fail.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/console.h"
#include "base/mem.h"

// Points con_out()/con_err() at temporary files for its lifetime.
class Capture {
 public:
  Capture() : out_(std::tmpfile()), err_(std::tmpfile()) { con_set(out_, err_); }
  ~Capture() {
    con_set(nullptr, nullptr);
    std::fclose(out_);
    std::fclose(err_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  FILE* out_file() { return out_; }
  FILE* err_file() { return err_; }
  std::string out() { return read(out_); }
  std::string err() { return read(err_); }

 private:
  static std::string read(FILE* f) {
    std::fflush(f);
    long end = std::ftell(f);
    std::string s(static_cast<size_t>(end), '\0');
    std::rewind(f);
    size_t got = std::fread(s.data(), 1, s.size(), f);
    s.resize(got);
    std::fseek(f, 0, SEEK_END);
    return s;
  }
  FILE* out_;
  FILE* err_;
};

// Makes allocation attempts fail while it lives: those whose index (counted
// from this object's creation) is in [first, last], and optionally only those
// of a given size. Restores the allocator on destruction.
class FailAllocs {
 public:
  static constexpr uint64_t kForever = UINT64_MAX;
  FailAllocs(uint64_t first, uint64_t last, size_t only_bytes = 0)
      : first_(first), last_(last), bytes_(only_bytes) {
    mem_reset_counters();
    mem_set_fail_hook(&FailAllocs::hook, this);
  }
  // Fails every attempt of exactly `bytes` bytes.
  static FailAllocs of_size(size_t bytes) { return FailAllocs(0, kForever, bytes); }
  ~FailAllocs() { mem_set_fail_hook(nullptr, nullptr); }
  FailAllocs(const FailAllocs&) = delete;
  FailAllocs& operator=(const FailAllocs&) = delete;

 private:
  static bool hook(uint64_t index, size_t bytes, void* ctx) {
    auto* self = static_cast<FailAllocs*>(ctx);
    if (self->bytes_ && bytes != self->bytes_) return false;
    return index >= self->first_ && index <= self->last_;
  }
  uint64_t first_, last_;
  size_t bytes_;
};
