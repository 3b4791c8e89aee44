// Process execution: capture with and without a time-out, feeding standard
// input, time-outs (killed and reaped), large and binary output, the SIGPIPE
// rule, close-on-exec pipes, the streaming handle, pipe wrappers, foreground
// commands, argument vectors and the path character check.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qvutil.h"
#include "support/test_support.h"

namespace {

using qvtest::read_file;
using qvtest::StderrCapture;
using qvtest::TempDir;
using qvtest::write_file;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs real shell commands and programs through the process functions and checks output, exit
// code, log lines and what is left behind. Most capture tests go through exec(), which gathers one
// call into an Outcome and frees the buffer. The descriptor helpers compare /proc/self/fd before
// and during a call to find the pipes it opened. Many tests repeat a command with time-out 0 and
// with kTimed, since the two modes treat standard error differently. Tests that look for leftover
// children do so only once their own calls have ended.
struct Outcome {
  int rc = 0;
  std::string out;
  // A value that none of the tests expects, so a code that was never stored fails the comparison.
  int code = -99;
};

// Runs through qv_exec_with_stdin (which is qv_exec for an empty input) and
// checks the zero byte after the captured bytes.
Outcome exec(const std::string &cmd, int timeout_ms, const std::string &input = "") {
  Outcome r;
  char *buf = nullptr;
  size_t len = 0;
  r.rc = qv_exec_with_stdin(cmd.c_str(), input.c_str(), &buf, &len, &r.code, timeout_ms);
  if (r.rc == 0) {
    EXPECT_NE(buf, nullptr);
    if (buf) {
      EXPECT_EQ(buf[len], '\0') << cmd;
      r.out.assign(buf, len);
    }
  } else {
    EXPECT_EQ(buf, nullptr) << "nothing is stored after a failure";
  }
  // The caller owns the captured buffer. After a failure the pointer is still null, which free()
  // accepts.
  free(buf);
  return r;
}

// No child of this process is left unreaped.
void expect_no_children() {
  errno = 0;
  // With WNOHANG a child that still runs gives 0 and a dead, unreaped one gives its pid, so -1
  // with ECHILD proves that neither exists. Call this only when no other thread is running a
  // command, because waiting for -1 could take that thread's child.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Descriptors open in this process now, seen through /proc only (so that
// inspecting another thread's descriptors does not touch them).
std::set<int> open_fds() {
  std::set<int> fds;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return fds;
  // The directory stream has a descriptor of its own, which is closed before the set is used, so
  // it is left out.
  int own = dirfd(d);
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.' && atoi(e->d_name) != own) fds.insert(atoi(e->d_name));
  closedir(d);
  return fds;
}

// Compares numbers only: a descriptor closed since and opened again under the same number does not
// count as new.
std::set<int> new_fds(const std::set<int> &before) {
  std::set<int> added;
  for (int fd : open_fds())
    if (!before.count(fd)) added.insert(fd);
  return added;
}

// What the descriptor refers to, e.g. "pipe:[1234]".
std::string fd_target(int fd) {
  char buf[256];
  // readlink() adds no zero byte, so the text is built from the returned length.
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Whether the descriptor is close-on-exec, from its "flags:" line (octal).
bool fd_cloexec(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      unsigned long flags = 0;
      // Read as decimal, a value such as 02000001 would yield other bits and the O_CLOEXEC test
      // would mean nothing.
      info >> std::oct >> flags;
      return (flags & O_CLOEXEC) != 0;
    }
  }
  return false;
}

constexpr int kTimed = 5000;  // a time-out that a healthy command never reaches

// A command ended by a signal reports -1, and one that the shell cannot find reports the shell's
// 127. The output of the missing command is not compared, because the shell's message is captured
// only when a time-out is set. The expected bytes with embedded zeros need their explicit length
// of 4, or the string would stop after "a".
TEST(ExecCapture, ResultsInBothModes) {
  struct Case {
    const char *cmd;
    std::optional<std::string> out;  // unset: not compared
    int code;
  } cases[] = {
      {"true", std::string(), 0},
      {"printf hello", std::string("hello"), 0},
      {"printf 'a\\000b\\000'", std::string("a\0b\0", 4), 0},
      {"exit 3", std::string(), 3},
      {"kill -9 $$", std::string(), -1},
      {"qv-no-such-command-xyz", std::nullopt, 127},
  };
  for (int timeout : {0, kTimed}) {
    for (const Case &c : cases) {
      Outcome r = exec(c.cmd, timeout);
      EXPECT_EQ(r.rc, 0) << c.cmd << " timeout " << timeout;
      EXPECT_EQ(r.code, c.code) << c.cmd << " timeout " << timeout;
      if (c.out) {
        EXPECT_EQ(r.out, *c.out) << c.cmd << " timeout " << timeout;
      }
    }
  }
}

// With a time-out both streams share one capture, in the order written. Without one the command
// keeps this process's standard error, so its line turns up in the StderrCapture instead.
TEST(ExecCapture, StandardErrorCapturedOnlyUnderTimeout) {
  StderrCapture cap;
  Outcome timed = exec("echo out; echo err >&2", kTimed);
  Outcome plain = exec("echo out; echo err >&2", 0);
  std::string seen = cap.stop();
  EXPECT_EQ(timed.out, "out\nerr\n");
  EXPECT_EQ(plain.out, "out\n");
  EXPECT_NE(seen.find("err\n"), std::string::npos) << "inherited standard error";
}

TEST(ExecCapture, SeveralMebibytesInEveryMode) {
  const size_t size = 6u << 20;
  std::string expected(size, 'x');
  std::string cmd = "head -c " + std::to_string(size) + " /dev/zero | tr '\\000' x";
  EXPECT_EQ(exec(cmd, 0).out, expected);
  EXPECT_EQ(exec(cmd, 60000).out, expected);
  // Input and output both far beyond a pipe's capacity: must not deadlock.
  std::string input(size, 'y');
  Outcome echoed = exec("cat", 60000, input);
  EXPECT_EQ(echoed.rc, 0);
  EXPECT_EQ(echoed.out.size(), size);
  // Compared as a bool so that a mismatch does not print mebibytes of text.
  EXPECT_TRUE(echoed.out == input);
  Outcome untimed = exec("cat", 0, input);
  EXPECT_TRUE(untimed.out == input);
}

// A host handler installed without SA_RESTART makes blocking reads fail
// with EINTR; the capture must go on and keep every byte.
TEST(ExecCapture, InterruptedReadsLoseNothing) {
  struct sigaction quiet {}, before {};
  // The handler does nothing; its delivery alone is what interrupts a blocking call.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread pinger([&] {
    while (!done) {
      // Aimed at the thread that makes the calls, since a signal sent to the whole process could
      // land on another one. With a signal every 5 ms, the sleep of 0.3 s sees up to about 60
      // interruptions.
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::vector<Outcome> runs;
  for (int timeout : {0, kTimed}) runs.push_back(exec("printf a; sleep 0.3; printf b", timeout));
  runs.push_back(exec("cat; sleep 0.3; printf b", kTimed, "a"));
  Outcome streamed;
  qv_exec_stream *stream = nullptr;
  if (qv_exec_stream_open("printf a; sleep 0.3; printf b", &stream) == 0) {
    char piece[64];
    // The loop leaves the last result in rc: 0 at the end of the output, negative on an error. The
    // shared check for rc 0 below therefore also covers the stream.
    while ((streamed.rc = qv_exec_stream_read(stream, piece, sizeof piece)) > 0)
      streamed.out.append(piece, static_cast<size_t>(streamed.rc));
    qv_exec_stream_close(&stream, &streamed.code);
  }
  runs.push_back(streamed);
  done = true;
  pinger.join();
  // A signal still pending is taken here, before the old disposition returns.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The default action of SIGUSR1 ends the process, so the order matters: the sender is joined,
  // the signal blocked, what is pending taken with a zero wait, and only then are the old handler
  // and mask restored.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  const struct timespec now {};
  while (sigtimedwait(&usr1, nullptr, &now) == SIGUSR1) {
  }
  sigaction(SIGUSR1, &before, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (const Outcome &r : runs) {
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "ab");
    EXPECT_EQ(r.code, 0);
  }
}

// Each output argument may be null on its own: the length is still stored without a buffer, and
// the code may be left out too. A null command gives -2, distinct from the -3 of a time-out.
TEST(ExecCapture, NullOutputPointerStoresLengthOnly) {
  size_t len = 0;
  int code = -5;
  ASSERT_EQ(qv_exec("printf 12345", nullptr, &len, &code, 0), 0);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(code, 0);
  len = 0;
  ASSERT_EQ(qv_exec("printf 1234", nullptr, &len, nullptr, kTimed), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(qv_exec(nullptr, nullptr, nullptr, nullptr, 0), -2);
  EXPECT_EQ(qv_exec_with_stdin(nullptr, "x", nullptr, nullptr, nullptr, 0), -2);
}

TEST(ExecCapture, DebugLineCutsTheCommand) {
  int saved = qv_log_get_level();
  qv_log_set_level(QV_LOG_DEBUG);
  StderrCapture cap;
  std::string cmd = "true " + std::string(300, 'a');
  exec(cmd, 0);
  exec("cat", 0, "abc");
  std::string seen = cap.stop();
  qv_log_set_level(static_cast<unsigned>(saved));
  // The log keeps the first 200 characters of the command: the 5 of "true " and 195 of the 300
  // letters. The second call has input, so it is logged under the other function's name with the
  // input length.
  EXPECT_NE(seen.find("qv_exec: cmd='true " + std::string(195, 'a') + "' timeout=0\n"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("qv_exec_with_stdin: cmd='cat' input_len=3\n"), std::string::npos) << seen;
}

// Commands that outlive their time-out: each writes its shell's pid first.
class ExecTimeout : public ::testing::Test {
 protected:
  // Runs `body` after recording the pid; returns the pid and the log text.
  void expect_timeout(const std::string &body, int timeout_ms, const std::string &input,
                      const std::string &warn) {
    std::string pidfile = dir_.file("pid");
    std::string cmd = "echo $$ > '" + pidfile + "'; " + body;
    // These three values are markers: after a time-out the caller's variables must be untouched.
    // The pointer is only compared, never read or freed. This is also why the helper calls the
    // function directly, as exec() starts with a null buffer.
    char *buf = reinterpret_cast<char *>(0x1);
    size_t len = 77;
    int code = 88;
    StderrCapture cap;
    auto start = steady_clock::now();
    int rc = qv_exec_with_stdin(cmd.c_str(), input.c_str(), &buf, &len, &code, timeout_ms);
    auto elapsed = steady_clock::now() - start;
    std::string seen = cap.stop();
    EXPECT_EQ(rc, -3) << body;
    EXPECT_EQ(buf, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(code, 88);
    EXPECT_GE(elapsed, milliseconds(timeout_ms)) << body;
    EXPECT_LT(elapsed, milliseconds(timeout_ms + 10000)) << body;
    EXPECT_NE(seen.find(warn + std::to_string(timeout_ms) + "ms: echo $$"), std::string::npos) << seen;
    pid_t pid = atoi(read_file(pidfile).c_str());
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the pid exists. A killed but unreaped child would still exist, so
    // ESRCH shows that it was reaped as well.
    EXPECT_EQ(kill(pid, 0), -1) << "the command is gone";
    EXPECT_EQ(errno, ESRCH);
    expect_no_children();
  }
  TempDir dir_;
};

// The exec in the command replaces the shell, so the recorded pid is that of the sleeping program
// itself.
TEST_F(ExecTimeout, SleepingCommandIsKilledAndReaped) {
  expect_timeout("exec sleep 10", 300, "", "qv_exec: timeout after ");
}

// An ignored signal stays ignored across exec, so SIGTERM cannot end this sleep and the call has
// to use SIGKILL.
TEST_F(ExecTimeout, CommandIgnoringTermIsKilled) {
  expect_timeout("trap '' TERM; exec sleep 10", 300, "", "qv_exec: timeout after ");
}

// Output is ready all the time here, so the limit must also be checked while data keeps arriving,
// not just when a wait runs out.
TEST_F(ExecTimeout, EndlessOutputIsStopped) {
  expect_timeout("exec yes", 1000, "", "qv_exec: timeout after ");
}

// The output pipe reaches its end at once while the process lives on. End of output must not be
// taken for the end of the command, or the call would wait for the full 10 seconds.
TEST_F(ExecTimeout, CommandThatClosesItsOutputStillTimesOut) {
  expect_timeout("exec >/dev/null 2>&1; exec sleep 10", 300, "", "qv_exec: timeout after ");
}

// One mebibyte is more than a pipe holds by default, so writing stalls against a command that
// never reads. The time-out must cover the feeding of input too.
TEST_F(ExecTimeout, InputThatIsNeverReadTimesOut) {
  expect_timeout("exec sleep 10", 300, std::string(1u << 20, 'i'), "qv_exec_with_stdin: timeout after ");
}

TEST(ExecStdin, FeedsInputAndCapturesBothStreams) {
  Outcome r = exec("cat", 0, "abc");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "abc");
  EXPECT_EQ(r.code, 0);
  Outcome both = exec("cat; echo e >&2; exit 6", kTimed, "x");
  EXPECT_EQ(both.out, "xe\n");
  EXPECT_EQ(both.code, 6);
  // The command stops reading after 10 bytes, and the undelivered rest of the input does not spoil
  // the captured output.
  Outcome partial = exec("head -c 10", 0, std::string(1u << 20, 'p'));
  EXPECT_EQ(partial.out, std::string(10, 'p'));
  EXPECT_EQ(exec("qv-no-such-command-xyz", 0, "x").code, 127);
}

// The command drops its captured output first and reads its input afterwards. A call that stopped
// feeding at the end of output would leave the copy short of 2 MiB.
TEST(ExecStdin, InputIsDeliveredInFullAfterOutputCloses) {
  TempDir dir;
  std::string copy = dir.file("copy");
  std::string input(2u << 20, 'q');
  for (int timeout : {0, kTimed}) {
    Outcome r = exec("exec >/dev/null 2>&1; cat > '" + copy + "'", timeout, input);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(copy) == input) << "timeout " << timeout;
  }
}

TEST(ExecStdin, CommandThatIgnoresInputRaisesNoSigpipe) {
  struct sigaction before {};
  sigaction(SIGPIPE, nullptr, &before);
  // Far more than a pipe holds, so the writer surely meets a closed read end. Unhandled, the
  // resulting SIGPIPE would by default end the whole test process.
  std::string input(8u << 20, 'z');
  for (int timeout : {0, kTimed}) {
    Outcome r = exec("exit 0", timeout, input);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.code, 0);
    Outcome echo = exec("echo early", timeout, input);
    EXPECT_EQ(echo.out, "early\n");
  }
  // The thread's mask and pending set are as before, the disposition untouched.
  sigset_t mask, pending;
  // A null new set changes nothing and only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  struct sigaction after {};
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(ExecConcurrency, ManyThreadsGetTheirOwnOutput) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 24;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRounds; i++) {
        // Each call has a unique text, such as "t3-7", so output that strays between threads shows
        // up as a mismatch. The remainder of i by 3 rotates through the plain, timed and input-fed
        // calls.
        std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i);
        Outcome r;
        switch (i % 3) {
          case 0: r = exec("printf " + tag, 0); break;
          case 1: r = exec("printf " + tag, kTimed); break;
          default: r = exec("cat", kTimed, tag); break;
        }
        if (r.rc != 0 || r.out != tag || r.code != 0) wrong++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Safe to ask only after the joins, when no call can still have a child of its own.
  expect_no_children();
}

// A command started while another call is running must not inherit that
// call's pipe ends (it would keep them open and make that call wait).
TEST(ExecConcurrency, PipesAreCloseOnExec) {
  TempDir dir;
  std::string go = dir.file("go");
  std::string input(1u << 20, 'c');  // more than the input pipe holds
  std::string cmd = "while [ ! -e '" + go + "' ]; do sleep 0.02; done; cat";
  std::set<int> before = open_fds();
  Outcome slow;
  std::thread worker([&] { slow = exec(cmd, 60000, input); });
  // Ends the waiting command and joins the worker on every way out, including a failed ASSERT;
  // destroying a thread that is still joinable would terminate the process. It is declared last so
  // that it runs before the objects the worker uses are destroyed.
  struct Release {
    std::string go;
    std::thread &worker;
    ~Release() {
      write_file(go, "");
      worker.join();
    }
  } release{go, worker};

  // While the call runs it holds the output read end and the input write end.
  std::set<int> added;
  // Waits up to 5 seconds (500 times 10 ms) for exactly two new descriptors, because the count can
  // differ while the command is still being started.
  for (int i = 0; i < 500 && added.size() != 2; i++) {
    std::this_thread::sleep_for(milliseconds(10));
    added = new_fds(before);
  }
  ASSERT_EQ(added.size(), 2u);
  std::vector<std::string> pipe_names;
  for (int fd : added) {
    EXPECT_TRUE(fd_cloexec(fd)) << fd;
    pipe_names.push_back(fd_target(fd));
    EXPECT_EQ(pipe_names.back().rfind("pipe:[", 0), 0u) << pipe_names.back();
  }
  for (int timeout : {0, kTimed}) {
    // The shell replaces $$ with its own pid, so this lists the descriptors the new command
    // inherited. Pipes are recognised by the name of their target, which stays the same whatever
    // number a descriptor has.
    Outcome listing = exec("ls -l /proc/$$/fd", timeout);
    ASSERT_EQ(listing.rc, 0);
    for (const std::string &name : pipe_names)
      EXPECT_EQ(listing.out.find(name), std::string::npos) << listing.out;
  }
}

TEST(ExecConcurrency, StreamReadEndIsCloseOnExec) {
  std::set<int> before = open_fds();
  qv_exec_stream *stream = nullptr;
  ASSERT_EQ(qv_exec_stream_open("echo x", &stream), 0);
  // Only the read end may remain in this process once the stream is open.
  std::set<int> added = new_fds(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(fd_cloexec(*added.begin()));
  qv_exec_stream_close(&stream, nullptr);
}

TEST(ExecStream, ReadsPiecesThenEnd) {
  qv_exec_stream *s = nullptr;
  ASSERT_EQ(qv_exec_stream_open("printf 'hello world'; exit 4", &s), 0);
  ASSERT_NE(s, nullptr);
  std::string got;
  char buf[4];
  int n;
  std::vector<int> sizes;
  while ((n = qv_exec_stream_read(s, buf, sizeof buf)) > 0) {
    sizes.push_back(n);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, "hello world");
  // The 11 bytes come through a 4-byte buffer as 4, 4 and 3.
  EXPECT_EQ(sizes, (std::vector<int>{4, 4, 3}));
  // A zero size or a null buffer gives -1, so it cannot be mistaken for the 0 that marks the end
  // of the output.
  EXPECT_EQ(qv_exec_stream_read(s, buf, 0), -1);
  EXPECT_EQ(qv_exec_stream_read(s, nullptr, 4), -1);
  int code = 0;
  // Closing waits for the command, hands over its exit code and sets the handle to null, which
  // makes the second close further down harmless.
  qv_exec_stream_close(&s, &code);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(code, 4);
  expect_no_children();

  EXPECT_EQ(qv_exec_stream_open(nullptr, &s), -2);
  EXPECT_EQ(qv_exec_stream_open("true", nullptr), -2);
  EXPECT_EQ(qv_exec_stream_read(nullptr, buf, sizeof buf), -1);
  qv_exec_stream_close(nullptr, &code);
  qv_exec_stream_close(&s, &code);
  EXPECT_EQ(code, 4) << "a null handle stores nothing";
}

std::string read_all(FILE *f) {
  std::string text;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

TEST(ExecPopen, WrappersAndNullArguments) {
  EXPECT_EQ(qv_popen_no_window(nullptr), nullptr);
  EXPECT_EQ(qv_popen_no_window_with_stdin(nullptr, "/dev/null"), nullptr);
  EXPECT_EQ(qv_pclose_no_window(nullptr), -1);
  FILE *f = qv_popen_no_window("printf hi; exit 2");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qv_popen_get_process_handle(f), nullptr);
  EXPECT_EQ(read_all(f), "hi");
  // This returns the raw wait status, not the plain exit code that the exec functions store, hence
  // the W macros.
  int status = qv_pclose_no_window(f);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(ExecPopen, InputFileIsOneLiteralWord) {
  TempDir dir;
  // Quotes, blanks and shell characters in the name must not be interpreted.
  std::string path = dir.file("it's a $HOME `touch x` ; file");
  write_file(path, "data\n");
  // The "-" makes cat print the redirected file first; the missing second file then provokes an
  // error message, which shows that standard error is in the stream.
  FILE *f = qv_popen_no_window_with_stdin("cat - /qv-no-such-file", path.c_str());
  ASSERT_NE(f, nullptr);
  std::string text = read_all(f);
  qv_pclose_no_window(f);
  EXPECT_EQ(text.rfind("data\n", 0), 0u) << text;
  EXPECT_NE(text.find("No such file"), std::string::npos) << "standard error joins the stream";
  EXPECT_FALSE(std::ifstream(dir.file("x")).good());
}

TEST(ExecPopen, TooLongLineRunsNothing) {
  TempDir dir;
  std::string input = dir.file("in");
  write_file(input, "");
  std::string marker = dir.file("ran");
  std::string head = "touch '" + marker + "'";
  // The line is head, padding, " < '" input "' 2>&1": 8191 bytes fit.
  size_t fixed = head.size() + 4 + input.size() + 1 + 5;
  std::string fits = head + std::string(8191 - fixed, ' ');
  FILE *f = qv_popen_no_window_with_stdin(fits.c_str(), input.c_str());
  ASSERT_NE(f, nullptr);
  // Closing waits for the command to finish, so the marker file must exist by the next line.
  qv_pclose_no_window(f);
  EXPECT_TRUE(std::ifstream(marker).good());
  unlink(marker.c_str());

  std::string too_long = fits + " ";
  EXPECT_EQ(qv_popen_no_window_with_stdin(too_long.c_str(), input.c_str()), nullptr);
  EXPECT_FALSE(std::ifstream(marker).good()) << "a shortened command must never run";
}

TEST(ExecForeground, SystemFamilyExitCodes) {
  struct Case {
    const char *cmd;
    int code;
  } cases[] = {{"true", 0}, {"exit 3", 3}, {"kill -9 $$", -1}, {"qv-no-such-command-xyz 2>/dev/null", 127}};
  for (auto fn : {qv_system_safe, qv_system_no_window, qv_system_interactive}) {
    for (const Case &c : cases) EXPECT_EQ(fn(c.cmd), c.code) << c.cmd;
    EXPECT_EQ(fn(nullptr), -1);
  }
  expect_no_children();
}

// No shell is involved unless argv names one, yet a missing program still reports 127 as a shell
// would. An empty or null vector gives -1, the same value as death by signal.
TEST(ExecForeground, SpawnArgvExitCodes) {
  char sh[] = "sh", dash_c[] = "-c", exit5[] = "exit 5", killself[] = "kill -9 $$";
  char missing[] = "qv-no-such-program-xyz";
  char *exits[] = {sh, dash_c, exit5, nullptr};
  char *killed[] = {sh, dash_c, killself, nullptr};
  char *absent[] = {missing, nullptr};
  char *empty[] = {nullptr};
  for (auto fn : {qv_spawn_argv, qv_spawn_argv_quiet, qv_spawn_argv_no_window}) {
    EXPECT_EQ(fn(exits), 5);
    EXPECT_EQ(fn(killed), -1);
    EXPECT_EQ(fn(absent), 127);
    EXPECT_EQ(fn(empty), -1);
    EXPECT_EQ(fn(nullptr), -1);
  }
  expect_no_children();
}

TEST(ExecForeground, QuietSpawnSilencesBothStreams) {
  TempDir dir;
  char sh[] = "sh", dash_c[] = "-c", talk[] = "echo out; echo err >&2";
  char *argv[] = {sh, dash_c, talk, nullptr};
  // Standard output goes to a file for the duration, standard error is captured.
  std::string out_path = dir.file("stdout");
  auto run_redirected = [&](int (*fn)(char *const[])) {
    // Text still buffered by the test would otherwise be written to the file once descriptor 1 is
    // switched.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // dup2() clears close-on-exec on the copy, so the spawned program inherits descriptor 1
    // although fd itself was opened with O_CLOEXEC.
    dup2(fd, 1);
    close(fd);
    StderrCapture cap;
    int rc = fn(argv);
    std::string err = cap.stop();
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(rc, 0);
    return read_file(out_path) + "|" + err;
  };
  EXPECT_EQ(run_redirected(qv_spawn_argv), "out\n|err\n");
  EXPECT_EQ(run_redirected(qv_spawn_argv_quiet), "|");
  EXPECT_EQ(run_redirected(qv_spawn_argv_no_window), "|");
}

// The check works on characters alone and needs no existing path. Blanks, backslashes and colons
// pass; quotes, shell characters, control characters and bytes outside ASCII do not, nor does an
// empty or null path.
TEST(ExecPathCheck, AllowedCharacters) {
  struct Case {
    const char *text;
    int safe;
  } cases[] = {
      {"/usr/local/bin/tool-1.2_x", 1},
      {"C:\\Program Files\\app", 1},
      {"dir with blanks/file.png", 1},
      {"", 0},
      {"a'b", 0},
      {"a\"b", 0},
      {"$HOME", 0},
      {"a;b", 0},
      {"a&b", 0},
      {"a|b", 0},
      {"*.png", 0},
      {"~/x", 0},
      {"caf\xc3\xa9", 0},
      {"tab\there", 0},
      {"new\nline", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(qv_exec_path_is_safe(c.text), c.safe) << c.text;
  EXPECT_EQ(qv_exec_path_is_safe(nullptr), 0);
}

}  // namespace
