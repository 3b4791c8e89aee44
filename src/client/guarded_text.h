// A fixed text that the session thread rewrites while other threads read
// it: the client's error, run id and public address.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>

// A fixed text written by the session thread and read by any thread. The
// writer formats under the lock; readers take a copy under it. The session
// thread may read its own text directly with c_str().
template <size_t N>
class GuardedText {
 public:
  void set(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    std::array<char, N> tmp;
    tmp[0] = '\0';
    vsnprintf(tmp.data(), N, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(lock_);
    text_ = tmp;
  }
  void copy_to(std::array<char, N> &out) const {
    std::lock_guard<std::mutex> g(lock_);
    out = text_;
  }
  const char *c_str() const { return text_.data(); }  // session thread only
  static constexpr size_t capacity() { return N; }

 private:
  mutable std::mutex lock_;
  std::array<char, N> text_{};
};
