// Table-driven base64: one lookup per character each way, three bytes to
// four characters at a time.
#include "util/base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotBase64 = 0xff;

constexpr std::array<uint8_t, 256> decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto &v : t) v = kNotBase64;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}

constexpr std::array<uint8_t, 256> kDecode = decode_table();

}  // namespace

size_t base64_encode(const uint8_t *in, size_t n, char *out) {
  char *o = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[v >> 12 & 63];
    o[2] = kAlphabet[v >> 6 & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (i < n) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[v >> 12 & 63];
    o[2] = i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  return static_cast<size_t>(o - out);
}

Base64Decode base64_decode(const char *text, size_t n, uint8_t *out, size_t cap, size_t *out_len) {
  *out_len = 0;
  if (n % 4 != 0) return Base64Decode::Bad;
  if (n == 0) return Base64Decode::Ok;
  const auto *s = reinterpret_cast<const uint8_t *>(text);
  const size_t pad = s[n - 1] != '=' ? 0 : s[n - 2] != '=' ? 1 : 2;
  const size_t bytes = n / 4 * 3 - pad;
  if (bytes > cap) return Base64Decode::TooLarge;
  // Whole groups: any character outside the alphabet (a '=' included)
  // sets the table's high bit in the OR of the four.
  const size_t whole = pad ? n - 4 : n;
  uint8_t *o = out;
  for (size_t i = 0; i < whole; i += 4) {
    const uint8_t a = kDecode[s[i]], b = kDecode[s[i + 1]], c = kDecode[s[i + 2]], d = kDecode[s[i + 3]];
    if ((a | b | c | d) & 0x80) return Base64Decode::Bad;
    const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                       static_cast<uint32_t>(c) << 6 | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
    o += 3;
  }
  if (pad) {
    const size_t i = n - 4;
    const uint8_t a = kDecode[s[i]], b = kDecode[s[i + 1]];
    const uint8_t c = pad == 1 ? kDecode[s[i + 2]] : 0;
    if ((a | b | c) & 0x80) return Base64Decode::Bad;
    const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                       static_cast<uint32_t>(c) << 6;
    *o++ = static_cast<uint8_t>(v >> 16);
    if (pad == 1) *o++ = static_cast<uint8_t>(v >> 8);
  }
  *out_len = static_cast<size_t>(o - out);
  return Base64Decode::Ok;
}
