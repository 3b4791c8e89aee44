#include "wire/snappy_frame.h"

#include <snappy.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

// Reflected Castagnoli polynomial, one table entry per byte value.
constexpr std::array<uint32_t, 256> make_crc32c_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc32cTable = make_crc32c_table();

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const uint8_t *p, size_t n, uint32_t crc) {
  uint64_t c = ~crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; n; ++p, --n) c32 = _mm_crc32_u8(c32, *p);
  return ~c32;
}

const bool kHaveSse42 = __builtin_cpu_supports("sse4.2");
#endif

void put_le24(uint8_t *p, size_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const char *p) {
  const auto *u = reinterpret_cast<const uint8_t *>(p);
  return u[0] | u[1] << 8 | u[2] << 16 | static_cast<uint32_t>(u[3]) << 24;
}

const char kStreamIdBody[] = "sNaPpY";
constexpr size_t kStreamIdBodySize = sizeof kStreamIdBody - 1;

}  // namespace

uint32_t crc32c_portable(const void *data, size_t n, uint32_t crc) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t c = ~crc;
  for (; n; ++p, --n) c = kCrc32cTable[(c ^ *p) & 0xff] ^ (c >> 8);
  return ~c;
}

uint32_t crc32c(const void *data, size_t n, uint32_t crc) {
#if defined(__x86_64__)
  if (kHaveSse42) return crc32c_sse42(static_cast<const uint8_t *>(data), n, crc);
#endif
  return crc32c_portable(data, n, crc);
}

// ---- encoder ----

SnappyFrameEncoder::SnappyFrameEncoder()
    : in_(new char[kSnappyMaxChunkData]),
      out_(new char[snappy::MaxCompressedLength(kSnappyMaxChunkData)]),
      out_cap_(snappy::MaxCompressedLength(kSnappyMaxChunkData)) {}

SnappyFrameEncoder::~SnappyFrameEncoder() = default;

void SnappyFrameEncoder::write(const void *data, size_t n, std::string &out) {
  const auto *p = static_cast<const char *>(data);
  while (n) {
    // Whole chunks straight from the caller's bytes, without the copy.
    if (fill_ == 0 && n >= kSnappyMaxChunkData) {
      emit(p, kSnappyMaxChunkData, out);
      p += kSnappyMaxChunkData;
      n -= kSnappyMaxChunkData;
      continue;
    }
    const size_t k = std::min(n, kSnappyMaxChunkData - fill_);
    memcpy(in_.get() + fill_, p, k);
    fill_ += k;
    p += k;
    n -= k;
    if (fill_ == kSnappyMaxChunkData) flush(out);
  }
}

void SnappyFrameEncoder::flush(std::string &out) {
  if (fill_ == 0) return;
  emit(in_.get(), fill_, out);
  fill_ = 0;
}

void SnappyFrameEncoder::emit(const char *data, size_t n, std::string &out) {
  if (!started_) {
    out.append(kSnappyStreamId, kSnappyStreamIdSize);
    started_ = true;
  }
  const uint32_t crc = snappy_mask_crc(crc32c(data, n));
  size_t clen = 0;
  snappy::RawCompress(data, n, out_.get(), &clen);
  // The compressed block only when it saves something.
  const bool compressed = clen < n;
  const char *body = compressed ? out_.get() : data;
  const size_t len = compressed ? clen : n;
  uint8_t head[kSnappyChunkHeaderSize + kSnappyChecksumSize];
  head[0] = compressed ? kSnappyChunkCompressed : kSnappyChunkUncompressed;
  put_le24(head + 1, len + kSnappyChecksumSize);
  put_le32(head + kSnappyChunkHeaderSize, crc);
  out.append(reinterpret_cast<const char *>(head), sizeof head);
  out.append(body, len);
}

// ---- decoder ----

SnappyFrameDecoder::SnappyFrameDecoder()
    : body_cap_(kSnappyChecksumSize + snappy::MaxCompressedLength(kSnappyMaxChunkData)) {
  body_.reset(new char[body_cap_]);
  data_.reset(new char[kSnappyMaxChunkData]);
}

