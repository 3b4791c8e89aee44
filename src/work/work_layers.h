// The per-proxy layers of a work connection's bytes after StartWorkConn:
// with use_encryption an AES-128-CFB stream each way, keyed from the token
// as the control stream is, each side's 16-byte IV first; with
// use_compression the snappy framing format, flushed at the end of every
// burst; with both, compression inside and encryption outside. One record
// per work connection of a proxy that has a layer (made when StartWorkConn
// is accepted); a plain connection has none and pays nothing.
//
// The bridge (bridge.cc, udp_work.cc) calls it at four points: the
// server's stream bytes in place (open), the compressed ones inflated as
// the local service takes them (inflate, plain), the local service's bytes
// sealed into wire bytes waiting for frames (put, flush, wire), and, with
// encryption alone, those read straight into frame places and encrypted
// there (lead, seal).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tls/crypto.h"
#include "wire/snappy_frame.h"

// A compressing layer reads the local service in pieces of one chunk.
constexpr size_t kLayerReadSize = kSnappyMaxChunkData;
// Compressed server bytes are inflated while less than this waits for the
// local service, a slice at a time, so that the window still bounds what
// is held: the rest stays compressed in the stream's buffer.
constexpr size_t kLayerPlainHigh = 64 * 1024;
constexpr size_t kLayerInflateSlice = 16 * 1024;

class WorkLayers {
 public:
  // The layers asked for, keyed from token; null when the cipher cannot be
  // set up or memory is short.
  static std::unique_ptr<WorkLayers> make(const char *token, bool encrypt, bool compress);
  ~WorkLayers();
  WorkLayers(const WorkLayers &) = delete;
  WorkLayers &operator=(const WorkLayers &) = delete;

  bool encrypts() const { return encrypt_; }
  bool compresses() const { return deflate_ != nullptr; }
  // Why the last call failed.
  const char *error() const { return error_; }

  // ---- from the server ----

  // Takes n stream bytes in place: the server's IV first (*iv_bytes of
  // them, not part of the payload), the rest decrypted where they are.
  // false when the cipher fails.
  bool open(uint8_t *p, size_t n, size_t *iv_bytes);
  // Compressed payload (already decrypted), split anywhere: what it
  // completes is appended to plain(). false on a corrupt stream.
  bool inflate(const uint8_t *p, size_t n);
  const uint8_t *plain() const {
    return reinterpret_cast<const uint8_t *>(plain_.data()) + plain_off_;
  }
  size_t plain_len() const { return plain_.size() - plain_off_; }
  void plain_taken(size_t n);
  void plain_drop();
  // The server's compressed stream has not stopped inside a chunk.
  bool inflate_at_boundary() const { return !inflate_ || inflate_->at_boundary(); }

  // ---- towards the server ----

  // Bytes ready for data frames (our IV, chunks, ciphertext), oldest first.
  const uint8_t *wire() const {
    return reinterpret_cast<const uint8_t *>(wire_.data()) + wire_off_;
  }
  size_t wire_len() const { return wire_.size() - wire_off_; }
  void wire_taken(size_t n);
  // Takes n bytes of the local service: compressed (a chunk goes out per
  // 64 KiB, the rest at flush) and encrypted into wire(). false when the
  // cipher fails.
  bool put(const uint8_t *p, size_t n);
  // The end of a burst: what the compressor holds goes out as a chunk.
  bool flush();
  // Bytes taken by the compressor and not yet in wire().
  size_t held() const { return deflate_ ? deflate_->buffered() : 0; }
  // Room for one read of the local service (kLayerReadSize bytes).
  uint8_t *scratch() { return scratch_.get(); }

  // Encryption alone, in place. lead writes our IV at `at` while it has not
  // gone and room leaves space behind it for payload, and returns its size
  // (0 otherwise); seal encrypts n bytes spread over the pieces where they
  // lie, with_iv telling that the IV written by lead goes out in front.
  size_t lead(uint8_t *at, size_t room) const;
  bool seal(const iovec *pieces, int count, size_t n, bool with_iv);

 private:
  WorkLayers() = default;
  bool fail(const char *fmt, const char *detail = "");
  // Appends n produced bytes to wire(), our IV first, encrypted.
  bool emit(const char *p, size_t n);

  bool encrypt_ = false;
  uint8_t key_[kAesKeySize] = {};
  uint8_t write_iv_[kAesBlockSize] = {};
  bool iv_sent_ = false;
  uint8_t read_iv_[kAesBlockSize] = {};
  size_t read_iv_got_ = 0;
  CfbStream *write_ = nullptr;
  CfbStream *read_ = nullptr;

  std::unique_ptr<SnappyFrameEncoder> deflate_;
  std::unique_ptr<SnappyFrameDecoder> inflate_;
  std::unique_ptr<uint8_t[]> scratch_;
  std::string deflated_;  // the compressor's output before encryption

  std::string wire_;
  size_t wire_off_ = 0;
  std::string plain_;
  size_t plain_off_ = 0;
  char error_[160] = "";
};
