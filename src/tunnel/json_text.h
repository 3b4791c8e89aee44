// JSON text built in a fixed buffer: every piece goes in whole or not at
// all, strings are escaped, and a text that runs out of room can be rolled
// back to a mark so that what is written stays valid JSON.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/utf8.h"

namespace qvtunnel {

using ::valid_utf8;

class JsonText {
 public:
  static constexpr size_t kWhole = SIZE_MAX;

  // buf holds cap bytes, the NUL included; it is emptied here.
  JsonText(char *buf, size_t cap);

  void raw(const char *s);  // literal JSON text
  void number(int64_t v);
  // s as a quoted JSON string: at most max_in bytes of it (cut before a
  // partial UTF-8 character), and at most max_out bytes once escaped.
  void string(const char *s, size_t max_in = kWhole, size_t max_out = kWhole);

  // Keeps n bytes free at the end of the buffer for what must follow.
  void reserve(size_t n) { reserve_ = n; }
  size_t size() const { return len_; }
  // A piece did not fit since the last rewind.
  bool failed() const { return failed_; }
  void rewind(size_t mark);

  // The length of string(s, max_in) without its quotes.
  static size_t escaped_length(const char *s, size_t max_in = kWhole);

 private:
  bool append(const char *s, size_t n);

  char *buf_;
  size_t cap_;
  size_t len_ = 0;
  size_t reserve_ = 0;
  bool failed_ = false;
};

}  // namespace qvtunnel
