#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane::platform {

namespace {

// A handler writes the signal's number into a pipe that the waiter reads.
// Blocking the signals instead is not enough: libraries loaded with the
// program (the browser engine) start threads before main, with every signal
// open, and the default action would end the process there.
int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void PrepareSignals() {
  signal(SIGPIPE, SIG_IGN);
  if (g_pipe[0] >= 0) return;
  if (pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool WaitForStopSignal() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = read(g_pipe[0], &b, 1);
    if (n == 1) return b != 0;
    if (n < 0 && errno == EINTR) continue;
    // No pipe (PrepareSignals failed or was not called): nothing will come.
    pause();
  }
}

void WakeStopSignalWaiter() {
  unsigned char b = 0;
  [[maybe_unused]] ssize_t n = write(g_pipe[1], &b, 1);
}

}  // namespace tolvane::platform
