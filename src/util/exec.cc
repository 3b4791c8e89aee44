// Shell commands whose output is captured into memory (qv_exec,
// qv_exec_with_stdin), optionally under a time-out, and the character check
// for paths that callers place in a command line.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "qvutil.h"
#include "util/spawn.h"

namespace {

using qvutil::ChildIo;
using qvutil::Pipe;
using qvutil::UniqueFd;

constexpr int kOk = 0;
constexpr int kNoMemory = -1;
constexpr int kStartFailed = -2;
constexpr int kTimedOut = -3;

constexpr size_t kInitialCapacity = 8192;
constexpr size_t kChunkSize = 4096;
constexpr int kPollSliceMs = 100;
constexpr int kTermGraceMs = 50;
constexpr int kReapPollMaxMs = 10;

constexpr const char *kMsgExecStart = "qv_exec: cmd='%.200s' timeout=%d";
constexpr const char *kMsgPopenFailed = "qv_exec: qv_popen_no_window() failed: %s";
constexpr const char *kMsgPipeFailed = "qv_exec: pipe() failed: %s";
constexpr const char *kMsgForkFailed = "qv_exec: fork() failed: %s";
constexpr const char *kMsgExecTimeout = "qv_exec: timeout after %dms: %.100s";
constexpr const char *kMsgStdinStart = "qv_exec_with_stdin: cmd='%.200s' input_len=%zu";
constexpr const char *kMsgStdinTimeout = "qv_exec_with_stdin: timeout after %dms: %.100s";

// The capture buffer: one heap block that starts at 8192 bytes, doubles
// when the next chunk and the terminating zero would not fit, and always
// ends with a zero byte after the captured bytes.
class CaptureBuffer {
 public:
  CaptureBuffer() = default;
  ~CaptureBuffer() { free(data_); }
  CaptureBuffer(const CaptureBuffer &) = delete;
  CaptureBuffer &operator=(const CaptureBuffer &) = delete;

  bool allocate() {
    data_ = static_cast<char *>(malloc(kInitialCapacity));
    if (!data_) return false;
    capacity_ = kInitialCapacity;
    data_[0] = '\0';
    return true;
  }

  // False when growing failed; the buffer then keeps what it had.
  bool append(const char *bytes, size_t n) {
    size_t need = size_ + n + 1;
    if (need > capacity_) {
      size_t cap = capacity_;
      while (cap < need) cap *= 2;
      char *grown = static_cast<char *>(realloc(data_, cap));
      if (!grown) return false;
      data_ = grown;
      capacity_ = cap;
    }
    memcpy(data_ + size_, bytes, n);
    size_ += n;
    data_[size_] = '\0';
    return true;
  }

  size_t size() const { return size_; }
  char *release() {
    char *d = data_;
    data_ = nullptr;
    return d;
  }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A time limit on the monotonic clock; inactive for 0 or less.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(int ms)
      : active_(ms > 0), end_(Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0)) {}

  bool active() const { return active_; }
  bool expired() const { return active_ && Clock::now() >= end_; }
  // Milliseconds to wait: the remaining time (rounded up) capped at `cap`.
  int slice(int cap) const {
    if (!active_) return cap;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left < cap ? static_cast<int>(left) : cap;
  }

 private:
  bool active_;
  Clock::time_point end_;
};

// Hands the result to the caller as the public contract says.
void store_outputs(CaptureBuffer &buf, int code, char **out, size_t *out_len, int *exit_code) {
  if (out_len) *out_len = buf.size();
  if (out) *out = buf.release();
  if (exit_code) *exit_code = code;
}

