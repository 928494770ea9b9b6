#include "os/stop.h"

#include <atomic>
#include <cerrno>

namespace {

// Set by a signal handler, so lock-free (a lock could be held by the code
// the signal interrupted).
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_cause{STOP_NONE};

}  // namespace

bool stop_requested() {
  return g_cause.load(std::memory_order_relaxed) != STOP_NONE;
}

StopCause stop_cause() {
  return static_cast<StopCause>(g_cause.load(std::memory_order_relaxed));
}

bool stop_request(StopCause cause) {
  int none = STOP_NONE;
  return g_cause.compare_exchange_strong(none, cause, std::memory_order_relaxed);
}

bool stop_excuses(int error) {
  const StopCause cause = stop_cause();
  return cause != STOP_NONE &&
         (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || (error == EPIPE && cause == STOP_PIPE));
}

void stop_reset() {
  g_cause.store(STOP_NONE, std::memory_order_relaxed);
}
