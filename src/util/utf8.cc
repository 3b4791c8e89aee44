#include "util/utf8.h"

#include <cstdint>

size_t utf8_sequence(const unsigned char *s, size_t len) {
  unsigned char c = s[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if (i >= len) return SIZE_MAX;
    unsigned char b = s[i];
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool valid_utf8(const char *s, size_t len) {
  const auto *u = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = 0; i < len;) {
    if (u[i] < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_sequence(u + i, len - i);
    if (n == 0 || n == SIZE_MAX) return false;
    i += n;
  }
  return true;
}

