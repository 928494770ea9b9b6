// Signals on POSIX systems (stop.h).
#include <signal.h>

#include <cerrno>

#include "common/stop.h"

namespace {

struct Caught {
  int signo;
  StopCause cause;
  const char* name;
};
constexpr Caught kCaught[] = {
    {SIGINT, STOP_INTERRUPT, "SIGINT"},
    {SIGTERM, STOP_TERMINATE, "SIGTERM"},
    {SIGHUP, STOP_HANGUP, "SIGHUP"},
    {SIGPIPE, STOP_PIPE, "SIGPIPE"},
};

const Caught* caught_of(StopCause cause) {
  for (const Caught& c : kCaught)
    if (c.cause == cause) return &c;
  return nullptr;
}

void set_default(int signo) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
}

// Async-signal-safe: a lock-free flag, sigaction and raise; errno kept, as
// the interrupted code may be about to read it (a failed write's reason).
void on_signal(int signo) {
  const int saved = errno;
  StopCause cause = STOP_NONE;
  for (const Caught& c : kCaught)
    if (c.signo == signo) cause = c.cause;
  if (!stop_request(cause) && signo != SIGPIPE) {
    // The second: the default action, delivered when this handler returns
    // (the signal is blocked while it runs). A second SIGPIPE is only the
    // closed pipe met again.
    set_default(signo);
    raise(signo);
  }
  errno = saved;
}

}  // namespace

// Invariant: a signal the process started with ignored stays ignored. No
// call is restarted after a handler (no SA_RESTART): a blocked open or write
// returns EINTR, which stop_excuses tells from a write error.
void stop_install() {
  for (const Caught& c : kCaught) {
    struct sigaction old{};
    if (sigaction(c.signo, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(c.signo, &sa, nullptr);
  }
}

const char* stop_name(StopCause cause) {
  const Caught* c = caught_of(cause);
  return c ? c->name : "none";
}

int stop_status(StopCause cause) {
  const Caught* c = caught_of(cause);
  return c ? 128 + c->signo : 0;
}

int stop_exit(int status) {
  const Caught* c = caught_of(stop_cause());
  if (!c) return status;
  set_default(c->signo);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, c->signo);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(c->signo);
  return status;  // not reached: the default action of each of them ends the process
}
