// qvfrp as a child process, driven as a user would: its arguments and
// environment, its output in files (or on a terminal), signals, keys, and
// its exit code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

#ifndef QV_QVFRP
#define QV_QVFRP ""
#endif

namespace qvtest {

// qvfrp as a child process, its output in files (or on a terminal).
class QvfrpProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Output into files of dir; with a terminal, both go to its pty instead.
  // env holds "NAME=VALUE" texts set for the child.
  QvfrpProcess(const std::vector<std::string> &args, const qvtest::TempDir &dir, bool terminal = false,
               const std::vector<std::string> &env = {})
      : out_(dir.file("out.txt")), err_(dir.file("err.txt")) {
    std::vector<std::string> all = {QV_QVFRP};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is made before the fork: the child only execs.
    std::vector<std::string> vars = env;
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e) {
      bool replaced = false;
      for (const std::string &v : vars) replaced |= strncmp(*e, v.c_str(), v.find('=') + 1) == 0;
      if (!replaced) envp.push_back(*e);
    }
    for (std::string &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (terminal) {
      winsize ws{40, 160, 0, 0};
      pid_ = forkpty(&pty_, nullptr, nullptr, &ws);
      if (pid_ == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
      }
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~QvfrpProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pty_ >= 0) close(pty_);
  }

  // The exit code once it ended within timeout; -1 when it was still
  // running (then it is killed) or ended by a signal.
  int wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (pid_ > 0) {
      drain_pty();
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        drain_pty();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "qvfrp still running after " << timeout.count() << " ms";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void signal(int sig) { kill(pid_, sig); }
  void type(const std::string &keys) { (void)!write(pty_, keys.data(), keys.size()); }

  std::string out() {
    drain_pty();
    return pty_ >= 0 ? screen_ : qvtest::read_file(out_);
  }
  std::string err() const { return qvtest::read_file(err_); }

  bool wait_output(const std::string &text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (out().find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  void drain_pty() {
    if (pty_ < 0) return;
    char buf[4096];
    for (;;) {
      pollfd p{pty_, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return;
      ssize_t n = read(pty_, buf, sizeof buf);
      if (n <= 0) return;
      screen_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string out_, err_;
  pid_t pid_ = -1;
  int pty_ = -1;
  std::string screen_;
};

}  // namespace qvtest
