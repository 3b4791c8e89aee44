// Yamux frame headers to and from their 12 wire bytes, and a stream's
// send window grown by a window update.
#include "wire/frame.h"

namespace {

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

void yamux_grow_send_window(yamux_stream *st, uint32_t by) {
  // Saturate rather than wrap: a huge update must not turn the window
  // negative and stall every later send.
  int64_t w = static_cast<int64_t>(st->send_window) + by;
  st->send_window = w > INT32_MAX ? INT32_MAX : static_cast<int32_t>(w);
}
