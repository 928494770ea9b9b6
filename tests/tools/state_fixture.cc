// Makes the fixture of the cross-machine resume check (tests/data/state-fold):
// a short run's state saved just before the fold, and the files of the same
// run made without a stop, against which the run resumed from that state on
// every machine and emulator is compared byte for byte
// (tests/golden/resume_run.cmake).
//
//   cmake --build build/release --target state_fixture
//   build/release/tests/state_fixture tests/data/state-fold
//
// In DIR it writes:
//   full.out, full.csv, full.phases.csv, full.json
//       the program's run (cli_main, as `orvane` runs it) of RUN_OPTIONS with
//       -o, --trace, --phases and --json, never stopped;
//   state.bin
//       the same run, with the report in a.out, the trace in a.csv and the
//       phases in a.ph (names relative to DIR, which the state records and
//       the check uses again), stopped just before the fold: its report
//       reader asks for a stop on its own flag as soon as the checkpoint
//       report ("Checkpoints:") comes, and a run that saves its state stops
//       at the next place where it can save one, which is the one between the
//       reports and the fold. A signal could not place the stop there every
//       time; this does, on any machine.
// It then reads the state back and requires that it stands before the fold
// and that the stopped run's files are the first bytes of the full ones, in
// the counts and hashes the state records; the stopped run's files are
// removed (the check makes them again from the full files and those counts).
//
// Built by the native builds, run by hand only: a state records the build
// that wrote it, so each remake changes state.bin. Remake it when the state's
// format version or the run's output changes, and commit the five files
// together.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/hash.h"
#include "cli/cli.h"
#include "os/stop.h"
#include "report/options.h"
#include "run/run.h"
#include "run/state.h"

namespace {

// Small enough that a run under an emulator takes seconds; boot step 100
// makes a checkpoint and a phases snapshot, so all three files are under
// way when the run stops.
constexpr uint32_t SEED = 1;
constexpr int32_t BOOT_STEPS = 120;
constexpr int32_t EXTENDED_STEPS = 40;
constexpr int32_t INSTANCES = 32;

// The report reader: a stop once the checkpoint report is out.
void stop_after_checkpoints(void* user, const char* text, size_t size) {
  static constexpr char kMark[] = "Checkpoints:";
  if (std::string(text, size).find(kMark) != std::string::npos)
    stop_request(static_cast<StopFlag*>(user), STOP_TERMINATE);
}

bool slurp(const char* path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The stopped run's file `cut` is the first bytes of `full`, as the state's
// record of it says.
bool check_prefix(const char* what, const char* cut, const char* full, const RunPrefix& prefix) {
  std::string a, b;
  if (!slurp(cut, &a) || !slurp(full, &b)) {
    std::fprintf(stderr, "state_fixture: %s: cannot read %s or %s\n", what, cut, full);
    return false;
  }
  const bool ok = prefix.written && a.size() == prefix.bytes && a.size() < b.size() &&
                  b.compare(0, a.size(), a) == 0 &&
                  hash_fnv1a_bytes(HASH_FNV_START, a.data(), a.size()) == prefix.hash;
  std::printf("%-7s %6zu of %6zu bytes%s\n", what, a.size(), b.size(), ok ? "" : "  NOT A PREFIX");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: state_fixture DIR\n");
    return 2;
  }
  std::error_code error;
  std::filesystem::create_directories(argv[1], error);
  std::filesystem::current_path(argv[1], error);
  if (error) {
    std::fprintf(stderr, "state_fixture: %s: %s\n", argv[1], error.message().c_str());
    return 2;
  }
  const std::string steps[] = {std::to_string(SEED), std::to_string(BOOT_STEPS), std::to_string(EXTENDED_STEPS),
                               std::to_string(INSTANCES)};

  // The run never stopped, as the program makes it.
  const char* full_args[] = {"orvane",        "--seed",          steps[0].c_str(), "--boot-steps",
                             steps[1].c_str(), "--extended-steps", steps[2].c_str(), "--instances",
                             steps[3].c_str(), "-o",               "full.out",       "--trace",
                             "full.csv",       "--phases",         "full.phases.csv", "--json",
                             "full.json"};
  static CliOutput out;
  cli_output_open(&out, stdout);
  const int full = cli_main(static_cast<int>(std::size(full_args)), full_args, &out, stderr);
  if (full != 0) {
    std::fprintf(stderr, "state_fixture: the full run ended with %d\n", full);
    return 1;
  }

  // The same run stopped before the fold, its state saved there.
  StopFlag stop;
  RunReaders readers{};
  readers.user = &stop;
  readers.report = stop_after_checkpoints;
  RunConfig config{SEED, stdout, stderr};
  config.boot_steps = BOOT_STEPS;
  config.extended_steps = EXTENDED_STEPS;
  config.instances = INSTANCES;
  config.output_path = "a.out";
  config.trace_path = "a.csv";
  config.phases_path = "a.ph";
  config.save_state_path = "state.bin";
  config.stop = &stop;
  config.readers = &readers;
  const int stopped = run_sequence_config(config);
  if (stopped != stop_status(STOP_TERMINATE)) {
    std::fprintf(stderr, "state_fixture: the stopped run ended with %d, not %d\n", stopped,
                 stop_status(STOP_TERMINATE));
    return 1;
  }

  RunStateHead head;
  if (!run_state_read_head("state.bin", &head, stderr)) return 1;
  run_state_print(head, "state.bin", stdout);
  bool ok = head.at.stage == RUN_STAGE_FOLD && head.at.step == 0;
  if (!ok) std::fprintf(stderr, "state_fixture: the state does not stand before the fold\n");
  ok = check_prefix("report", "a.out", "full.out", head.files[RUN_PREFIX_REPORT]) && ok;
  ok = check_prefix("trace", "a.csv", "full.csv", head.files[RUN_PREFIX_TRACE]) && ok;
  ok = check_prefix("phases", "a.ph", "full.phases.csv", head.files[RUN_PREFIX_PHASES]) && ok;
  for (const char* path : {"a.out", "a.csv", "a.ph"}) std::filesystem::remove(path, error);
  return ok ? 0 : 1;
}
