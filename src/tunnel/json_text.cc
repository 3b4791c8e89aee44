// JSON text in a fixed buffer: bounded appends, string escaping (quotation
// mark, backslash, control characters; bytes that are not UTF-8 become
// U+FFFD) and roll-back to a mark.
#include "tunnel/json_text.h"

#include "util/utf8.h"

#include <cstdio>
#include <cstring>

namespace qvtunnel {

namespace {

// Calls emit(unit, unit_len) for each escaped unit of the first len bytes
// of s; a character cut off by the end of the range is dropped.
template <typename Emit>
void for_each_unit(const char *s, size_t len, Emit &&emit) {
  const auto *u = reinterpret_cast<const unsigned char *>(s);
  char esc[8];
  for (size_t i = 0; i < len;) {
    unsigned char c = u[i];
    if (c == '"' || c == '\\') {
      esc[0] = '\\';
      esc[1] = static_cast<char>(c);
      if (!emit(esc, 2)) return;
      ++i;
    } else if (c < 0x20) {
      const char *shortcut = nullptr;
      switch (c) {
        case '\b': shortcut = "\\b"; break;
        case '\f': shortcut = "\\f"; break;
        case '\n': shortcut = "\\n"; break;
        case '\r': shortcut = "\\r"; break;
        case '\t': shortcut = "\\t"; break;
        default: break;
      }
      if (shortcut) {
        if (!emit(shortcut, 2)) return;
      } else {
        snprintf(esc, sizeof esc, "\\u%04x", c);
        if (!emit(esc, 6)) return;
      }
      ++i;
    } else if (c < 0x80) {
      if (!emit(s + i, 1)) return;
      ++i;
    } else {
      size_t n = utf8_sequence(u + i, len - i);
      if (n == SIZE_MAX) return;
      if (n == 0) {
        if (!emit("\\ufffd", 6)) return;
        ++i;
      } else {
        if (!emit(s + i, n)) return;
        i += n;
      }
    }
  }
}

size_t input_length(const char *s, size_t max_in) { return strnlen(s, max_in); }

}  // namespace

JsonText::JsonText(char *buf, size_t cap) : buf_(buf), cap_(cap) {
  if (cap_) buf_[0] = '\0';
}

bool JsonText::append(const char *s, size_t n) {
  if (failed_ || cap_ == 0) {
    failed_ = true;
    return false;
  }
  size_t room = cap_ - 1 - len_;
  room = room > reserve_ ? room - reserve_ : 0;
  if (n > room) {
    failed_ = true;
    return false;
  }
  memcpy(buf_ + len_, s, n);
  len_ += n;
  buf_[len_] = '\0';
  return true;
}

void JsonText::raw(const char *s) { append(s, strlen(s)); }

void JsonText::number(int64_t v) {
  char digits[24];
  int n = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v));
  append(digits, static_cast<size_t>(n));
}

void JsonText::string(const char *s, size_t max_in, size_t max_out) {
  size_t start = len_;
  if (!append("\"", 1)) return;
  size_t written = 0;
  for_each_unit(s, input_length(s, max_in), [&](const char *unit, size_t n) {
    if (written + n > max_out) return false;
    written += n;
    return append(unit, n);
  });
  if (!append("\"", 1)) {  // all of the string or none of it
    len_ = start;
    buf_[len_] = '\0';
  }
}

void JsonText::rewind(size_t mark) {
  if (mark > len_) return;
  len_ = mark;
  if (cap_) buf_[len_] = '\0';
  failed_ = false;
}

size_t JsonText::escaped_length(const char *s, size_t max_in) {
  size_t total = 0;
  for_each_unit(s, input_length(s, max_in), [&](const char *, size_t n) {
    total += n;
    return true;
  });
  return total;
}

}  // namespace qvtunnel
