// The frp message codec: one message per call on the control stream, with
// the encryption layer applied to whole frames once it is switched on.
#include "wire/codec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv_frp.h"
#include "wire/cipher.h"
#include "wire/session.h"

namespace {

// frp_encrypt takes a signed 32-bit count; longer frames go in pieces,
// which gives the same bytes since the cipher stream runs on.
constexpr size_t kCipherPiece = 1u << 30;

int encrypt_all(frp_cipher_state *st, uint8_t *buf, size_t len) {
  while (len > 0) {
    size_t n = len < kCipherPiece ? len : kCipherPiece;
    int rc = frp_encrypt(st, buf, static_cast<int32_t>(n));
    if (rc != 0) return rc;
    buf += n;
    len -= n;
  }
  return QV_FRP_OK;
}

}  // namespace

void frp_encode_msg_header(uint8_t type, uint64_t len, uint8_t out[kFrpMsgHeaderSize]) {
  out[0] = type;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
}

uint64_t frp_decode_msg_len(const uint8_t head[kFrpMsgHeaderSize]) {
  uint64_t len = 0;
  for (size_t i = 1; i < kFrpMsgHeaderSize; ++i) len = len << 8 | head[i];
  return len;
}

int frp_write_msg(const frp_channel &ch, uint8_t type, const void *body, size_t len) {
  frp_cipher_state *cs = ch.cipher;
  if (cs->enabled && !cs->write_iv_sent) {
    // The IV travels in clear and in a send of its own, ahead of the first
    // encrypted frame.
    int rc = yamux_send_data(ch.session, ch.stream_id, cs->write_iv, sizeof cs->write_iv);
    if (rc != 0) return rc;
    cs->write_iv_sent = 1;
    if (ch.verbose) fprintf(stderr, "[frp] crypto: sent write IV\n");
  }
  if (len > SIZE_MAX - kFrpMsgHeaderSize) return QV_FRP_ENOMEM;
  const size_t total = len + kFrpMsgHeaderSize;
  auto *frame = static_cast<uint8_t *>(malloc(total));
  if (!frame) return QV_FRP_ENOMEM;
  frp_encode_msg_header(type, len, frame);
  if (len > 0) memcpy(frame + kFrpMsgHeaderSize, body, len);
  int rc = cs->enabled ? encrypt_all(cs, frame, total) : QV_FRP_OK;
  if (rc == 0) rc = yamux_send_data(ch.session, ch.stream_id, frame, total);
  free(frame);
  return rc;
}

namespace {

// Reads one message; frp_read_msg bounds it as a whole.
int read_msg(const frp_channel &ch, uint8_t *type, char *buf, size_t *len) {
  frp_cipher_state *cs = ch.cipher;
  yamux_session *s = ch.session;
  const uint32_t sid = ch.stream_id;
  if (cs->enabled && !cs->read_iv_received) {
    uint8_t iv[kFrpCipherIvSize];
    int rc = yamux_recv_data(s, sid, iv, sizeof iv);
    if (rc != 0) return rc;
    if (ch.verbose) fprintf(stderr, "[frp] crypto: received server IV\n");
    if (frp_cipher_start_read(cs, iv) != 0) return QV_FRP_EPROTO;
  }
  uint8_t head[kFrpMsgHeaderSize];
  int rc = yamux_recv_data(s, sid, head, sizeof head);
  if (rc == 0 && cs->enabled) rc = frp_decrypt(cs, head, sizeof head);
  if (rc != 0) return rc;
  *type = head[0];
  const uint64_t body_len = frp_decode_msg_len(head);
  if (body_len > kFrpMaxBody) return QV_FRP_EPROTO;
  auto *out = reinterpret_cast<uint8_t *>(buf);
  if (body_len > 0) {
    rc = yamux_recv_data(s, sid, out, body_len);
    if (rc == 0 && cs->enabled) rc = frp_decrypt(cs, out, static_cast<int32_t>(body_len));
    if (rc != 0) return rc;
  }
  out[body_len] = 0;
  *len = static_cast<size_t>(body_len);
  return QV_FRP_OK;
}

}  // namespace

int frp_read_msg(const frp_channel &ch, uint8_t *type, char *buf, size_t *len) {
  yamux_session *s = ch.session;
  if (!s->stop) s->stop = ch.stop;
  // A server that trickles bytes, pings or feeds other streams must not keep
  // one message's read going for ever; an earlier deadline of the caller's
  // stays in force and is restored afterwards.
  const int64_t outer = s->deadline_ms;
  yamux_set_deadline(s, ch.read_timeout_ms);
  if (outer != 0 && outer < s->deadline_ms) s->deadline_ms = outer;
  int rc = read_msg(ch, type, buf, len);
  s->deadline_ms = outer;
  return rc;
}
