// Helpers shared by the benchmark programs: a heap-allocation counter for
// the calling thread (the memory goals are counted in allocations) and a
// temporary directory removed at the end. Include in one file per program:
// it defines malloc, calloc and realloc for the whole executable.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

// Sanitizer runtimes bring their own allocator; the counter is off there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_BENCH_COUNT_ALLOCS 0
#else
#define QV_BENCH_COUNT_ALLOCS 1
#endif

namespace qvbench {
// Static TLS of the executable: reading it never allocates.
inline thread_local uint64_t t_allocs = 0;
}  // namespace qvbench

#if QV_BENCH_COUNT_ALLOCS
// glibc's own allocator entry points; the definitions below count calls
// and hand them on, so free() stays glibc's.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

extern "C" void *malloc(size_t n) {
  ++qvbench::t_allocs;
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
  ++qvbench::t_allocs;
  return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
  ++qvbench::t_allocs;
  return __libc_realloc(p, n);
}
#endif

namespace qvbench {

// Counts the heap allocations (malloc, calloc, realloc, operator new) the
// calling thread makes between construction and report().
class AllocCounter {
 public:
  AllocCounter() : start_(t_allocs) {}
  // Stores the allocations per iteration as the counter "allocs/op".
  void report(benchmark::State &state) const {
    if (!QV_BENCH_COUNT_ALLOCS) return;
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(t_allocs - start_),
                                                     benchmark::Counter::kAvgIterations);
  }

 private:
  uint64_t start_;
};

// Runs op (returning true on success) once per iteration, counting the
// allocations; a failure ends the run with the given error text.
template <typename Op>
void run_each(benchmark::State &state, const char *failure, Op op) {
  AllocCounter allocs;
  for (auto _ : state) {
    if (!op()) {
      state.SkipWithError(failure);
      break;
    }
  }
  allocs.report(state);
}

// Ends the run with the error text unless ok; returns ok.
inline bool require(benchmark::State &state, bool ok, const char *failure) {
  if (!ok) state.SkipWithError(failure);
  return ok;
}

// A fresh directory under TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/qvbench-XXXXXX";
    if (!mkdtemp(templ.data())) templ.clear();
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qvbench
