// Speed of the utility library's hot paths: a filtered and a written log
// line, and starting a command with qv_exec (with and without a time-out,
// and capturing a large output).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "qvutil.h"

namespace {

using qvbench::require;
using qvbench::run_each;
using qvbench::TempDir;

// Restores the log threshold a benchmark changed.
class LogLevelGuard {
 public:
  explicit LogLevelGuard(unsigned level) : saved_(static_cast<unsigned>(qv_log_get_level())) {
    qv_log_set_level(level);
  }
  ~LogLevelGuard() { qv_log_set_level(saved_); }
  LogLevelGuard(const LogLevelGuard &) = delete;
  LogLevelGuard &operator=(const LogLevelGuard &) = delete;

 private:
  unsigned saved_;
};

// Runs cmd through qv_exec and checks that it succeeded with exit code 0
// and want_len bytes of output.
bool exec_ok(const char *cmd, int timeout_ms, size_t want_len) {
  char *out = nullptr;
  size_t len = 0;
  int code = -1;
  int rc = qv_exec(cmd, &out, &len, &code, timeout_ms);
  free(out);
  return rc == 0 && code == 0 && len == want_len;
}

// A line below the threshold: one comparison, nothing read or formatted.
void BM_LogFiltered(benchmark::State &state) {
  LogLevelGuard level(QV_LOG_INFO);
  int n = 0;
  run_each(state, "", [&] {
    qv_log(QV_LOG_DEBUG, "filtered line %d of %s", n++, "bench");
    benchmark::ClobberMemory();
    return true;
  });
}
BENCHMARK(BM_LogFiltered);

// A line written to a log file: time stamp, format, flush (one write each).
void BM_LogToFile(benchmark::State &state) {
  TempDir dir;
  const std::string path = dir.file("bench.log");
  if (!require(state, dir.ok() && qv_log_set_file(path.c_str()) == 0, "log file could not be opened")) return;
  LogLevelGuard level(QV_LOG_INFO);
  struct stat before {};
  stat(path.c_str(), &before);
  int n = 0;
  run_each(state, "", [&] {
    qv_log(QV_LOG_INFO, "bench line %d with a value of %s", n++, "forty-two");
    return true;
  });
  qv_log_close();
  struct stat after {};
  stat(path.c_str(), &after);
  if (!require(state, after.st_size > before.st_size, "no line reached the log file")) return;
  state.SetBytesProcessed(after.st_size - before.st_size);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LogToFile);

// Process start cost: qv_exec of "true" without a time-out (state.range(0)
// 0) and with one (1000 ms, the polling capture path). Wall time counts:
// the work is the child's.
void BM_ExecTrue(benchmark::State &state) {
  const int timeout_ms = static_cast<int>(state.range(0));
  run_each(state, "qv_exec of true failed", [&] { return exec_ok("true", timeout_ms, 0); });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ExecTrue)->ArgName("timeout_ms")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Capturing state.range(0) bytes of output: 4096-byte reads appended into a
// buffer that doubles from 8192 bytes, so allocations grow with log2(size).
void BM_ExecCapture(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::string cmd = "head -c " + std::to_string(size) + " /dev/zero";
  run_each(state, "qv_exec capture failed", [&] { return exec_ok(cmd.c_str(), 0, size); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ExecCapture)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
