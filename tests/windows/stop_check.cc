// The clean stop on Windows, without a console (run under wine): for one
// console event the handler takes (Ctrl+C, Ctrl+Break, a closing console),
// the program's run (as orvane.exe runs it once its command line is read:
// the handlers installed, the run on the process's stop flag) gets the
// event from a thread of its own, as Windows delivers it, during its boot
// run. The run must end with STATUS_CONTROL_C_EXIT, its trace on a whole
// row, its JSON whole with "complete": false and the event named, and no
// temporary file left; a second Ctrl+C or Ctrl+Break is left to the system's
// handler (which ends the process at once).
//
//   stop_check DIR EVENT   (DIR: a folder for the files; EVENT: CTRL_C_EVENT,
//                           CTRL_BREAK_EVENT or CTRL_CLOSE_EVENT)
//
// One event per process, as in the program: the handler sets the process's
// own flag, which no run gives back. The run is timed by a clock of its own
// (RunConfig::clock), which delivers the event at a fixed step; the program
// takes no clock, so the run is made here as the program makes it from
// "--seed 1 --boot-steps 1000000 --extended-steps 0 --trace F --json F".
// Prints one line and ends with 0 when all is as it should be.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "run/run.h"
#include "os/rtc.h"
#include "os/stop.h"
#include "support/slurp.h"

namespace {

struct Trigger {
  DWORD event;
  int calls;  // clock readings so far; the boot run reads the clock once per step
};

DWORD WINAPI deliver(void* event) {
  stop_on_console_event(static_cast<DWORD>(reinterpret_cast<uintptr_t>(event)));
  return 0;
}

// The clock, with the event delivered at its 60th reading (in the boot run).
int64_t clock_with_event(void* ctx) {
  Trigger* trigger = static_cast<Trigger*>(ctx);
  if (++trigger->calls == 60) {
    HANDLE t = CreateThread(nullptr, 0, deliver, reinterpret_cast<void*>(uintptr_t{trigger->event}), 0, nullptr);
    // Delivered: the thread may go on waiting (a closing console).
    while (!stop_requested(stop_signals())) Sleep(1);
    CloseHandle(t);
  }
  return rtc_system_now_ns();
}

void no_sleep(uint32_t, void*) {}

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main(int argc, char** argv) {
  const DWORD events[] = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT};
  const char* const names[] = {"CTRL_C_EVENT", "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT"};
  int row = -1;
  for (int k = 0; k < 3 && argc == 3; ++k)
    if (std::strcmp(argv[2], names[k]) == 0) row = k;
  if (row < 0) {
    std::fprintf(stderr, "usage: stop_check DIR CTRL_C_EVENT|CTRL_BREAK_EVENT|CTRL_CLOSE_EVENT\n");
    return 2;
  }
  const DWORD event = events[row];
  const char* name = names[row];
  const std::string dir = argv[1];
  std::string problems;
  auto problem = [&](const std::string& text) { problems += "\n  " + text; };
  const std::string trace = dir + "/" + name + ".csv", json = dir + "/" + name + ".json";

  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  Trigger trigger{event, 0};
  RunConfig config{1, nullptr, err};
  config.boot_steps = 1000000;
  config.extended_steps = 0;
  config.trace_path = trace.c_str();
  config.json_path = json.c_str();
  config.stop = stop_signals();
  config.clock = RtcClock{&clock_with_event, &no_sleep, &trigger};
  stop_install();
  config.out = out;
  const int status = run_sequence_config(config);
  std::fclose(out);
  std::fclose(err);

  if (status != static_cast<int>(0xC000013Au)) problem("status " + std::to_string(status) + ", not 0xC000013A");
  if (static_cast<uint32_t>(stop_status(stop_cause(stop_signals()))) != 0xC000013Au)
    problem("stop_status is not 0xC000013A");
  const std::string rows_text = slurp_path(trace);
  if (rows_text.empty() || rows_text.back() != '\n') problem("the trace does not end on a whole row");
  const size_t lines = static_cast<size_t>(std::count(rows_text.begin(), rows_text.end(), '\n'));
  if (lines < 10 || lines > 100) problem("the trace has " + std::to_string(lines) + " lines, not the ~55 steps taken");
  const nlohmann::json d = nlohmann::json::parse(slurp_path(json), nullptr, false);
  if (!d.is_object()) {
    problem("the JSON does not parse");
  } else {
    if (d.value("complete", true)) problem("the JSON says complete");
    if (d.value("stopped_by", "") != name) problem("the JSON's stopped_by is not " + std::string(name));
    if (d.value("exit_status", 0) != static_cast<int>(0xC000013Au)) problem("the JSON's exit_status");
  }
  for (const std::string& file : {trace, json})
    if (exists(file + ".part")) problem(file + ".part is left");
  if (event != CTRL_CLOSE_EVENT && stop_on_console_event(event) != 0)
    problem("a second event is not left to the system");
  std::printf("%s: %s%s\n", name, problems.empty() ? "stopped cleanly" : "FAILED", problems.c_str());
  return problems.empty() ? 0 : 1;
}
