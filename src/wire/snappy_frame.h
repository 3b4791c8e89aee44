// The snappy framing format for a compressed byte stream: chunks of a type
// byte and a 3-byte little-endian length; the stream identifier first, then
// compressed (0x00) or uncompressed (0x01) data chunks, each led by the
// masked CRC-32C of its uncompressed bytes (at most 64 KiB a chunk).
// libsnappy compresses the blocks; the framing is done here, streaming,
// with fixed buffers made once per encoder or decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Chunk types and limits of the format.
constexpr uint8_t kSnappyChunkCompressed = 0x00;
constexpr uint8_t kSnappyChunkUncompressed = 0x01;
constexpr uint8_t kSnappyChunkPadding = 0xfe;
constexpr uint8_t kSnappyChunkStreamId = 0xff;
constexpr size_t kSnappyChunkHeaderSize = 4;
constexpr size_t kSnappyChecksumSize = 4;
constexpr size_t kSnappyMaxChunkData = 65536;
// The whole stream identifier chunk.
constexpr char kSnappyStreamId[] = "\xff\x06\x00\x00sNaPpY";
constexpr size_t kSnappyStreamIdSize = sizeof kSnappyStreamId - 1;

// CRC-32C (Castagnoli) of n bytes, continuing from crc (0 to start); SSE4.2's
// instruction where the processor has it, else a table.
uint32_t crc32c(const void *data, size_t n, uint32_t crc = 0);
// The table version alone, so both can be checked against each other.
uint32_t crc32c_portable(const void *data, size_t n, uint32_t crc = 0);
// The checksum as a chunk carries it.
inline uint32_t snappy_mask_crc(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

// Turns bytes into chunks. Bytes are held until 64 KiB are buffered or the
// caller flushes; chunks are appended to the caller's string, so a string
// reused across calls makes no allocation once grown.
class SnappyFrameEncoder {
 public:
  SnappyFrameEncoder();
  ~SnappyFrameEncoder();
  SnappyFrameEncoder(const SnappyFrameEncoder &) = delete;
  SnappyFrameEncoder &operator=(const SnappyFrameEncoder &) = delete;

  // Takes n bytes; every 64 KiB filled goes out as a chunk.
  void write(const void *data, size_t n, std::string &out);
  // Emits what is buffered as a chunk, at the end of each burst, so
  // interactive traffic is not held back. Nothing buffered emits nothing.
  void flush(std::string &out);
  // Bytes taken but not yet emitted.
  size_t buffered() const { return fill_; }

 private:
  void emit(const char *data, size_t n, std::string &out);

  std::unique_ptr<char[]> in_;   // kSnappyMaxChunkData bytes not yet emitted
  std::unique_ptr<char[]> out_;  // one chunk's compressed block
  size_t out_cap_ = 0;
  size_t fill_ = 0;
  bool started_ = false;  // the stream identifier has gone out
};

// Turns chunks, split anywhere, back into bytes. After an error the decoder
// refuses everything and error() says why.
class SnappyFrameDecoder {
 public:
  SnappyFrameDecoder();
  ~SnappyFrameDecoder();
  SnappyFrameDecoder(const SnappyFrameDecoder &) = delete;
  SnappyFrameDecoder &operator=(const SnappyFrameDecoder &) = delete;

  // Takes n more stream bytes and appends what they complete to out. False
  // on a malformed stream; out then holds the chunks decoded before it.
  bool feed(const void *data, size_t n, std::string &out);
  // True between chunks: a stream that ends anywhere else was cut short.
  bool at_boundary() const { return !failed_ && have_ == 0 && skip_ == 0; }
  bool failed() const { return failed_; }
  const char *error() const { return error_; }

 private:
  bool chunk(uint8_t type, const char *body, size_t len, std::string &out);
  bool fail(const char *fmt, unsigned value = 0);

  std::unique_ptr<char[]> body_;  // a chunk's body gathered across feeds
  std::unique_ptr<char[]> data_;  // one chunk's uncompressed bytes
  size_t body_cap_ = 0;           // largest body of a chunk that is kept
  uint8_t header_[kSnappyChunkHeaderSize] = {};
  size_t have_ = 0;  // header bytes, then header plus body bytes, gathered
  size_t need_ = 0;  // body length of the chunk being gathered
  size_t skip_ = 0;  // bytes of a skippable chunk still to pass over
  bool started_ = false;
  bool failed_ = false;
  char error_[96] = "";
};