SnappyFrameDecoder::~SnappyFrameDecoder() = default;

bool SnappyFrameDecoder::fail(const char *fmt, unsigned value) {
  failed_ = true;
  snprintf(error_, sizeof error_, fmt, value);
  return false;
}

bool SnappyFrameDecoder::feed(const void *data, size_t n, std::string &out) {
  if (failed_) return false;
  const auto *p = static_cast<const char *>(data);
  while (n) {
    if (skip_) {
      const size_t k = std::min(skip_, n);
      skip_ -= k;
      p += k;
      n -= k;
      continue;
    }
    if (have_ < kSnappyChunkHeaderSize) {
      const size_t k = std::min(kSnappyChunkHeaderSize - have_, n);
      memcpy(header_ + have_, p, k);
      have_ += k;
      p += k;
      n -= k;
      if (have_ < kSnappyChunkHeaderSize) break;
      const uint8_t type = header_[0];
      const size_t len = header_[1] | header_[2] << 8 | static_cast<size_t>(header_[3]) << 16;
      if (!started_ && type != kSnappyChunkStreamId)
        return fail("snappy stream: chunk type 0x%02x before the stream identifier", type);
      if (type >= 0x02 && type <= 0x7f)
        return fail("snappy stream: reserved unskippable chunk type 0x%02x", type);
      if (type >= 0x80 && type <= kSnappyChunkPadding) {
        // Padding and skippable chunks are passed over unread.
        skip_ = len;
        have_ = 0;
        continue;
      }
      if (type == kSnappyChunkStreamId) {
        if (len != kStreamIdBodySize)
          return fail("snappy stream: stream identifier of %u bytes, not 6", static_cast<unsigned>(len));
      } else {
        if (len < kSnappyChecksumSize)
          return fail("snappy stream: data chunk of %u bytes has no room for its checksum",
                      static_cast<unsigned>(len));
        const size_t limit = type == kSnappyChunkUncompressed
                                 ? kSnappyChecksumSize + kSnappyMaxChunkData
                                 : body_cap_;
        if (len > limit)
          return fail("snappy stream: data chunk of %u bytes exceeds the limit", static_cast<unsigned>(len));
      }
      need_ = len;
      // A body that is all in this input is decoded in place.
      if (n >= need_) {
        if (!chunk(type, p, need_, out)) return false;
        p += need_;
        n -= need_;
        have_ = 0;
      }
      continue;
    }
    const size_t got = have_ - kSnappyChunkHeaderSize;
    const size_t k = std::min(need_ - got, n);
    memcpy(body_.get() + got, p, k);
    have_ += k;
    p += k;
    n -= k;
    if (got + k == need_) {
      if (!chunk(header_[0], body_.get(), need_, out)) return false;
      have_ = 0;
    }
  }
  return true;
}

bool SnappyFrameDecoder::chunk(uint8_t type, const char *body, size_t len, std::string &out) {
  if (type == kSnappyChunkStreamId) {
    if (memcmp(body, kStreamIdBody, kStreamIdBodySize) != 0)
      return fail("snappy stream: bad stream identifier");
    started_ = true;
    return true;
  }
  const uint32_t want = get_le32(body);
  const char *block = body + kSnappyChecksumSize;
  const size_t block_len = len - kSnappyChecksumSize;
  const char *bytes = block;
  size_t n = block_len;
  if (type == kSnappyChunkCompressed) {
    if (!snappy::GetUncompressedLength(block, block_len, &n))
      return fail("snappy stream: corrupt compressed block");
    if (n > kSnappyMaxChunkData)
      return fail("snappy stream: compressed chunk of %u bytes uncompressed exceeds 65536",
                  static_cast<unsigned>(n));
    if (!snappy::RawUncompress(block, block_len, data_.get()))
      return fail("snappy stream: corrupt compressed block");
    bytes = data_.get();
  }
  if (snappy_mask_crc(crc32c(bytes, n)) != want)
    return fail("snappy stream: checksum mismatch in a data chunk");
  out.append(bytes, n);
  return true;
}
