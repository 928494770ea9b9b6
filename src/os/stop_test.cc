// The stop on POSIX signals at the program's end, in child processes (the
// handlers and their flag belong to the process): stop_exit ends the
// process by a signal recorded at any moment before its look at the flag,
// and a signal that comes after that look, while the process is still
// ending, takes its default action instead of being recorded for nobody.
#include "os/stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Row {
  const char* what;
  int before;  // raised before stop_exit (0: none)
  int after;   // raised after stop_exit returned (0: none)
  int ends_by;  // the signal the process must end by (0: exit status 7)
};

// Runs the row in a child: the handlers installed, the signals raised
// around stop_exit(7), then an ordinary exit with what stop_exit returned.
int child_status(const Row& r) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    stop_install();
    if (r.before) ::raise(r.before);
    const int status = stop_exit(7);
    if (r.after) ::raise(r.after);
    ::_exit(status);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return ws;
}

TEST(StopExit, EndsByTheSignalWheneverItCameBeforeTheExit) {
  const Row rows[] = {
      {"no signal", 0, 0, 0},
      {"SIGTERM before the look", SIGTERM, 0, SIGTERM},
      {"SIGINT before the look", SIGINT, 0, SIGINT},
      {"SIGTERM after the look, still ending", 0, SIGTERM, SIGTERM},
      {"SIGHUP after the look, still ending", 0, SIGHUP, SIGHUP},
      {"SIGPIPE after the look, still ending", 0, SIGPIPE, SIGPIPE},
  };
  for (const Row& r : rows) {
    const int ws = child_status(r);
    if (r.ends_by == 0) {
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 7) << r.what << ": wait status " << ws;
    } else {
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == r.ends_by) << r.what << ": wait status " << ws;
    }
  }
}

}  // namespace
