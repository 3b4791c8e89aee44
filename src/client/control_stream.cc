// The control stream on the yamux engine: incoming bytes run through the
// read cipher (a stream cipher, so any split gives the same bytes) into
// frp messages; outgoing messages are encrypted into a queue that is
// framed within the stream's window.
#include "client/control_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wire/cipher.h"

namespace {

constexpr char kConnectionLost[] = "control connection lost";
constexpr char kControlReset[] = "control stream reset by the server";
constexpr char kProtocolError[] = "yamux protocol error: frame version is not 0";
// How long queued bytes may wait for the socket or for window before the
// connection counts as lost (the socket send time-out of every server
// connection).
constexpr int64_t kSendLimitMs = 15000;

}  // namespace

int64_t frp_read_timeout_ms(const qv_frp_client *c) {
  const int64_t seconds = c->heartbeat_timeout > 0 ? c->heartbeat_timeout : kFrpDefaultReadTimeoutS;
  return seconds * 1000;
}

ControlStream::ControlStream(qv_frp_client *c, MuxConn *m)
    : c_(c), m_(m), sid_(mux_next_id(m)), send_window_(kYamuxInitialWindow),
      recv_window_(kYamuxInitialWindow) {
  if (!mux_add_stream(m_, sid_, this)) {
    fail(QV_FRP_ENOMEM, "out of memory");
    return;
  }
  if (!mux_queue_frame(m_, kYamuxTypeWindowUpdate, kYamuxFlagSyn, sid_, 0))
    fail(QV_FRP_EIO, kConnectionLost);
  else if (c_->verbose)
    fprintf(stderr, "[yamux] → SYN stream=%u\n", sid_);
}

ControlStream::~ControlStream() {
  mux_remove_stream(m_, sid_);
  frp_cipher_release(&cipher_);
}

int ControlStream::enable_cipher() {
  const char *why = "";
  const int rc = frp_cipher_enable(&cipher_, c_->token, c_->verbose != 0, &why);
  if (rc != 0) c_->last_error.set("%s", why);
  return rc;
}

bool ControlStream::fail(int code, const char *text) {
  if (result_ == 0) {
    result_ = code;
    c_->last_error.set("%s", text);
  }
  return false;
}

bool ControlStream::send(uint8_t type, const std::string &body) {
  frp_cipher_state *cs = &cipher_;
  try {
    if (cs->enabled && !cs->write_iv_sent) {
      // The IV travels in clear, ahead of the first encrypted frame.
      out_.append(reinterpret_cast<const char *>(cs->write_iv), sizeof cs->write_iv);
      cs->write_iv_sent = 1;
      if (c_->verbose) fprintf(stderr, "[frp] crypto: sent write IV\n");
    }
    const size_t at = out_.size();
    out_.resize(at + kFrpMsgHeaderSize + body.size());
    auto *frame = reinterpret_cast<uint8_t *>(&out_[at]);
    frp_encode_msg_header(type, body.size(), frame);
    memcpy(frame + kFrpMsgHeaderSize, body.data(), body.size());
    if (cs->enabled &&
        frp_encrypt(cs, frame, static_cast<int32_t>(kFrpMsgHeaderSize + body.size())) != 0)
      return fail(QV_FRP_EPROTO, "encryption failed");
  } catch (...) {
    return fail(QV_FRP_ENOMEM, "out of memory");
  }
  pump_out();
  return true;
}

void ControlStream::pump_out() {
  size_t sent = 0;
  while (sent < out_.size() && send_window_ > 0 && !m_->gone) {
    const size_t n = std::min({out_.size() - sent, static_cast<size_t>(send_window_),
                               static_cast<size_t>(kYamuxMaxFramePayload)});
    if (!mux_queue_data(m_, sid_, 0, out_.data() + sent, n)) break;  // no room: after a flush
    send_window_ -= static_cast<int32_t>(n);
    sent += n;
  }
  out_.erase(0, sent);
  if (out_.empty())
    out_waiting_ms_ = 0;
  else if (sent > 0 || out_waiting_ms_ == 0)
    out_waiting_ms_ = c_->monotonic_ms();
}

void ControlStream::next() {
  type_ = inbox_.front().first;
  body_.swap(inbox_.front().second);
  inbox_.pop_front();
}

int64_t ControlStream::deadline_ms() const {
  int64_t d = begun_ms_ == 0 ? 0 : begun_ms_ + frp_read_timeout_ms(c_);
  if (frame_begun_ms_ != 0 && (d == 0 || frame_begun_ms_ + frp_read_timeout_ms(c_) < d))
    d = frame_begun_ms_ + frp_read_timeout_ms(c_);
  auto sooner = [&d](int64_t at) {
    if (at != 0 && (d == 0 || at < d)) d = at;
  };
  if (out_waiting_ms_ != 0) sooner(out_waiting_ms_ + kSendLimitMs);
  if (m_->stalled_ms != 0) sooner(m_->stalled_ms + kSendLimitMs);
  return d;
}

int ControlStream::check_deadlines(int64_t now_ms) {
  if (result_ != 0) return result_;
  // Frames that waited for room in the queue go as soon as there is some.
  if (!out_.empty()) pump_out();
  // A frame of any stream whose rest does not come holds the connection.
  if (m_->in_len > 0 || m_->frame_left > 0) {
    if (frame_begun_ms_ == 0) frame_begun_ms_ = now_ms != 0 ? now_ms : 1;
  } else {
    frame_begun_ms_ = 0;
  }
  const int64_t limit = frp_read_timeout_ms(c_);
  const bool message_late = (begun_ms_ != 0 && now_ms - begun_ms_ > limit) ||
                            (frame_begun_ms_ != 0 && now_ms - frame_begun_ms_ > limit);
  const bool send_late = (out_waiting_ms_ != 0 && now_ms - out_waiting_ms_ > kSendLimitMs) ||
                         (m_->stalled_ms != 0 && now_ms - m_->stalled_ms > kSendLimitMs);
  if (message_late || send_late) fail(QV_FRP_EIO, kConnectionLost);
  return result_;
}

