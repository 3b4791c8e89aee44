// Table-driven base64: one lookup per character each way, three bytes to
// four characters at a time; on x86-64 processors with SSSE3 the bulk goes
// sixteen characters at a time (twelve bytes) through vector shuffles, and
// the table loop does the rest.
#include "util/base64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_BASE64_SSSE3 1
#endif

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

#ifdef QV_BASE64_SSSE3

bool have_ssse3() {
  __builtin_cpu_init();  // may run before the C library's own start-up has
  return __builtin_cpu_supports("ssse3");
}
const bool s_ssse3 = have_ssse3();

// Twelve bytes at a time into sixteen characters while sixteen bytes can
// be read; how many bytes were taken (a multiple of 3).
__attribute__((target("ssse3"))) size_t encode_blocks(const uint8_t *in, size_t n, char *out) {
  // Each group of 3 bytes into a 32-bit lane as b1 b0 b2 b1, then the four
  // 6-bit indices moved into the lane's bytes by masks and multiplies.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  // Index to character: 0-25 +'A', 26-51 +'a'-26, 52-61 +'0'-52, 62 '+', 63 '/'.
  const __m128i shift = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, out += 16) {
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i)), spread);
    const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i bd = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(ac, bd);
    __m128i k = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    k = _mm_or_si128(k, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
    v = _mm_add_epi8(_mm_shuffle_epi8(shift, k), idx);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
  }
  return i;
}

// Sixteen characters at a time into twelve bytes while the output has
// room for sixteen (the last four are written over by what follows);
// how many characters were taken, or SIZE_MAX at one outside the alphabet.
__attribute__((target("ssse3"))) size_t decode_blocks(const uint8_t *s, size_t n, uint8_t *out, size_t room) {
  // A character is in the alphabet when the classes of its low and high
  // nibble share no bit; its value is the character plus an offset chosen
  // by the high nibble ('/' apart).
  const __m128i lo_class = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                         0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i hi_class = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10);
  const __m128i offset = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x2f);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0, o = 0;
  for (; i + 16 <= n && o + 16 <= room; i += 16, o += 12) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(v, 4), nibble);
    const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lo_class, _mm_and_si128(v, nibble)),
                                      _mm_shuffle_epi8(hi_class, hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xffff) return SIZE_MAX;
    const __m128i slash = _mm_cmpeq_epi8(v, nibble);
    v = _mm_add_epi8(v, _mm_shuffle_epi8(offset, _mm_add_epi8(slash, hi)));
    // Four 6-bit values into 12-bit pairs, the pairs into 24 bits, and the
    // three bytes of each lane into order.
    v = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    v = _mm_madd_epi16(v, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm_shuffle_epi8(v, pack));
  }
  return i;
}

#endif

}  // namespace

size_t base64_encode(const uint8_t *in, size_t n, char *out) {
  char *o = out;
  size_t i = 0;
#ifdef QV_BASE64_SSSE3
  if (s_ssse3) {
    i = encode_blocks(in, n, out);
    o += i / 3 * 4;
  }
#endif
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
  size_t i = 0;
#ifdef QV_BASE64_SSSE3
  if (s_ssse3) {
    i = decode_blocks(s, whole, out, bytes);
    if (i == SIZE_MAX) return Base64Decode::Bad;
    o += i / 4 * 3;
  }
#endif
  for (; i < whole; i += 4) {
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
