#include "os/stop.h"

#include <cerrno>

namespace {

// The handlers' flag (stop.h): a signal handler reaches nothing else.
StopFlag g_signals;

}  // namespace

StopFlag* stop_signals() {
  return &g_signals;
}

bool stop_request(StopFlag* flag, StopCause cause) {
  int none = STOP_NONE;
  // Sequentially consistent: stop_exit's last look (stop_posix.cc,
  // stop_win.cc) must see a request, or the requester must see that the
  // look has been taken.
  return flag->cause.compare_exchange_strong(none, cause, std::memory_order_seq_cst);
}

bool stop_excuses(const StopFlag* flag, int error) {
  const StopCause cause = stop_cause(flag);
  return cause != STOP_NONE &&
         (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || (error == EPIPE && cause == STOP_PIPE));
}

void stop_reset(StopFlag* flag) {
  flag->cause.store(STOP_NONE, std::memory_order_relaxed);
}
