#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

extern char** environ;

namespace tolvane::platform {

namespace {

// argv for exec: pointers into the strings, ended by a null pointer.
std::vector<char*> makeArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Error startError(const std::string& program, int err) {
  if (err == ENOENT) return Errorf("run {}: program not found", program);
  return Errorf("run {}: {}", program, std::strerror(err));
}

// Collects the exit status of pid, retrying after signals.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

Result<ProcessResult> RunHidden(const std::string& program, const std::vector<std::string>& args,
                                const RunOptions& opts) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failf("run {}: pipe: {}", program, std::strerror(errno));
  fdCloser rd{fds[0]}, wr{fds[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 2);

  // Its own process group, so that a timeout ends what it started too; a
  // clean signal mask and default handlers whatever this process has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  auto argv = makeArgv(program, args);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return Fail(startError(program, err));
  close(wr.fd);
  wr.fd = -1;

  using clock = std::chrono::steady_clock;
  const auto deadline = opts.Timeout ? clock::now() + *opts.Timeout : clock::time_point::max();
  ProcessResult res;
  char buf[8192];
  auto take = [&](ssize_t n) {
    size_t room = opts.MaxOutput > res.Output.size() ? opts.MaxOutput - res.Output.size() : 0;
    res.Output.append(buf, std::min(room, static_cast<size_t>(n)));
  };
  // Reads while watching the program itself: one that exits while
  // something it started still holds the pipe is finished all the same.
  bool open = true;
  int status = 0;
  bool lost = false;  // reaped elsewhere (SIGCHLD ignored): exit code unknown
  for (;;) {
    long long waitMs = 50;
    if (opts.Timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        kill(-pid, SIGKILL);
        waitExit(pid);
        return Failf("run {}: timed out after {} ms", program, opts.Timeout->count());
      }
      waitMs = std::min<long long>(left, waitMs);
    }
    if (open) {
      pollfd p{rd.fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(waitMs));
      if (r > 0) {
        ssize_t n = read(rd.fd, buf, sizeof buf);
        if (n > 0) {
          take(n);
        } else if (n == 0 || errno != EINTR) {
          open = false;
        }
      }
    } else {
      usleep(static_cast<useconds_t>(std::min<long long>(waitMs, 20)) * 1000);
    }
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      lost = true;
      break;
    }
  }
  if (open) {
    // What it wrote before exiting is in the pipe already.
    fcntl(rd.fd, F_SETFL, fcntl(rd.fd, F_GETFL) | O_NONBLOCK);
    ssize_t n;
    while ((n = read(rd.fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) take(n);
  }
  if (lost) {
    res.ExitCode = -1;
  } else if (WIFEXITED(status)) {
    res.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.ExitCode = 128 + WTERMSIG(status);
  }
  return res;
}

Result<void> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is made before fork: only exec and plain
  // system calls happen in them.
  auto argv = makeArgv(program, args);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Failf("start {}: /dev/null: {}", program, std::strerror(errno));
  fdCloser nullFd{devnull};
  // Reports the exec failure of the grandchild; closed by a successful exec.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failf("start {}: pipe: {}", program, std::strerror(errno));
  fdCloser rd{fds[0]}, wr{fds[1]};

  pid_t mid = fork();
  if (mid < 0) return Failf("start {}: fork: {}", program, std::strerror(errno));
  if (mid == 0) {
    // A session of its own and then a second fork: the program is nobody's
    // child here, so it is neither left a zombie nor ended with this group.
    setsid();
    pid_t pid = fork();
    if (pid < 0) {
      int e = errno;
      ssize_t ignored = write(wr.fd, &e, sizeof e);
      (void)ignored;
      _exit(1);
    }
    if (pid != 0) _exit(0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(program.c_str(), argv.data());
    int e = errno;
    ssize_t ignored = write(wr.fd, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close(wr.fd);
  wr.fd = -1;
  waitExit(mid);
  int childErr = 0;
  ssize_t n;
  while ((n = read(rd.fd, &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof childErr)) return Fail(startError(program, childErr));
  return Ok();
}

}  // namespace tolvane::platform
