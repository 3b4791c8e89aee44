// Incremental reading of the control connection: what has arrived is read
// without waiting, yamux headers and payloads are parsed as far as their
// bytes go, and the control stream's bytes run through the read cipher
// (a stream cipher, so any split gives the same bytes) into frp messages.
#include "client/control_reader.h"

#include <algorithm>
#include <cstdio>

#include "wire/cipher.h"
#include "wire/session.h"
#include "wire/transport.h"

namespace {

constexpr char kConnectionLost[] = "control connection lost";
constexpr char kControlReset[] = "control stream reset by the server";
// Bytes read from the control connection per cycle before the work slots'
// turn, and the piece in which another stream's payload is thrown away.
constexpr size_t kCycleShare = 256 * 1024;
constexpr size_t kDiscardPiece = 4096;

}  // namespace

ControlReader::ControlReader(qv_frp_client *c)
    : c_(c), s_(&c->session), sid_(c->control_stream_id) {
  // The rest of a frame the registration began is bounded from here on.
  if (!idle()) note_begun(c->monotonic_ms());
}

void ControlReader::begin_cycle() { share_ = kCycleShare; }

bool ControlReader::need_iv() const {
  return c_->cipher.enabled && !c_->cipher.read_iv_received;
}

bool ControlReader::idle() const {
  return head_got_ == 0 && s_->pending_len == 0 && iv_got_ == 0 && msg_head_got_ == 0;
}

void ControlReader::note_begun(int64_t now_ms) {
  if (begun_ms_ == 0) begun_ms_ = now_ms != 0 ? now_ms : 1;
}

int ControlReader::lost() {
  c_->last_error.set("%s", kConnectionLost);
  return QV_FRP_EIO;
}

bool ControlReader::buffered() const {
  if (c_->tls_active && mbedtls_ssl_get_bytes_avail(&c_->ssl) > 0) return true;
  return yamux_buffered(s_, sid_) > 0;
}

bool ControlReader::stream_ended() const {
  const yamux_stream *st = yamux_find_stream(s_, sid_);
  if (!st || !st->remote_fin) return false;
  return !(s_->pending_len > 0 && s_->pending_stream == sid_) && yamux_buffered(s_, sid_) == 0;
}

int64_t ControlReader::deadline_ms() const {
  return begun_ms_ == 0 ? 0 : begun_ms_ + frp_read_timeout_ms(c_);
}

int ControlReader::check_deadline(int64_t now_ms) {
  if (begun_ms_ != 0 && now_ms - begun_ms_ > frp_read_timeout_ms(c_)) return lost();
  return 0;
}

// Where the next bytes of the control stream go, and how many the current
// part of the message still needs.
size_t ControlReader::wanted(uint8_t **at) {
  if (need_iv()) {
    *at = iv_ + iv_got_;
    return sizeof iv_ - iv_got_;
  }
  if (msg_head_got_ < kFrpMsgHeaderSize) {
    *at = msg_head_ + msg_head_got_;
    return kFrpMsgHeaderSize - msg_head_got_;
  }
  *at = reinterpret_cast<uint8_t *>(body_) + body_got_;
  return static_cast<size_t>(body_len_) - body_got_;
}

// Takes n control-stream bytes just placed at `at` (as wanted() said).
// 1 a message is complete, 0 more is needed, else the loop's result.
int ControlReader::take(uint8_t *at, size_t n) {
  frp_cipher_state *cs = &c_->cipher;
  if (need_iv()) {
    iv_got_ += n;
    if (iv_got_ < sizeof iv_) return 0;
    iv_got_ = 0;
    if (c_->verbose) fprintf(stderr, "[frp] crypto: received server IV\n");
    return frp_cipher_start_read(cs, iv_) == 0 ? 0 : lost();
  }
  if (cs->enabled && frp_decrypt(cs, at, static_cast<int32_t>(n)) != 0) return lost();
  if (msg_head_got_ < kFrpMsgHeaderSize) {
    msg_head_got_ += n;
    if (msg_head_got_ < kFrpMsgHeaderSize) return 0;
    body_len_ = frp_decode_msg_len(msg_head_);
    if (body_len_ > kFrpMaxBody) return lost();
  } else {
    body_got_ += n;
  }
  if (body_got_ < body_len_) return 0;
  body_[body_len_] = '\0';
  complete_ = true;
  return 1;
}

