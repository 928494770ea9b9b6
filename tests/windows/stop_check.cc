// The clean stop on Windows, without a console (run under wine): for each
// console event the handler takes (Ctrl+C, Ctrl+Break, a closing console),
// the program's own run (cli_main, as orvane.exe runs it, handlers installed)
// gets the event from a thread of its own, as Windows delivers it, during
// its boot run. Each run must end with STATUS_CONTROL_C_EXIT, its trace on a
// whole row, its JSON whole with "complete": false and the event named, and
// no temporary file left; a second Ctrl+C or Ctrl+Break is left to the
// system's handler (which ends the process at once).
//
//   stop_check DIR     (DIR: an empty folder for the files)
//
// Prints one line per event and ends with 0 when all is as it should be.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "os/rtc.h"
#include "os/stop.h"
#include "cli/cli.h"
#include "support/slurp.h"

namespace {

struct Trigger {
  DWORD event;
  int calls;  // clock readings so far; the boot run reads the clock once per step
};
Trigger g_trigger{};

DWORD WINAPI deliver(void* event) {
  stop_on_console_event(static_cast<DWORD>(reinterpret_cast<uintptr_t>(event)));
  return 0;
}

// The clock, with the event delivered at its 60th reading (in the boot run).
int64_t clock_with_event(void*) {
  if (++g_trigger.calls == 60) {
    HANDLE t = CreateThread(nullptr, 0, deliver, reinterpret_cast<void*>(uintptr_t{g_trigger.event}), 0, nullptr);
    while (!stop_requested()) Sleep(1);  // delivered: the thread may go on waiting (a closing console)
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: stop_check DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  struct Row {
    DWORD event;
    const char* name;
  };
  const Row rows[] = {
      {CTRL_C_EVENT, "CTRL_C_EVENT"},
      {CTRL_BREAK_EVENT, "CTRL_BREAK_EVENT"},
      {CTRL_CLOSE_EVENT, "CTRL_CLOSE_EVENT"},
  };
  int failures = 0;
  for (const Row& row : rows) {
    std::string problems;
    auto problem = [&](const std::string& text) { problems += "\n  " + text; };
    const std::string trace = dir + "/" + row.name + ".csv", json = dir + "/" + row.name + ".json";
    stop_reset();
    g_trigger = Trigger{row.event, 0};
    rtc_set_hooks(&clock_with_event, &no_sleep, nullptr);
    const char* args[] = {"orvane",  "--seed",  "1",           "--boot-steps", "1000000", "--extended-steps", "0",
                          "--trace", trace.c_str(), "--json", json.c_str()};
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    CliOutput output;
    cli_output_open(&output, out);
    const int status = cli_main(static_cast<int>(sizeof args / sizeof args[0]), args, &output, err);
    rtc_set_hooks(nullptr, nullptr, nullptr);
    std::fclose(out);
    std::fclose(err);

    if (status != static_cast<int>(0xC000013Au)) problem("status " + std::to_string(status) + ", not 0xC000013A");
    if (static_cast<uint32_t>(stop_status(stop_cause())) != 0xC000013Au) problem("stop_status is not 0xC000013A");
    const std::string rows_text = slurp_path(trace);
    if (rows_text.empty() || rows_text.back() != '\n') problem("the trace does not end on a whole row");
    const size_t lines = static_cast<size_t>(std::count(rows_text.begin(), rows_text.end(), '\n'));
    if (lines < 10 || lines > 100) problem("the trace has " + std::to_string(lines) + " lines, not the ~55 steps taken");
    const nlohmann::json d = nlohmann::json::parse(slurp_path(json), nullptr, false);
    if (!d.is_object()) {
      problem("the JSON does not parse");
    } else {
      if (d.value("complete", true)) problem("the JSON says complete");
      if (d.value("stopped_by", "") != row.name) problem("the JSON's stopped_by is not " + std::string(row.name));
      if (d.value("exit_status", 0) != static_cast<int>(0xC000013Au)) problem("the JSON's exit_status");
    }
    for (const std::string& file : {trace, json})
      if (exists(file + ".part")) problem(file + ".part is left");
    if (row.event != CTRL_CLOSE_EVENT && stop_on_console_event(row.event) != 0)
      problem("a second event is not left to the system");
    std::printf("%s: %s%s\n", row.name, problems.empty() ? "stopped cleanly" : "FAILED", problems.c_str());
    failures += problems.empty() ? 0 : 1;
  }
  return failures == 0 ? 0 : 1;
}
