// Restart as a shell and a scheduler use it: the program stopped by SIGTERM
// or killed outright, then run again with --resume, gives the files of a run
// never interrupted; and a state file that is not right is refused before
// anything runs, changing no file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "support/slurp.h"
#include "support/temp_dir.h"

namespace {

using program_test::Child;
using program_test::read_path;
using program_test::Sink;

// The program with `args` in `dir`, its standard output into dir/stdout.
Child* start(const TestDir& dir, std::vector<std::string> args, Sink sink = Sink::kFile) {
  args.insert(args.begin(), ORVANE_PROGRAM);
  for (std::string& a : args)
    if (a.rfind("@", 0) == 0) a = dir / a.substr(1);  // @name: a file in dir
  return new Child(args, sink);
}

int run(const TestDir& dir, const std::vector<std::string>& args, std::string* err = nullptr,
        std::string* out = nullptr) {
  Child* c = start(dir, args);
  c->wait();
  const int status = c->status();
  if (err) *err = c->err();
  if (out) *out = c->out();
  delete c;
  return status;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits until `path` exists (the first periodic save), at most a minute.
bool wait_for(const std::string& path) {
  for (int i = 0; i < 6000 && !exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return exists(path);
}

std::string record(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return "(not JSON)";
  for (const char* key : {"started_at", "finished_at", "elapsed_s", "resumed"}) j.erase(key);
  return j.dump(1);
}

const std::vector<std::string> kFiles = {"-o", "@a.out", "--trace", "@a.csv", "--json", "@a.json"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ProgramRestart : public ::testing::Test {
 protected:
  // The standard run of seed 1 in one go, once for the suite.
  static void SetUpTestSuite() {
    whole_ = new TestDir;
    ASSERT_EQ(run(*whole_, with({"--seed", "1"}, kFiles)), 0);
  }
  static void TearDownTestSuite() { delete whole_; }

  // The resumed run's files against the run in one go.
  void expect_whole(const TestDir& dir) {
    EXPECT_TRUE(read_path(dir / "a.out") == read_path(std::string(ORVANE_DATA_DIR) + "/seed-1.out"));
    EXPECT_TRUE(read_path(dir / "a.csv") == read_path(*whole_ / "a.csv"));
    EXPECT_EQ(record(read_path(dir / "a.json")), record(read_path(*whole_ / "a.json")));
  }

  static TestDir* whole_;
};
TestDir* ProgramRestart::whole_ = nullptr;

// SIGTERM in the boot run: the state of the step under way; the same command
// with --resume in place of the run's options finishes the run.
TEST_F(ProgramRestart, StoppedInTheBootRunThenResumed) {
  TestDir dir;
  Child* c = start(dir, with({"--seed", "1", "--save-state", "@s.bin"}, kFiles));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c->send(SIGTERM);
  c->wait();
  EXPECT_EQ(c->signal(), SIGTERM) << c->describe();
  // One line: the step the run came to and what it kept, the state last.
  const std::string said = c->err();
  EXPECT_EQ(said.rfind("orvane: stopped by SIGTERM after step ", 0), 0u) << said;
  const std::string kept = " of 1500; kept: '" + dir / "a.out" + "', '" + dir / "a.csv" + "', '" + dir / "a.json" +
                           "', state '" + dir / "s.bin" + "'\n";
  EXPECT_EQ(said.size() > kept.size() ? said.substr(said.size() - kept.size()) : said, kept);
  delete c;
  std::string info;
  ASSERT_EQ(run(dir, {"--state-info", "@s.bin"}, nullptr, &info), 0);
  EXPECT_NE(info.find("position:  boot run"), std::string::npos) << info;
  std::string err;
  ASSERT_EQ(run(dir, with({"--resume", "@s.bin"}, kFiles), &err), 0) << err;
  expect_whole(dir);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.csv", "a.json", "a.out", "s.bin"}));
}

// Killed outright at a moment of the run: its files are left as .part files
// and its state is the last periodic save. Resumed from there, the files are
// the run's in one go.
TEST_F(ProgramRestart, KilledThenResumedFromTheLastPeriodicSave) {
  std::mt19937 pick(std::random_device{}());
  const int ms = std::uniform_int_distribution<int>(200, 3000)(pick);
  SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
  TestDir dir;
  Child* c = start(dir, with({"--seed", "1", "--save-state", "@s.bin", "--save-every", "37"}, kFiles));
  ASSERT_TRUE(wait_for(dir / "s.bin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  c->send(SIGKILL);
  c->wait();
  const bool finished = c->status() == 0;
  delete c;
  std::string err;
  ASSERT_EQ(run(dir, with({"--resume", "@s.bin", "--save-state", "@s.bin"}, kFiles), &err), 0) << err;
  expect_whole(dir);
  if (!finished) {
    EXPECT_TRUE(exists(dir / "a.csv.part")) << "the killed run's own leftover stays";
  }
}

// Damaged, cut, foreign or absent states, and options that contradict the
// state: status 2 and one line, before anything runs; the files of the
// command keep what they held and no temporary file is made.
TEST(ProgramRestartRefusals, BadStatesChangeNothing) {
  TestDir dir;
  const std::vector<std::string> tiny = {"--seed", "5", "--boot-steps", "20", "--extended-steps", "10",
                                         "--instances", "8"};
  ASSERT_EQ(run(dir, with(tiny, {"--save-state", "@good.bin", "--trace", "@t.csv"})), 0);
  const std::string good = read_path(dir / "good.bin");
  ASSERT_GT(good.size(), 100u);
  auto variant = [&](const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(spill_path(dir / name, bytes));
    return name;
  };
  std::string flipped_version = good;
  flipped_version[8] = 7;
  struct Row {
    std::string file;
    std::vector<std::string> extra;
    std::string line;  // what the one line says after "orvane: "
  };
  std::vector<Row> rows = {
      {"missing.bin", {}, "'" + dir / "missing.bin" + "': No such file or directory"},
      {variant("text.bin", "seed,phase,step\n"), {}, "': not a state file of this program"},
      {variant("empty.bin", ""), {}, "': not a state file of this program"},
      {variant("version.bin", flipped_version), {}, "': a state of format version 7; this build reads version 2"},
      {variant("short.bin", good.substr(0, 16)), {}, "': truncated: 16 of 24 bytes"},
      {variant("cut.bin", good.substr(0, good.size() / 2)), {},
       "': truncated: " + std::to_string(good.size() / 2) + " of " + std::to_string(good.size()) + " bytes"},
      {variant("longer.bin", good + "x"), {}, "': corrupted: " + std::to_string(good.size() + 1) + " bytes where"},
      {"good.bin", {"--seed", "6"}, "--seed 6 conflicts with the state"},
      {"good.bin", {"--instances", "16"}, "--instances 16 conflicts with the state"},
      {"good.bin", {"--extended-steps", "9"}, "a resumed run may be lengthened, not shortened"},
      {"good.bin", {"--no-fold"}, "--no-fold conflicts with the state"},
  };
  // Any byte changed: every one of the head's, and a spread of the rest.
  for (size_t at = 12; at < good.size(); at += at < 200 ? 1 : 997) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    const bool size_field = at >= 12 && at < 20;
    rows.push_back({variant("byte-" + std::to_string(at) + ".bin", bytes), {},
                    size_field ? "': " : "': corrupted: its checksum does not match"});
  }
  ASSERT_TRUE(spill_path(dir / "r.out", "before\n"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string err, out;
    const int status = run(dir, with(with({"--resume", "@" + row.file}, row.extra), {"-o", "@r.out", "--json", "@r.json"}),
                           &err, &out);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("orvane: ", 0), 0u) << err;
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(read_path(dir / "r.out"), "before\n");
    EXPECT_FALSE(exists(dir / "r.json"));
    EXPECT_FALSE(exists(dir / "r.out.part"));
  }
  // The trace cannot be continued without the file it continues.
  ASSERT_EQ(::unlink((dir / "t.csv").c_str()), 0);
  std::string err;
  EXPECT_EQ(run(dir, {"--resume", "@good.bin", "--trace", "@t.csv"}, &err), 2);
  EXPECT_NE(err.find("cannot be continued: neither it"), std::string::npos) << err;
  EXPECT_FALSE(exists(dir / "t.csv"));
}

// A state that cannot be written fails the run like any of its files: a
// folder that cannot take it, or a pipe or device that would keep none,
// before anything runs. Status 2, the file named, and no file of the run
// takes its name.
TEST(ProgramRestartRefusals, StatesThatCannotBeWritten) {
  TestDir dir;
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);  // with no reader: a save would wait for one
  const struct {
    const char* state;
    const char* line;
  } kRows[] = {
      {"@folder", "': Is a directory\n"},
      {"@missing/s.bin", "/missing' does not exist\n"},
      {"/dev/full", "orvane: --save-state '/dev/full': not a regular file\n"},
      {"@fifo", "': not a regular file\n"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.state);
    std::string err, out;
    EXPECT_EQ(run(dir, {"--seed", "5", "--boot-steps", "20", "--extended-steps", "10", "--instances", "8",
                        "--save-state", row.state, "--trace", "@t.csv"},
                  &err, &out),
              2);
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"fifo", "folder"}));
  }
}

}  // namespace
