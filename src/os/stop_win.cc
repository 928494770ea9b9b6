// Console events on Windows (stop.h).
//
// Windows calls the handler on a thread of its own. Ctrl+C and Ctrl+Break:
// the first asks for a stop and is handled (TRUE); a second is left to the
// next handler, the system's, which ends the process at once with
// STATUS_CONTROL_C_EXIT. A closing console (or an ending session) ends the
// process when the handler returns, within a few seconds in any case: the
// handler waits there, so that the run can finish its step and write its
// files; the main thread then ends the process.
#include <windows.h>

#include <atomic>

#include "os/stop.h"

namespace {

constexpr int kStatus = static_cast<int>(0xC000013Au);  // STATUS_CONTROL_C_EXIT

// Set by stop_exit before its last look at the flag: an event after it is
// left to the system's handler, which ends the process with kStatus, since
// nothing would look at the flag again.
std::atomic<bool> g_exiting{false};

BOOL WINAPI on_console_event(DWORD event) {
  return stop_on_console_event(event) ? TRUE : FALSE;
}

}  // namespace

int stop_on_console_event(unsigned long event) {
  const StopCause cause = event == CTRL_C_EVENT       ? STOP_INTERRUPT
                          : event == CTRL_BREAK_EVENT ? STOP_BREAK
                                                      : STOP_CLOSE;
  if (!stop_request(stop_signals(), cause)) return 0;
  if (g_exiting.load(std::memory_order_seq_cst)) return 0;
  if (cause == STOP_CLOSE) Sleep(INFINITE);
  return 1;
}

void stop_install() {
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

const char* stop_name(StopCause cause) {
  switch (cause) {
    case STOP_INTERRUPT: return "CTRL_C_EVENT";
    case STOP_BREAK: return "CTRL_BREAK_EVENT";
    case STOP_CLOSE: return "CTRL_CLOSE_EVENT";
    default: return "none";
  }
}

int stop_status(StopCause cause) {
  return cause == STOP_NONE ? 0 : kStatus;
}

int stop_exit(int status) {
  g_exiting.store(true, std::memory_order_seq_cst);
  return stop_signals()->cause.load(std::memory_order_seq_cst) != STOP_NONE ? kStatus : status;
}

void stop_watch_pipe(int) {}
void stop_unwatch_pipe(int) {}
void stop_release_pipes() {}
