// Child processes: start-up with redirected standard streams, reaping and
// the per-thread SIGPIPE guard, and the exported functions that run a shell
// command line or an argument vector in the foreground.
#include "util/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>

#include <cstring>

#include "qvutil.h"

namespace qvutil {

namespace {

// Forks children, connects their standard streams and reaps them. Shell commands and argument
// vectors both go through start_child, whose child side either becomes the new program or exits
// with 127. The parent then blocks in wait_child, and exit_code_of turns the wait status into the
// result. The exported functions return -1 for a failed fork or wait and also for a child ended by
// a signal. SigpipeGuard works apart from this, on the calling thread's signal mask.
constexpr int kExecFailed = 127;
constexpr int kFirstSpareFd = 3;
constexpr const char *kShellPath = "/bin/sh";
constexpr const char *kDevNullPath = "/dev/null";

// Runs in the forked child: only async-signal-safe calls. Every source
// descriptor is first copied above the standard ones (close-on-exec), so a
// source that happens to be 0, 1 or 2 is not overwritten before use; dup2
// then clears close-on-exec on the targets only.
[[noreturn]] void child_exec(const char *file, const char *const argv[], bool search_path,
                             const ChildIo &io) {
  int src[3] = {io.in, io.out, io.err};
  bool want_null = false;
  for (int s : src) want_null = want_null || s == kDevNull;
  int devnull = want_null ? open(kDevNullPath, O_RDWR | O_CLOEXEC) : -1;
  for (int &s : src) {
    if (s == kDevNull) s = devnull;  // -1 (inherit) when /dev/null failed
    if (s >= 0) {
      // With in = 1 and out = 0, a direct dup2(1, 0) would destroy the source of out; copies at 3
      // or above survive both dup2 calls.
      s = fcntl(s, F_DUPFD_CLOEXEC, kFirstSpareFd);
      if (s < 0) _exit(kExecFailed);
    }
  }
  for (int target = 0; target < 3; target++) {
    if (src[target] >= 0 && dup2(src[target], target) < 0) _exit(kExecFailed);
  }
  char *const *args = const_cast<char *const *>(argv);
  if (search_path)
    execvp(file, args);
  else
    execv(file, args);
  // Reached only when exec failed. _exit skips the exit handlers and stdio buffers inherited from
  // the parent, which would otherwise run or be flushed twice.
  _exit(kExecFailed);
}

}  // namespace

bool Pipe::open() {
  int fds[2];
  // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec could
  // inherit the ends.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read.reset(fds[0]);
  write.reset(fds[1]);
  return true;
}

pid_t start_child(const char *file, const char *const argv[], bool search_path,
                  const ChildIo &io) {
  pid_t pid = fork();
  if (pid == 0) child_exec(file, argv, search_path, io);
  return pid;
}

pid_t start_shell(const char *command, const ChildIo &io) {
  const char *const argv[] = {"sh", "-c", command, nullptr};
  return start_child(kShellPath, argv, false, io);
}

bool wait_child(pid_t pid, int *status) {
  for (;;) {
    if (waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  // Without this wait the killed child would stay a zombie. Afterwards the pid may be reused, so
  // it must not be signalled again.
  wait_child(pid, &status);
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int run_and_wait(const char *file, const char *const argv[], bool search_path,
                 const ChildIo &io) {
  pid_t pid = start_child(file, argv, search_path, io);
  if (pid < 0) return -1;
  int status;
  // This is the raw wait status, not the exit code: on Linux, exit(1) gives 256 here.
  return wait_child(pid, &status) ? status : -1;
}

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // Taken before blocking, so the destructor can tell an earlier SIGPIPE from one raised under the
  // guard.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask_) == 0;
}

SigpipeGuard::~SigpipeGuard() {
  if (!blocked_) return;
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (!was_pending_) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      // The zero timeout makes sigtimedwait return at once if the signal is already gone.
      const struct timespec now {};
      while (sigtimedwait(&pipe_set, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
  }
  // Restored last: unblocking while a SIGPIPE raised under the guard was still pending would
  // deliver it, and its default action ends the process.
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace qvutil

namespace {

constexpr const char *kMsgSystemForkFailed = "qv_system_safe: fork() failed: %s";
constexpr const char *kMsgSystemWaitFailed = "qv_system_safe: waitpid() failed: %s";

int spawn_vector(char *const argv[], const qvutil::ChildIo &io) {
  if (!argv || !argv[0]) return -1;
  int status = qvutil::run_and_wait(argv[0], argv, true, io);
  return status == -1 ? -1 : qvutil::exit_code_of(status);
}

qvutil::ChildIo quiet_io() {
  qvutil::ChildIo io;
  // Only output and errors are discarded; standard input keeps the ChildIo default.
  io.out = io.err = qvutil::kDevNull;
  return io;
}

}  // namespace

extern "C" {

QV_API int qv_system_safe(const char *cmd) {
  if (!cmd) return -1;
  pid_t pid = qvutil::start_shell(cmd, qvutil::ChildIo{});
  if (pid < 0) {
    qv_log_ex(QV_LOG_ERROR, __FILE__, __LINE__, kMsgSystemForkFailed, strerror(errno));
    return -1;
  }
  int status;
  if (!qvutil::wait_child(pid, &status)) {
    qv_log_ex(QV_LOG_ERROR, __FILE__, __LINE__, kMsgSystemWaitFailed, strerror(errno));
    return -1;
  }
  return qvutil::exit_code_of(status);
}

QV_API int qv_system_no_window(const char *cmd) { return qv_system_safe(cmd); }

QV_API int qv_system_interactive(const char *cmd) { return qv_system_safe(cmd); }

QV_API int qv_spawn_argv(char *const argv[]) { return spawn_vector(argv, qvutil::ChildIo{}); }

QV_API int qv_spawn_argv_quiet(char *const argv[]) { return spawn_vector(argv, quiet_io()); }

QV_API int qv_spawn_argv_no_window(char *const argv[]) { return qv_spawn_argv_quiet(argv); }

}  // extern "C"