// Cuts decrypted control-stream bytes into messages.
void ControlStream::take(const uint8_t *p, size_t n) {
  frp_cipher_state *cs = &cipher_;
  if (n > 0 && begun_ms_ == 0) {
    const int64_t now = c_->monotonic_ms();
    begun_ms_ = now != 0 ? now : 1;
  }
  while (n > 0 && result_ == 0) {
    if (cs->enabled && !cs->read_iv_received) {
      const size_t k = std::min(n, sizeof iv_ - iv_got_);
      memcpy(iv_ + iv_got_, p, k);
      iv_got_ += k;
      p += k;
      n -= k;
      if (iv_got_ < sizeof iv_) break;
      iv_got_ = 0;
      if (c_->verbose) fprintf(stderr, "[frp] crypto: received server IV\n");
      if (frp_cipher_start_read(cs, iv_) != 0) fail(QV_FRP_EIO, kConnectionLost);
      continue;
    }
    if (head_got_ < kFrpMsgHeaderSize) {
      const size_t k = std::min(n, kFrpMsgHeaderSize - head_got_);
      memcpy(head_ + head_got_, p, k);
      if (cs->enabled && frp_decrypt(cs, head_ + head_got_, static_cast<int32_t>(k)) != 0) {
        fail(QV_FRP_EIO, kConnectionLost);
        break;
      }
      head_got_ += k;
      p += k;
      n -= k;
      if (head_got_ < kFrpMsgHeaderSize) break;
      body_len_ = frp_decode_msg_len(head_);
      if (body_len_ > kFrpMaxBody) {
        fail(QV_FRP_EIO, kConnectionLost);
        break;
      }
      partial_.clear();
    } else {
      const size_t k = std::min(n, static_cast<size_t>(body_len_) - partial_.size());
      const size_t at = partial_.size();
      partial_.append(reinterpret_cast<const char *>(p), k);
      if (cs->enabled &&
          frp_decrypt(cs, reinterpret_cast<uint8_t *>(&partial_[at]), static_cast<int32_t>(k)) != 0) {
        fail(QV_FRP_EIO, kConnectionLost);
        break;
      }
      p += k;
      n -= k;
    }
    if (partial_.size() < body_len_) continue;
    inbox_.emplace_back(head_[0], std::move(partial_));
    partial_.clear();
    head_got_ = 0;
    body_len_ = 0;
    begun_ms_ = 0;
  }
  if (n == 0 && head_got_ == 0 && iv_got_ == 0 && partial_.empty()) begun_ms_ = 0;
}

bool ControlStream::on_header(const yamux_header &h) {
  if (h.flags & kYamuxFlagRst) return fail(QV_FRP_EIO, kControlReset);
  if (h.flags & kYamuxFlagAck) acked_ = true;
  if (h.type == kYamuxTypeWindowUpdate) {
    send_window_ += static_cast<int32_t>(std::min<uint32_t>(h.length, INT32_MAX - std::max(send_window_, 0)));
    if (h.flags & kYamuxFlagFin) remote_fin_ = true;
    pump_out();
    return true;
  }
  if (h.length > 0) {
    if (static_cast<int64_t>(h.length) > recv_window_) return fail(QV_FRP_EIO, kConnectionLost);
    recv_window_ -= static_cast<int32_t>(h.length);
  }
  return true;
}

bool ControlStream::on_payload(const uint8_t *p, size_t n) {
  take(p, n);
  // Consumed at once: the window goes back to the whole once half is used.
  if (recv_window_ <= kYamuxWindowUpdateThreshold) {
    const int32_t grant = kYamuxInitialWindow - recv_window_;
    if (mux_queue_frame(m_, kYamuxTypeWindowUpdate, 0, sid_, static_cast<uint32_t>(grant)))
      recv_window_ += grant;
  }
  return result_ == 0;
}

bool ControlStream::on_fin() {
  remote_fin_ = true;
  return true;
}

bool ControlStream::on_goaway(uint32_t code) {
  // The server asks for a new session (a restart, a rebalance): this one
  // ends at once. Work connections that are streams of this connection
  // hear of it themselves and finish on it.
  c_->goaway_seen = 1;
  c_->goaway_code = code;
  if (result_ == 0) {
    result_ = QV_FRP_EPROTO;
    c_->last_error.set("yamux GoAway received");
  }
  return false;
}

void ControlStream::on_conn_end(bool) {
  if (m_->bad_version) {
    fail(QV_FRP_EPROTO, kProtocolError);
    return;
  }
  // A TLS 1.3 server refuses the client certificate (or its absence) after
  // the client's handshake has finished: that is told as the handshake
  // failure it is, not as a lost connection.
  if (const int code = m_->tls ? tls_read_failure(m_->tls) : 0; code != 0) {
    if (result_ == 0) {
      result_ = QV_FRP_EIO;
      c_->last_error.set("TLS handshake failed: -0x%04x%s", static_cast<unsigned>(-code),
                         tls_failure_note(m_->tls));
      frp_log("[frp] TLS handshake failed: %s\n", c_->last_error.c_str());
    }
    return;
  }
  fail(QV_FRP_EIO, kConnectionLost);
}
