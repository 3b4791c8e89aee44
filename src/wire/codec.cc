// The frp message frame header: a type byte and the body length as 8
// bytes big-endian.
#include "wire/codec.h"

void frp_encode_msg_header(uint8_t type, uint64_t len, uint8_t out[kFrpMsgHeaderSize]) {
  out[0] = type;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
}

uint64_t frp_decode_msg_len(const uint8_t head[kFrpMsgHeaderSize]) {
  uint64_t len = 0;
  for (size_t i = 1; i < kFrpMsgHeaderSize; ++i) len = len << 8 | head[i];
  return len;
}
