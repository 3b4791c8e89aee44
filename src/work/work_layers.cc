// A work connection's layers: the CFB streams of both directions with
// their IVs, the snappy frame encoder and decoder, and the buffers between
// them and the bridge, reused for the connection's whole life.
#include "work/work_layers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "wire/cipher.h"

std::unique_ptr<WorkLayers> WorkLayers::make(const char *token, bool encrypt, bool compress) {
  std::unique_ptr<WorkLayers> l(new (std::nothrow) WorkLayers);
  if (!l) return nullptr;
  try {
    if (encrypt) {
      l->encrypt_ = true;
      if (frp_derive_key(token, l->key_) != 0) return nullptr;
      frp_random_bytes(l->write_iv_, sizeof l->write_iv_);
      l->write_ = cfb_new(l->key_, l->write_iv_, true);
      if (!l->write_) return nullptr;
    }
    if (compress) {
      l->deflate_.reset(new SnappyFrameEncoder);
      l->inflate_.reset(new SnappyFrameDecoder);
      l->scratch_.reset(new uint8_t[kLayerReadSize]);
    }
  } catch (...) {
    return nullptr;
  }
  return l;
}

WorkLayers::~WorkLayers() {
  cfb_free(write_);
  cfb_free(read_);
  secure_zero(key_, sizeof key_);
}

bool WorkLayers::fail(const char *fmt, const char *detail) {
  snprintf(error_, sizeof error_, fmt, detail);
  return false;
}

bool WorkLayers::open(uint8_t *p, size_t n, size_t *iv_bytes) {
  *iv_bytes = 0;
  if (!encrypt_) return true;
  if (!read_) {
    const size_t k = std::min(n, sizeof read_iv_ - read_iv_got_);
    memcpy(read_iv_ + read_iv_got_, p, k);
    read_iv_got_ += k;
    *iv_bytes = k;
    p += k;
    n -= k;
    if (read_iv_got_ < sizeof read_iv_) return true;
    if (!(read_ = cfb_new(key_, read_iv_, false))) return fail("the server's IV cannot be put into use");
  }
  if (n > 0 && !cfb_update(read_, p, n)) return fail("decryption failed");
  return true;
}

bool WorkLayers::inflate(const uint8_t *p, size_t n) {
  if (plain_off_ > 0) {
    plain_.erase(0, plain_off_);
    plain_off_ = 0;
  }
  try {
    if (!inflate_->feed(p, n, plain_))
      return fail("corrupt compressed stream from the server: %s", inflate_->error());
  } catch (...) {
    return fail("out of memory");
  }
  return true;
}

void WorkLayers::plain_taken(size_t n) {
  plain_off_ += n;
  if (plain_off_ >= plain_.size()) plain_drop();
}

void WorkLayers::plain_drop() {
  plain_.clear();
  plain_off_ = 0;
}

void WorkLayers::wire_taken(size_t n) {
  wire_off_ += n;
  if (wire_off_ >= wire_.size()) {
    wire_.clear();
    wire_off_ = 0;
  }
}

bool WorkLayers::emit(const char *p, size_t n) {
  if (n == 0) return true;
  if (wire_off_ > 0) {
    wire_.erase(0, wire_off_);
    wire_off_ = 0;
  }
  try {
    if (encrypt_ && !iv_sent_) {
      // Our IV travels in clear ahead of the first encrypted byte.
      wire_.append(reinterpret_cast<const char *>(write_iv_), sizeof write_iv_);
      iv_sent_ = true;
    }
    const size_t at = wire_.size();
    wire_.append(p, n);
    if (encrypt_ && !cfb_update(write_, reinterpret_cast<uint8_t *>(&wire_[at]), n))
      return fail("encryption failed");
  } catch (...) {
    return fail("out of memory");
  }
  return true;
}

bool WorkLayers::put(const uint8_t *p, size_t n) {
  if (!deflate_) return emit(reinterpret_cast<const char *>(p), n);
  deflated_.clear();
  try {
    deflate_->write(p, n, deflated_);
  } catch (...) {
    return fail("out of memory");
  }
  return emit(deflated_.data(), deflated_.size());
}

bool WorkLayers::flush() {
  if (!deflate_ || deflate_->buffered() == 0) return true;
  deflated_.clear();
  try {
    deflate_->flush(deflated_);
  } catch (...) {
    return fail("out of memory");
  }
  return emit(deflated_.data(), deflated_.size());
}

size_t WorkLayers::lead(uint8_t *at, size_t room) const {
  if (!encrypt_ || iv_sent_ || room <= sizeof write_iv_) return 0;
  memcpy(at, write_iv_, sizeof write_iv_);
  return sizeof write_iv_;
}

bool WorkLayers::seal(const iovec *pieces, int count, size_t n, bool with_iv) {
  for (int i = 0; i < count && n > 0; ++i) {
    const size_t k = std::min(n, pieces[i].iov_len);
    if (!cfb_update(write_, static_cast<uint8_t *>(pieces[i].iov_base), k))
      return fail("encryption failed");
    n -= k;
  }
  if (with_iv) iv_sent_ = true;
  return true;
}
