// Yamux frame header encoding, the session's bounded reads and writes,
// writing frames, and the control frames (ping, window update, GoAway)
// that may arrive at any moment.
#include <cstdio>

#include "qv_frp.h"
#include "wire/session.h"
#include "wire/transport.h"

namespace {

// Bytes thrown away per read when a payload nobody wants is skipped.
constexpr size_t kDiscardChunk = 4096;

void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t get_be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

}  // namespace

void yamux_encode_header(const yamux_header &h, uint8_t out[kYamuxHeaderSize]) {
  out[0] = h.version;
  out[1] = h.type;
  put_be16(out + 2, h.flags);
  put_be32(out + 4, h.stream_id);
  put_be32(out + 8, h.length);
}

yamux_header yamux_decode_header(const uint8_t in[kYamuxHeaderSize]) {
  return yamux_header{in[0], in[1], get_be16(in + 2), get_be32(in + 4), get_be32(in + 8)};
}

int yamux_io_recv(yamux_session *s, void *buf, size_t n) {
  if (s->broken) return QV_FRP_EIO;
  int rc = raw_io_recv_bounded(s->sock, s->tls, buf, n, s->stop, s->deadline_ms);
  // Part of a frame may have been consumed: nothing after it can be parsed.
  if (rc != 0) s->broken = 1;
  return rc;
}

int yamux_io_send(yamux_session *s, const void *buf, size_t n) {
  if (s->broken) return QV_FRP_EIO;
  // A cut frame, or a TLS record that mbed TLS would finish with the next
  // write's bytes, leaves the peer's framing broken.
  if (raw_io_send(s->sock, s->tls, buf, n) == 0) return QV_FRP_OK;
  s->broken = 1;
  return QV_FRP_EIO;
}

void yamux_set_deadline(yamux_session *s, int64_t ms_from_now) {
  int64_t at = qv_monotonic_ms() + (ms_from_now > 0 ? ms_from_now : 0);
  s->deadline_ms = at != 0 ? at : 1;  // 0 means none
}

void yamux_clear_deadline(yamux_session *s) { s->deadline_ms = 0; }

int yamux_read_header(yamux_session *s, yamux_header *h) {
  uint8_t raw[kYamuxHeaderSize];
  int rc = yamux_io_recv(s, raw, sizeof raw);
  if (rc != 0) return rc;
  *h = yamux_decode_header(raw);
  // Only version 0 is yamux: the rest of such a frame cannot be parsed.
  if (h->version != kYamuxVersion) {
    s->broken = 1;
    return QV_FRP_EPROTO;
  }
  return 0;
}

int yamux_send_frame(yamux_session *s, const yamux_header *h, const void *payload,
                     size_t payload_len) {
  uint8_t raw[kYamuxHeaderSize];
  yamux_encode_header(*h, raw);
  int rc = yamux_io_send(s, raw, sizeof raw);
  if (rc == 0 && payload && payload_len > 0) rc = yamux_io_send(s, payload, payload_len);
  return rc;
}

int yamux_send_fin(yamux_session *s, uint32_t stream_id) {
  yamux_header h{kYamuxVersion, kYamuxTypeData, kYamuxFlagFin, stream_id, 0};
  return yamux_send_frame(s, &h, nullptr, 0);
}

void yamux_grow_send_window(yamux_stream *st, uint32_t by) {
  // Saturate rather than wrap: a huge update must not turn the window
  // negative and stall every later send.
  int64_t w = static_cast<int64_t>(st->send_window) + by;
  st->send_window = w > INT32_MAX ? INT32_MAX : static_cast<int32_t>(w);
}

int yamux_handle_control_frame(yamux_session *s, const yamux_header *h) {
  switch (h->type) {
    case kYamuxTypePing: {
      if (!(h->flags & kYamuxFlagSyn)) return 0;
      yamux_header pong{kYamuxVersion, kYamuxTypePing, kYamuxFlagAck, 0, h->length};
      int rc = yamux_send_frame(s, &pong, nullptr, 0);
      if (rc != 0) return rc;
      if (s->verbose) fprintf(stderr, "[yamux] → Pong (value=%u)\n", h->length);
      return 1;
    }
    case kYamuxTypeGoAway:
      s->goaway = 1;
      s->goaway_code = h->length;
      return QV_FRP_EPROTO;
    case kYamuxTypeWindowUpdate:
      if (yamux_stream *st = yamux_find_stream(s, h->stream_id)) {
        yamux_grow_send_window(st, h->length);
        // Peers close their side with a FIN on a window update as often as
        // on a data frame.
        if (h->flags & kYamuxFlagFin) st->remote_fin = 1;
      }
      return 1;
    default:
      return 0;
  }
}

int yamux_discard_payload(yamux_session *s, size_t n) {
  uint8_t scratch[kDiscardChunk];
  while (n > 0) {
    size_t piece = n < sizeof scratch ? n : sizeof scratch;
    int rc = yamux_io_recv(s, scratch, piece);
    if (rc != 0) return rc;
    n -= piece;
  }
  return QV_FRP_OK;
}
