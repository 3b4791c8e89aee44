// The control stream of a session on the connection's yamux engine, from
// its opening SYN on: the server's bytes decrypted and cut into frp
// messages as they arrive, and messages queued for the server, encrypted,
// and sent within the stream's window as the socket takes them; the
// stream's encryption layer is its own. Nothing here waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "client/client.h"
#include "wire/cipher.h"
#include "wire/codec.h"
#include "wire/mux.h"

// Longest time one message may take to arrive when the client sets no
// heartbeat time-out, in seconds.
constexpr int64_t kFrpDefaultReadTimeoutS = 90;

// The time one control message may take to arrive: the client's heartbeat
// time-out (kFrpDefaultReadTimeoutS when 0 or less), in milliseconds.
int64_t frp_read_timeout_ms(const qv_frp_client *c);

class ControlStream final : public MuxHandler {
 public:
  // Opens the connection's next stream (its SYN queued) and joins its
  // stream table; acknowledged() once the server has taken it.
  ControlStream(qv_frp_client *c, MuxConn *m);
  ~ControlStream() override;
  ControlStream(const ControlStream &) = delete;
  ControlStream &operator=(const ControlStream &) = delete;

  // Queues one message (the write IV first, when it is the first one
  // encrypted). false with last_error written when it cannot be built.
  bool send(uint8_t type, const std::string &body);

  bool acknowledged() const { return acked_; }
  uint32_t id() const { return sid_; }

  // Switches the encryption layer on after a login: a fresh key from the
  // token and a write IV. 0, or -4 with the reason in last_error.
  int enable_cipher();
  const frp_cipher_state &cipher() const { return cipher_; }

  // A complete message is waiting; next takes the oldest into type()/body().
  bool has_message() const { return !inbox_.empty(); }
  void next();
  uint8_t type() const { return type_; }
  const std::string &body() const { return body_; }

  // 0 while the stream stands; else the loop's result, last_error written:
  // -4 GoAway (the client's goaway_seen set), -6 connection lost, the
  // stream reset or closed.
  int result() const { return result_; }

  // The server's FIN has come and every message before it has been taken.
  bool ended() const { return remote_fin_ && inbox_.empty(); }

  // When the unfinished message must be complete (0: none); 0 or -6 with
  // "control connection lost" once that has passed. Queued bytes that
  // wait longer than the send limit end the connection the same way.
  int64_t deadline_ms() const;
  int check_deadlines(int64_t now_ms);

  // MuxHandler.
  bool on_header(const yamux_header &h) override;
  bool on_payload(const uint8_t *p, size_t n) override;
  bool on_fin() override;
  bool on_goaway(uint32_t code) override;
  bool on_parsed() override { return true; }
  void on_conn_end(bool failed) override;

 private:
  bool fail(int code, const char *text);
  void take(const uint8_t *p, size_t n);
  void pump_out();

  qv_frp_client *c_;
  MuxConn *m_;
  uint32_t sid_;
  int32_t send_window_;
  int32_t recv_window_;
  bool remote_fin_ = false;
  bool acked_ = false;
  int result_ = 0;
  frp_cipher_state cipher_{};

  // The message being cut: the server's IV first, then header and body.
  uint8_t iv_[kFrpCipherIvSize];
  size_t iv_got_ = 0;
  uint8_t head_[kFrpMsgHeaderSize] = {};
  size_t head_got_ = 0;
  uint64_t body_len_ = 0;
  std::string partial_;
  int64_t begun_ms_ = 0;  // first byte of the unfinished message; 0: none
  int64_t frame_begun_ms_ = 0;  // a yamux frame is part-read since; 0: none
  std::deque<std::pair<uint8_t, std::string>> inbox_;
  uint8_t type_ = 0;
  std::string body_;

  // Bytes for the server not yet framed (waiting for window or room).
  std::string out_;
  int64_t out_waiting_ms_ = 0;  // since when out_ waits for window
};
