// Internal helpers for starting outside programs: descriptor ownership,
// child start-up with redirected standard streams, reaping, the SIGPIPE
// guard for writes into a command, and fixed-size shell command lines.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

#include "util/unique_fd.h"

namespace qvutil {

// Both ends of a close-on-exec pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  // Creates the pipe; false (errno set) on failure.
  bool open();
};

// What a child's standard stream becomes: a descriptor of the parent, or
// one of these markers.
constexpr int kInherit = -1;
constexpr int kDevNull = -2;

struct ChildIo {
  int in = kInherit;
  int out = kInherit;
  int err = kInherit;
};

// Forks a child that sets up its standard streams as `io` says and runs
// `file` with `argv` (searched through PATH when `search_path`); a failed
// exec ends it with 127. Only async-signal-safe calls run in the child.
// Returns the child's pid, or -1 with errno set when fork fails.
pid_t start_child(const char *file, const char *const argv[], bool search_path,
                  const ChildIo &io);

// Starts `/bin/sh -c command` as above.
pid_t start_shell(const char *command, const ChildIo &io);

// Waits for the child, retrying after signals; true with the raw status.
bool wait_child(pid_t pid, int *status);

// Sends SIGKILL and reaps the child.
void kill_and_reap(pid_t pid);

// The exit code of a wait status: the exit status, or -1 when the child
// did not exit normally (a signal ended it).
int exit_code_of(int status);

// Starts a child as start_child does and waits for it. Returns the raw
// wait status, or -1 when it could not be started or waited for.
int run_and_wait(const char *file, const char *const argv[], bool search_path,
                 const ChildIo &io);

// Blocks SIGPIPE in the calling thread for its lifetime, so a write into a
// pipe whose reader is gone fails with EPIPE instead of ending the host.
// A SIGPIPE raised meanwhile is consumed before the mask is restored; the
// process-wide disposition is never touched.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard &) = delete;
  SigpipeGuard &operator=(const SigpipeGuard &) = delete;

 private:
  sigset_t old_mask_{};
  bool was_pending_ = false;
  bool blocked_ = false;
};

// A shell command line in a fixed buffer of N bytes. Appending past the
// capacity marks it overflowed: such a line must never be run.
template <size_t N>
class CommandLine {
 public:
  CommandLine &add(std::string_view text) {
    for (char c : text) put(c);
    return *this;
  }
  // Appends `text` as one literal shell word: in single quotes, each single
  // quote inside written as '\''.
  CommandLine &add_quoted(std::string_view text) {
    put('\'');
    for (char c : text) {
      if (c == '\'')
        add("'\\''");
      else
        put(c);
    }
    put('\'');
    return *this;
  }
  bool ok() const { return !overflow_; }
  const char *c_str() const { return buf_; }

 private:
  void put(char c) {
    if (len_ + 1 >= N) {
      overflow_ = true;
      return;
    }
    buf_[len_++] = c;
    buf_[len_] = '\0';
  }
  char buf_[N] = {};
  size_t len_ = 0;
  bool overflow_ = false;
};

}  // namespace qvutil
