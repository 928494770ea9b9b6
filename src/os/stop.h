// A clean stop on a signal: the run ends at its next step with whole files.
//
// stop_install catches SIGINT, SIGTERM, SIGHUP and SIGPIPE on POSIX systems
// (each one left as it is when the process started with it ignored, as under
// nohup),
// and Ctrl+C, Ctrl+Break and the closing of the console on Windows. The first
// of them only asks for a stop: stop_requested turns true, and the run, which
// looks at it once per step and in every loop that grows with the ring (a
// relaxed load of one flag), finishes the step under way, writes its files
// whole and ends. A second ends the program at once, as the signal does by
// default (the temporary files of the run are then left behind, see file.h).
// SIGPIPE (standard output's reader has gone, as after `| head`) stops a run
// in the same way and never twice: the writes that follow it meet the closed
// pipe again.
//
// Interrupted calls are not restarted: a run blocked on a pipe (opening a
// pipe that has no reader, writing to a full one) gets EINTR and stops at
// once. A write that failed that way, or with EPIPE after SIGPIPE, is the
// stop's doing, not a write error (stop_excuses).
//
// The status of a stopped run is stop_status(cause): 128 + the signal's
// number on POSIX systems (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP),
// which stop_exit turns into the signal itself, raised again with its default
// action once everything is written, so that a shell or a calling loop sees
// the program ended by that signal. stop_exit does so for a stop asked for at
// any moment before it, even after the run's last step, so a calling loop
// always learns of the signal; one that comes after stop_exit's look, while
// the process is still ending, takes its default action at once. On Windows 0xC000013A
// (STATUS_CONTROL_C_EXIT) for each event, the status with which Windows ends
// a console program on Ctrl+C, Ctrl+Break or a closed console; cmd.exe and
// PowerShell show it as -1073741510.
//
// State: a StopFlag, set once (the first cause wins), read anywhere. A run
// looks at the flag its owner gave it (null: it is never stopped), so that
// each of several runs in one process can be stopped alone. The handlers
// set the process's own flag, stop_signals(): the only process-wide state
// here besides the watched pipes, since a signal handler can reach nothing
// else.
#pragma once

#include <atomic>

enum StopCause : int {
  STOP_NONE = 0,
  STOP_INTERRUPT,  // SIGINT; Windows: Ctrl+C
  STOP_TERMINATE,  // SIGTERM
  STOP_HANGUP,     // SIGHUP
  STOP_BREAK,      // Windows: Ctrl+Break
  STOP_CLOSE,      // Windows: the console closed (or the session ends)
  STOP_PIPE,       // SIGPIPE: a reader has gone
};

// Installs the handlers (platform layer: stop_posix.cc, stop_win.cc).
void stop_install();

// Set by a signal handler, so lock-free (a lock could be held by the code
// the signal interrupted).
static_assert(std::atomic<int>::is_always_lock_free);
struct StopFlag {
  std::atomic<int> cause{STOP_NONE};
};

// The flag the handlers set.
StopFlag* stop_signals();

// True once a stop has been asked for (false for a null flag). A relaxed
// load: cheap enough for every step.
inline StopCause stop_cause(const StopFlag* flag) {
  return flag ? static_cast<StopCause>(flag->cause.load(std::memory_order_relaxed)) : STOP_NONE;
}
inline bool stop_requested(const StopFlag* flag) {
  return stop_cause(flag) != STOP_NONE;
}

// Records a stop; what the handlers do. True for the first request, false
// (the record unchanged) when one was already made.
bool stop_request(StopFlag* flag, StopCause cause);

// Whether a failed write's errno is the doing of the stop asked for on
// `flag`: EINTR (a signal interrupted a blocked write), EAGAIN (a watched
// pipe made non-blocking by the stop), or EPIPE after SIGPIPE.
bool stop_excuses(const StopFlag* flag, int error);

// A pipe or socket the run writes to (standard output, a file option's
// pipe), which a stop must not wait on: the first stop makes it
// non-blocking from within the signal handler, so that a write blocked on it
// ends (EINTR) and none after it blocks again (EAGAIN), even one that was
// about to begin when the signal came. stop_release_pipes gives each its
// blocking mode back (the end of main). At most STOP_PIPES of them; a no-op
// on Windows, where the console handler runs on a thread of its own.
constexpr int STOP_PIPES = 8;
void stop_watch_pipe(int fd);
void stop_unwatch_pipe(int fd);  // before the descriptor is closed, its mode given back
void stop_release_pipes();

// Forgets the request: a flag used again for another run.
void stop_reset(StopFlag* flag);

// The cause's name as the JSON records it ("SIGTERM", "CTRL_C_EVENT"), and
// the exit status of a run it stopped (platform layer).
const char* stop_name(StopCause cause);
int stop_status(StopCause cause);

// Windows only (stop_win.cc): the handler that stop_install registers, as
// the system calls it with a console event (CTRL_C_EVENT, CTRL_BREAK_EVENT,
// CTRL_CLOSE_EVENT, ...) on a thread of its own. Nonzero: handled. A test
// without a console calls it the same way.
int stop_on_console_event(unsigned long event);

// The end of main: when a stop has been asked for on stop_signals(), ends the process as the
// signal would have ended it (POSIX: default action, raised again; Windows:
// returns stop_status); otherwise returns `status`. Everything must be
// written and closed before.
int stop_exit(int status);
