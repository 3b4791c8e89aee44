// Yamux frame headers on the wire and the control frames handled inline:
// pings, window updates and GoAway.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "wire/session.h"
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

using YamuxFrame = SessionFixture;

TEST_F(YamuxFrame, SendFrameWritesHeaderThenPayload) {
  const Bytes payload = text("hello");
  yamux_header h{0, 0, 0, 3, 5};
  ASSERT_EQ(0, yamux_send_frame(&s, &h, payload.data(), payload.size()));
  ASSERT_EQ(0, yamux_send_frame(&s, &h, nullptr, 5));  // no payload given: header only
  ASSERT_EQ(0, yamux_send_fin(&s, 3));
  // The second header still announces 5 bytes although none follow it, so a caller that passes no
  // payload has to put those bytes on the wire itself. The FIN is an empty data frame with flag
  // 0x4.
  EXPECT_EQ(cat({data(3, payload), hdr(0, 0, 3, 5), hdr(0, 0x4, 3, 0)}), peer.drain());
}

// Writing to a closed socket raises SIGPIPE by default, which would end the whole test process;
// reaching the -6 shows that the send reports the error instead.
TEST_F(YamuxFrame, SendToClosedPeerFailsWithoutSignal) {
  peer.close_peer();
  yamux_header h{0, 1, 0, 1, 1};
  EXPECT_EQ(-6, yamux_send_frame(&s, &h, nullptr, 0));
}

struct ControlCase {
  const char *name;
  Bytes frame;
  // 1 for a ping with SYN or a window update, even one for an unknown stream; 0 for a pong, data
  // or an unknown type; -4 for GoAway.
  int result;
  Bytes answer;         // what the client writes back
  int32_t window_after; // send window of stream 1 afterwards
};

TEST_F(YamuxFrame, ControlFrames) {
  const uint32_t id = open_stream();
  ASSERT_EQ(1u, id);
  // The cases share one session, so their order matters and the window adds up: 262144 + 1000 =
  // 263144, then + 24 = 263168, which the later rows must leave unchanged.
  const ControlCase cases[] = {
      {"ping with SYN is answered", ping(7), 1, {0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}, 262144},
      {"ping with ACK only is ignored", pong(7), 0, {}, 262144},
      {"window update raises the window", window_update(1, 1000), 1, {}, 263144},
      {"window update flags are not examined", window_update(1, 24, 0x8), 1, {}, 263168},
      {"window update for an unknown stream", window_update(99, 1000), 1, {}, 263168},
      {"GoAway", go_away(2), -4, {}, 263168},
      {"data is not a control frame", hdr(0, 0, 1, 0), 0, {}, 263168},
      {"unknown type", hdr(9, 0x1, 0, 0), 0, {}, 263168},
  };
  for (const ControlCase &c : cases) {
    SCOPED_TRACE(c.name);
    yamux_header h = yamux_decode_header(c.frame.data());
    EXPECT_EQ(c.result, yamux_handle_control_frame(&s, &h));
    // Draining in each round also keeps one case's answer from being counted in the next.
    EXPECT_EQ(c.answer, peer.drain());
    EXPECT_EQ(c.window_after, stream(1)->send_window);
  }
}

TEST_F(YamuxFrame, HugeWindowUpdateSaturatesInsteadOfWrapping) {
  open_stream();
  // Taken as a signed 32-bit number this increment is -1, so plain wrapping addition would shrink
  // the window from 262144 to 262143.
  yamux_header h = yamux_decode_header(window_update(1, 0xFFFFFFFFu).data());
  EXPECT_EQ(1, yamux_handle_control_frame(&s, &h));
  EXPECT_EQ(INT32_MAX, stream(1)->send_window);
}

TEST_F(YamuxFrame, PongIsLoggedOnlyWhenVerbose) {
  yamux_header h = yamux_decode_header(ping(42).data());
  {
    qvtest::StderrCapture cap;
    EXPECT_EQ(1, yamux_handle_control_frame(&s, &h));
    EXPECT_EQ("", cap.stop());
  }
  s.verbose = 1;
  qvtest::StderrCapture cap;
  EXPECT_EQ(1, yamux_handle_control_frame(&s, &h));
  EXPECT_EQ("[yamux] → Pong (value=42)\n", cap.stop());
  // Both pings were answered, so verbose affects the log line alone and not the reply.
  EXPECT_EQ(cat({pong(42), pong(42)}), peer.drain());
}

TEST_F(YamuxFrame, DiscardPayloadKeepsFraming) {
  // The ping directly behind the payload is the probe: discarding one byte too few or too many
  // would make the next 12 bytes decode as a different header.
  peer.send(cat({pattern(10000, 1), ping(5)}));
  ASSERT_EQ(0, yamux_discard_payload(&s, 10000));
  yamux_header h{};
  ASSERT_EQ(0, yamux_read_header(&s, &h));
  EXPECT_EQ(2, h.type);
  EXPECT_EQ(5u, h.length);
  // Everything sent has been consumed by now, so both calls below meet the end of the stream at
  // once and must fail rather than report success.
  peer.close_peer();
  EXPECT_EQ(-6, yamux_discard_payload(&s, 1));
  EXPECT_EQ(-6, yamux_read_header(&s, &h));
}

}  // namespace
