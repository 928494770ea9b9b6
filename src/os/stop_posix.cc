// Signals on POSIX systems (stop.h).
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "os/stop.h"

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

// The watched pipes (stop.h): descriptor and its flags before the watch,
// -1 for a free entry. Written before the handlers can need them and read
// by the handler: lock-free atomics.
struct Watched {
  std::atomic<int> fd{-1};
  std::atomic<int> flags{0};
};
Watched g_pipes[STOP_PIPES];

// Set by stop_exit before its last look at the flag: a signal that comes
// after it, while the process still runs its exit, ends the process at
// once by its default action, since nothing would look at the flag again.
std::atomic<bool> g_exiting{false};

// Async-signal-safe: fcntl only.
void unblock_pipes() {
  for (Watched& w : g_pipes) {
    const int fd = w.fd.load(std::memory_order_relaxed);
    if (fd >= 0) ::fcntl(fd, F_SETFL, w.flags.load(std::memory_order_relaxed) | O_NONBLOCK);
  }
}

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
  const bool first = stop_request(stop_signals(), cause);
  if (first) unblock_pipes();
  if (g_exiting.load(std::memory_order_seq_cst) || (!first && signo != SIGPIPE)) {
    // The second, or one after the last look at the flag: the default
    // action, delivered when this handler returns (the signal is blocked
    // while it runs). A second SIGPIPE is only the closed pipe met again.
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
  g_exiting.store(true, std::memory_order_seq_cst);
  const Caught* c = caught_of(static_cast<StopCause>(stop_signals()->cause.load(std::memory_order_seq_cst)));
  if (!c) return status;
  set_default(c->signo);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, c->signo);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(c->signo);
  return status;  // not reached: the default action of each of them ends the process
}

void stop_watch_pipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return;
  for (Watched& w : g_pipes) {
    if (w.fd.load(std::memory_order_relaxed) >= 0) continue;
    w.flags.store(flags & ~O_NONBLOCK, std::memory_order_relaxed);
    w.fd.store(fd, std::memory_order_seq_cst);
    // A stop that came before the watch began: the same as from the handler.
    if (stop_requested(stop_signals())) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return;
  }
}

void stop_unwatch_pipe(int fd) {
  for (Watched& w : g_pipes) {
    int expected = fd;
    if (fd >= 0 && w.fd.compare_exchange_strong(expected, -1)) ::fcntl(fd, F_SETFL, w.flags.load());
  }
}

void stop_release_pipes() {
  for (Watched& w : g_pipes) {
    const int fd = w.fd.exchange(-1);
    if (fd >= 0) ::fcntl(fd, F_SETFL, w.flags.load(std::memory_order_relaxed));
  }
}
