// Yamux frame headers on the wire, and a stream's send window grown by
// window updates.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "wire/frame.h"
#include "wire/yamux_peer.h"

namespace {

using namespace wiretest;

TEST(YamuxHeader, EncodesBigEndianAndDecodesBack) {
  const yamux_header syn{0, 1, 0x1, 1, 0};
  uint8_t raw[12];
  yamux_encode_header(syn, raw);
  EXPECT_EQ(hdr(1, 0x1, 1, 0), Bytes(raw, raw + 12));

  // Each multi-byte field holds distinct bytes, so a swapped byte or a shifted field shows up:
  // flags 0x0C05 must land as 0C 05 at offset 2, the stream id at offset 4 and the length at
  // offset 8.
  const yamux_header odd{0, 0, 0x0C05, 0x01020304, 0xA0B0C0D0};
  yamux_encode_header(odd, raw);
  EXPECT_EQ(Bytes({0, 0, 0x0C, 0x05, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}), Bytes(raw, raw + 12));
  yamux_header back = yamux_decode_header(raw);
  EXPECT_EQ(odd.flags, back.flags);
  EXPECT_EQ(odd.stream_id, back.stream_id);
  EXPECT_EQ(odd.length, back.length);

  // The version byte is carried through but not examined.
  const Bytes v7 = {7, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
  back = yamux_decode_header(v7.data());
  EXPECT_EQ(7, back.version);
  EXPECT_EQ(2, back.type);
  EXPECT_EQ(9u, back.length);
}

TEST(YamuxStreamWindow, HugeWindowUpdateSaturatesInsteadOfWrapping) {
  yamux_stream st{1, kYamuxInitialWindow, kYamuxInitialWindow, 1, 0};
  yamux_grow_send_window(&st, 0xFFFFFFFFu);
  EXPECT_EQ(INT32_MAX, st.send_window);
  yamux_grow_send_window(&st, 1);
  EXPECT_EQ(INT32_MAX, st.send_window);
}

}  // namespace