// Acts on a whole header; a data frame's payload is read afterwards.
int ControlReader::on_header(const yamux_header &h) {
  if (h.stream_id == sid_ && (h.flags & kYamuxFlagRst)) {
    c_->last_error.set("%s", kControlReset);
    return QV_FRP_EIO;
  }
  int rc = yamux_handle_control_frame(s_, &h);
  if (rc == QV_FRP_EPROTO) {
    c_->last_error.set("yamux GoAway received");
    return QV_FRP_EPROTO;
  }
  if (rc < 0) return lost();  // the answer to a ping could not be written
  if (h.type == kYamuxTypeData && h.stream_id == sid_ && (h.flags & kYamuxFlagFin))
    if (yamux_stream *st = yamux_find_stream(s_, sid_)) st->remote_fin = 1;
  if (rc == 1 || h.type != kYamuxTypeData || h.length == 0) return 0;
  if (h.stream_id != sid_) {
    if (yamux_data_intake(s_, &h) != 0) return lost();
    s_->pending_len = h.length;
    s_->pending_stream = h.stream_id;
    return 0;
  }
  // The frame's bytes are pending before the intake, so that window is
  // granted for them only as they are consumed.
  s_->pending_len = h.length;
  s_->pending_stream = sid_;
  return yamux_data_intake(s_, &h) == 0 ? 0 : lost();
}

int ControlReader::next(int64_t now_ms) {
  if (complete_) {
    complete_ = false;
    msg_head_got_ = 0;
    body_len_ = 0;
    body_got_ = 0;
    // The next message began where this one ended, if anything is left.
    begun_ms_ = idle() ? 0 : now_ms;
  }
  for (;;) {
    uint8_t *at = nullptr;
    // Bytes put aside for the control stream are older than the wire's.
    if (yamux_buffered(s_, sid_) > 0) {
      const size_t n = wanted(&at);
      const size_t got = yamux_take_buffered(s_, sid_, at, n);
      note_begun(now_ms);
      if (int rc = take(at, got)) return rc;
      continue;
    }
    if (share_ == 0) return 0;
    if (s_->pending_len > 0) {
      uint8_t scratch[kDiscardPiece];
      const bool ours = s_->pending_stream == sid_;
      size_t n = ours ? wanted(&at) : sizeof scratch;
      if (!ours) at = scratch;
      n = std::min({n, static_cast<size_t>(s_->pending_len), share_});
      const int got = raw_io_recv_some(s_->sock, s_->tls, at, n);
      if (got < 0) return lost();
      if (got == 0) return 0;
      note_begun(now_ms);
      share_ -= static_cast<size_t>(got);
      s_->pending_len -= static_cast<uint32_t>(got);
      if (ours) {
        // What was just consumed frees window.
        if (yamux_stream *st = yamux_find_stream(s_, sid_))
          if (yamux_grant_window(s_, st) != 0) return lost();
        if (int rc = take(at, static_cast<size_t>(got))) return rc;
      }
      if (idle()) begun_ms_ = 0;
      continue;
    }
    const int got = raw_io_recv_some(s_->sock, s_->tls, head_ + head_got_, sizeof head_ - head_got_);
    if (got < 0) return lost();
    if (got == 0) return 0;
    note_begun(now_ms);
    share_ -= std::min(share_, static_cast<size_t>(got));
    head_got_ += static_cast<size_t>(got);
    if (head_got_ < sizeof head_) continue;
    head_got_ = 0;
    if (int rc = on_header(yamux_decode_header(head_))) return rc;
    if (idle()) begun_ms_ = 0;
  }
}