// qv_exec without a time-out: a read stream from qv_popen_no_window; the
// command's standard error is not captured. Growing failure abandons the run.
int capture_via_popen(const char *cmd, CaptureBuffer &buf, int *code) {
  FILE *stream = qv_popen_no_window(cmd);
  if (!stream) {
    qv_log_ex(QV_LOG_ERROR, __FILE__, __LINE__, kMsgPopenFailed, strerror(errno));
    return kStartFailed;
  }
  auto finish = [&]() {
    int status = qv_pclose_no_window(stream);
    qv_restore_console_vt();
    return status;
  };
  if (!buf.allocate()) {
    finish();
    return kNoMemory;
  }
  char chunk[kChunkSize];
  for (;;) {
    size_t n = fread(chunk, 1, sizeof chunk, stream);
    if (n > 0 && !buf.append(chunk, n)) {
      finish();
      return kNoMemory;
    }
    if (n == sizeof chunk) continue;
    // A short read is the end of the output, or an error; a read that a
    // signal interrupted goes on so that no output is lost.
    if (ferror(stream) && errno == EINTR) {
      clearerr(stream);
      continue;
    }
    break;
  }
  int status = finish();
  *code = status == -1 ? -1 : qvutil::exit_code_of(status);
  return kOk;
}

// One run through pipes: the shell's standard output and error go into the
// output pipe; with an input text its standard input is a pipe that is fed
// while the output is read, so neither side can wait on the other.
struct PipedRun {
  const char *cmd;
  std::string_view input;  // empty: standard input is inherited
  int timeout_ms;
  const char *timeout_msg;
  bool log_failures;
};

enum class ReadResult { kData, kNotYet, kEnd };

// Reads one chunk from the non-blocking output pipe. A chunk that cannot be
// stored is dropped and the run goes on.
ReadResult read_chunk(int fd, CaptureBuffer &buf) {
  char chunk[kChunkSize];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) {
    buf.append(chunk, static_cast<size_t>(n));
    return ReadResult::kData;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ReadResult::kNotYet;
  return ReadResult::kEnd;
}

// Writes what the input pipe takes now; closes it when all is written or
// the command stopped reading (EPIPE and other errors end the writing).
void feed_input(UniqueFd &in, std::string_view input, size_t &written) {
  ssize_t n = write(in.get(), input.data() + written, input.size() - written);
  if (n > 0) {
    written += static_cast<size_t>(n);
    if (written == input.size()) in.reset();
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    in.reset();
  }
}

enum class ReapResult { kReaped, kFailed, kTimedOut };

// Reaps the child; under a time limit it waits no longer than the limit.
ReapResult reap(pid_t pid, const Deadline &deadline, int *status) {
  if (!deadline.active()) return qvutil::wait_child(pid, status) ? ReapResult::kReaped : ReapResult::kFailed;
  int pause_ms = 1;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return ReapResult::kReaped;
    if (r < 0 && errno != EINTR) return ReapResult::kFailed;
    if (deadline.expired()) return ReapResult::kTimedOut;
    qv_sleep_ms(deadline.slice(pause_ms));
    pause_ms = std::min(pause_ms * 2, kReapPollMaxMs);
  }
}

