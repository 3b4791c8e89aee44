// The control connection read as its bytes arrive, never waiting: yamux
// frames parsed piece by piece and the control stream's bytes decrypted
// and cut into frp messages, so that a frame whose rest is late holds up
// nothing but itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client.h"
#include "wire/codec.h"

class ControlReader {
 public:
  // Takes over the control connection where the blocking login and
  // registration left it: the rest of a data frame being read, bytes put
  // aside for the control stream, decrypted bytes TLS still holds.
  explicit ControlReader(qv_frp_client *c);
  ControlReader(const ControlReader &) = delete;
  ControlReader &operator=(const ControlReader &) = delete;

  // Gives the reader a fresh share of bytes to read in this cycle.
  void begin_cycle();

  // Reads what has arrived and handles the frames in it (pings answered,
  // window updates applied, window granted as the control stream's bytes
  // are consumed, other streams' payload thrown away) until a message is
  // complete or nothing more is there. 1 a message is ready (type(),
  // body(), body_len(), valid until the next call); 0 no more now (or this
  // cycle's share is used up); else the loop's result with last_error
  // written: -4 GoAway, -6 connection lost or the control stream reset.
  int next(int64_t now_ms);

  // Ends a message (or frame) that began more than the time a message may
  // take before now: 0, or -6 with "control connection lost".
  int check_deadline(int64_t now_ms);
  // When the unfinished message or frame must be complete; 0 when none.
  int64_t deadline_ms() const;

  // Bytes of the control stream already here, so a wait must not block.
  bool buffered() const;

  // The server's FIN on the control stream has come and every byte sent
  // before it has been read.
  bool stream_ended() const;

  uint8_t type() const { return msg_head_[0]; }
  const char *body() const { return body_; }
  size_t body_len() const { return static_cast<size_t>(body_len_); }

 private:
  bool need_iv() const;
  bool idle() const;
  void note_begun(int64_t now_ms);
  int lost();
  int on_header(const yamux_header &h);
  int take(uint8_t *at, size_t n);
  size_t wanted(uint8_t **at);

  qv_frp_client *c_;
  yamux_session *s_;
  uint32_t sid_;
  size_t share_ = 0;       // bytes still to read in this cycle
  int64_t begun_ms_ = 0;   // first byte of what is unfinished; 0: nothing is
  uint8_t head_[kYamuxHeaderSize];
  size_t head_got_ = 0;
  uint8_t iv_[kFrpCipherIvSize];
  size_t iv_got_ = 0;
  uint8_t msg_head_[kFrpMsgHeaderSize] = {};
  size_t msg_head_got_ = 0;
  uint64_t body_len_ = 0;
  size_t body_got_ = 0;
  bool complete_ = false;
  char body_[kFrpMsgBufSize];
};
