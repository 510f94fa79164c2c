#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

namespace tolvane::platform {

namespace {
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void PrepareSignals() {
  signal(SIGPIPE, SIG_IGN);
  // Blocked in every thread (they inherit the mask) so that only the
  // watcher's sigwait receives them.
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace tolvane::platform
