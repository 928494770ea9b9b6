// Test support: a model context of the test's own, temporary files for a
// run's two streams, and chosen allocations made to fail.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/mem.h"
#include "sim/context.h"
#include "xmath/xmath.h"

// A context for one test (sim/context.h): seeded, on the math the test names
// (the best this CPU runs by default), its error lines kept in err(). Its
// allocator's pools are returned when it goes.
class TestContext {
 public:
  explicit TestContext(uint32_t seed = 1, int64_t math = XM_AUTO) {
    sim_context_init(&ctx_, seed, xm_math(math));
    ctx_.error = &TestContext::keep;
    ctx_.error_user = this;
  }
  ~TestContext() { sim_context_destroy(&ctx_); }
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  SimContext* get() { return &ctx_; }
  operator SimContext*() { return &ctx_; }
  SimContext* operator->() { return &ctx_; }
  Mem* mem() { return &ctx_.mem; }
  const std::string& err() const { return err_; }
  void clear_err() { err_.clear(); }

 private:
  static void keep(void* user, const char* line) { static_cast<TestContext*>(user)->err_ += line; }
  SimContext ctx_;
  std::string err_;
};

// Two temporary files for a run's standard output and error lines.
class Capture {
 public:
  Capture() : out_(std::tmpfile()), err_(std::tmpfile()) {}
  ~Capture() {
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

// Makes allocation attempts of the allocator `m` fail while it lives: those
// whose index (counted from this object's creation, which zeroes m's
// counters) is in [first, last], and optionally only those of a given size.
// Takes the hook off m on destruction.
class FailAllocs {
 public:
  static constexpr uint64_t kForever = UINT64_MAX;
  FailAllocs(Mem* m, uint64_t first, uint64_t last, size_t only_bytes = 0)
      : m_(m), first_(first), last_(last), bytes_(only_bytes) {
    m->attempts = m->failures = m->refused = 0;
    m->fail = &FailAllocs::hook;
    m->fail_ctx = this;
  }
  // Fails every attempt of exactly `bytes` bytes.
  static FailAllocs of_size(Mem* m, size_t bytes) { return FailAllocs(m, 0, kForever, bytes); }
  ~FailAllocs() {
    m_->fail = nullptr;
    m_->fail_ctx = nullptr;
  }
  FailAllocs(const FailAllocs&) = delete;
  FailAllocs& operator=(const FailAllocs&) = delete;

  // A hook of these rules for a whole run (RunConfig::mem_fail, mem_fail_ctx),
  // whose allocator counts from the run's start.
  static bool hook(uint64_t index, size_t bytes, void* ctx) {
    auto* self = static_cast<FailAllocs*>(ctx);
    if (self->bytes_ && bytes != self->bytes_) return false;
    return index >= self->first_ && index <= self->last_;
  }

 private:
  Mem* m_;
  uint64_t first_, last_;
  size_t bytes_;
};
