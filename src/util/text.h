// Copying outside texts into fixed-size fields: a text too long for its
// field is cut before a whole character, never inside a UTF-8 sequence (a
// cut one makes every JSON body that carries it unwritable).
#pragma once

#include <cstddef>
#include <cstring>

// Length of the first len bytes of s cut to at most max bytes, backed up
// over continuation bytes so that the cut falls between characters.
inline size_t utf8_prefix_len(const char *s, size_t len, size_t max) {
  if (len <= max) return len;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Copies src, up to len bytes or its first NUL, into dst of n bytes with
// its terminator, cut as utf8_prefix_len cuts.
inline void copy_text_cut(char *dst, size_t n, const char *src, size_t len) {
  if (n == 0) return;
  len = utf8_prefix_len(src, strnlen(src, len), n - 1);
  memcpy(dst, src, len);
  dst[len] = '\0';
}