int run_piped(const PipedRun &run, CaptureBuffer &buf, int *code) {
  const bool feeding = !run.input.empty();
  Pipe out, in;
  if (!out.open() || (feeding && !in.open())) {
    if (run.log_failures) qv_log_ex(QV_LOG_ERROR, __FILE__, __LINE__, kMsgPipeFailed, strerror(errno));
    return kStartFailed;
  }
  ChildIo io;
  io.in = feeding ? in.read.get() : qvutil::kInherit;
  io.out = io.err = out.write.get();
  pid_t pid = qvutil::start_shell(run.cmd, io);
  if (pid < 0) {
    if (run.log_failures) qv_log_ex(QV_LOG_ERROR, __FILE__, __LINE__, kMsgForkFailed, strerror(errno));
    return kStartFailed;
  }
  out.write.reset();
  in.read.reset();
  fcntl(out.read.get(), F_SETFL, fcntl(out.read.get(), F_GETFL) | O_NONBLOCK);
  if (feeding) fcntl(in.write.get(), F_SETFL, fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);

  if (!buf.allocate()) {
    out.read.reset();
    in.write.reset();
    qvutil::kill_and_reap(pid);
    return kNoMemory;
  }

  Deadline deadline(run.timeout_ms);
  bool timed_out = false;
  {
    std::optional<qvutil::SigpipeGuard> no_sigpipe;
    if (feeding) no_sigpipe.emplace();
    size_t written = 0;
    // Runs until the output has ended and the input is written (or the
    // command stopped reading it), or the time is up.
    while (out.read.valid() || in.write.valid()) {
      struct pollfd fds[2];
      nfds_t count = 0;
      struct pollfd *out_poll = nullptr, *in_poll = nullptr;
      if (out.read.valid()) {
        out_poll = &fds[count++];
        *out_poll = {out.read.get(), POLLIN, 0};
      }
      if (in.write.valid()) {
        in_poll = &fds[count++];
        *in_poll = {in.write.get(), POLLOUT, 0};
      }
      if (poll(fds, count, deadline.slice(kPollSliceMs)) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (in_poll && in_poll->revents) feed_input(in.write, run.input, written);
      const short ev = out_poll ? out_poll->revents : 0;
      if ((ev & POLLIN) && read_chunk(out.read.get(), buf) == ReadResult::kEnd) out.read.reset();
      if (out.read.valid() && (ev & (POLLHUP | POLLERR | POLLNVAL))) {
        while (read_chunk(out.read.get(), buf) == ReadResult::kData) {
        }
        out.read.reset();
      }
      if ((out.read.valid() || in.write.valid()) && deadline.expired()) {
        timed_out = true;
        break;
      }
    }
    in.write.reset();
  }
  out.read.reset();

  int status = 0;
  ReapResult reaped = ReapResult::kTimedOut;
  if (!timed_out) reaped = reap(pid, deadline, &status);
  if (reaped == ReapResult::kTimedOut) {
    // The signals go to the shell only.
    kill(pid, SIGTERM);
    qv_sleep_ms(kTermGraceMs);
    qvutil::kill_and_reap(pid);
    qv_log_ex(QV_LOG_WARN, __FILE__, __LINE__, run.timeout_msg, run.timeout_ms, run.cmd);
    return kTimedOut;
  }
  *code = reaped == ReapResult::kReaped ? qvutil::exit_code_of(status) : -1;
  return kOk;
}

}  // namespace

extern "C" {

QV_API int qv_exec(const char *cmd, char **out, size_t *out_len, int *exit_code, int timeout_ms) {
  if (!cmd) return kStartFailed;
  qv_log_ex(QV_LOG_DEBUG, __FILE__, __LINE__, kMsgExecStart, cmd, timeout_ms);
  CaptureBuffer buf;
  int code = -1;
  int rc = timeout_ms > 0
               ? run_piped({cmd, {}, timeout_ms, kMsgExecTimeout, true}, buf, &code)
               : capture_via_popen(cmd, buf, &code);
  if (rc == kOk) store_outputs(buf, code, out, out_len, exit_code);
  return rc;
}

QV_API int qv_exec_with_stdin(const char *cmd, const char *input, char **out, size_t *out_len,
                              int *exit_code, int timeout_ms) {
  if (!cmd) return kStartFailed;
  if (!input || !*input) return qv_exec(cmd, out, out_len, exit_code, timeout_ms);
  std::string_view text(input);
  qv_log_ex(QV_LOG_DEBUG, __FILE__, __LINE__, kMsgStdinStart, cmd, text.size());
  CaptureBuffer buf;
  int code = -1;
  int rc = run_piped({cmd, text, timeout_ms, kMsgStdinTimeout, false}, buf, &code);
  if (rc == kOk) store_outputs(buf, code, out, out_len, exit_code);
  return rc;
}

QV_API int qv_exec_path_is_safe(const char *text) {
  if (!text || !*text) return 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    unsigned char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || strchr("-./:\\_", c) != nullptr;
    if (!ok) return 0;
  }
  return 1;
}

}  // extern "C"
