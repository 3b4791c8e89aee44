// Opening yamux streams, the data-frame intake with its receive-window
// accounting, and the receive buffers that keep put-aside data.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "wire/session.h"
#include "wire/yamux_peer.h"

namespace {

using namespace wiretest;

using YamuxOpen = SessionFixture;

TEST_F(YamuxOpen, FirstStreamsGetOddIdsAndSendSyn) {
  peer.send(ack(1));
  uint32_t id = 0;
  ASSERT_EQ(0, yamux_open_stream(&s, &id));
  EXPECT_EQ(1u, id);
  EXPECT_EQ(Bytes({0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}), peer.drain());
  EXPECT_EQ(3u, open_stream());
  ASSERT_EQ(2, s.stream_count);
  EXPECT_EQ(1, s.streams[0].established);
  EXPECT_EQ(262144, s.streams[1].send_window);
  EXPECT_EQ(262144, s.streams[1].recv_window);
}

TEST_F(YamuxOpen, AckWithWindowRaisesSendWindowAndIsLogged) {
  s.verbose = 1;
  peer.send(window_update(1, 4096, 0x2));
  qvtest::StderrCapture cap;
  uint32_t id = 0;
  ASSERT_EQ(0, yamux_open_stream(&s, &id));
  std::string log = cap.stop();
  EXPECT_EQ(262144 + 4096, stream(1)->send_window);
  EXPECT_NE(std::string::npos, log.find("[yamux] → SYN stream=1\n"));
  EXPECT_NE(std::string::npos, log.find("[yamux] ← type=1 flags=0x0002 stream=1 len=4096\n"));
  EXPECT_NE(std::string::npos, log.find("[yamux] stream 1 established (window=266240)\n"));
}

TEST_F(YamuxOpen, WaitHandlesOtherFramesUntilItsAck) {
  open_stream();  // stream 1
  // While stream 3 opens: an ACK for stream 1 (not ours), a ping, a window
  // update for stream 1, data for stream 1 and for unknown stream 9, and a
  // FIN for stream 1, then the real ACK.
  peer.send(cat({ack(1), ping(11), window_update(1, 50), data(1, text("early")),
                 data(9, pattern(5000, 3)), hdr(0, 0x4, 1, 0), ack(3)}));
  uint32_t id = 0;
  ASSERT_EQ(0, yamux_open_stream(&s, &id));
  EXPECT_EQ(3u, id);
  EXPECT_EQ(cat({hdr(1, 0x1, 3, 0), pong(11)}), peer.drain());
  EXPECT_EQ(262144 + 50, stream(1)->send_window);
  EXPECT_EQ(1, stream(1)->remote_fin);
  // The data for stream 1 is kept for its reader, not lost.
  ASSERT_EQ(5u, yamux_buffered(&s, 1));
  char buf[5];
  EXPECT_EQ(0, yamux_recv_data(&s, 1, buf, 5));
  EXPECT_EQ("early", std::string(buf, 5));
}

TEST_F(YamuxOpen, AckThatAlsoCarriesFinEndsTheStream) {
  peer.send(window_update(1, 100, 0x2 | 0x4));
  uint32_t id = 0;
  ASSERT_EQ(0, yamux_open_stream(&s, &id));
  EXPECT_EQ(262144 + 100, stream(1)->send_window);
  EXPECT_EQ(1, stream(1)->remote_fin);
  peer.drain();
  EXPECT_EQ(-6, yamux_send_data(&s, 1, "x", 1));
  EXPECT_EQ(Bytes{}, peer.drain());
}

TEST_F(YamuxOpen, DataFrameCarryingTheAckKeepsItsPayload) {
  peer.send(cat({hdr(0, 0x2, 1, 3), text("abc"), data(1, text("def"))}));
  uint32_t id = 0;
  ASSERT_EQ(0, yamux_open_stream(&s, &id));
  char buf[6];
  ASSERT_EQ(0, yamux_recv_data(&s, id, buf, 6));
  EXPECT_EQ("abcdef", std::string(buf, 6));
}

TEST_F(YamuxOpen, GoAwayDuringWaitFails) {
  peer.send(cat({ping(1), go_away()}));
  uint32_t id = 77;
  EXPECT_EQ(-4, yamux_open_stream(&s, &id));
  EXPECT_EQ(77u, id);
}

TEST_F(YamuxOpen, HundredPingsAreAnsweredThenTimesOut) {
  Bytes pings;
  for (uint32_t i = 0; i < 100; ++i) pings = cat({pings, ping(i)});
  peer.send(cat({pings, ack(1)}));
  uint32_t id = 0;
  EXPECT_EQ(-7, yamux_open_stream(&s, &id));
  Bytes want = hdr(1, 0x1, 1, 0);
  for (uint32_t i = 0; i < 100; ++i) want = cat({want, pong(i)});
  EXPECT_EQ(want, peer.drain());
  EXPECT_EQ(1, s.stream_count);  // the stream stays in the table
  EXPECT_EQ(0, s.streams[0].established);
}

TEST_F(YamuxOpen, ReadFailureAndFullTable) {
  peer.close_peer();
  uint32_t id = 0;
  EXPECT_EQ(-6, yamux_open_stream(&s, &id));
}

TEST_F(YamuxOpen, SixtyFifthStreamFailsWithoutSending) {
  for (int i = 0; i < kYamuxMaxStreams; ++i) open_stream();
  uint32_t id = 0;
  EXPECT_EQ(-1, yamux_open_stream(&s, &id));
  EXPECT_EQ(Bytes{}, peer.drain());
  EXPECT_EQ(64, s.stream_count);
}

using YamuxIntake = SessionFixture;

TEST_F(YamuxIntake, WindowUpdateOnlyBelowHalf) {
  open_stream();
  // 131072 bytes announced: no update yet.
  yamux_header h{0, 0, 0, 1, 131072};
  ASSERT_EQ(0, yamux_data_intake(&s, &h));
  EXPECT_EQ(131072, stream(1)->recv_window);
  EXPECT_EQ(Bytes{}, peer.drain());
  // One more byte: 131071 left, so the whole window is granted back.
  h.length = 1;
  ASSERT_EQ(0, yamux_data_intake(&s, &h));
  EXPECT_EQ(262144, stream(1)->recv_window);
  EXPECT_EQ(window_update(1, 131073), peer.drain());
  // Unknown streams and empty frames are not accounted.
  h.stream_id = 5;
  h.length = 300000;
  EXPECT_EQ(0, yamux_data_intake(&s, &h));
  h.stream_id = 1;
  h.length = 0;
  EXPECT_EQ(0, yamux_data_intake(&s, &h));
  EXPECT_EQ(262144, stream(1)->recv_window);
  EXPECT_EQ(Bytes{}, peer.drain());
}

TEST_F(YamuxIntake, FrameBeyondReceiveWindowIsAProtocolFailure) {
  open_stream();
  yamux_header h{0, 0, 0, 1, 262145};
  EXPECT_EQ(-4, yamux_data_intake(&s, &h));
  h.length = 262144;  // exactly the window is allowed
  EXPECT_EQ(0, yamux_data_intake(&s, &h));
  EXPECT_EQ(window_update(1, 262144), peer.drain());
}

TEST_F(YamuxIntake, PutAsideDataHoldsWindowUntilTaken) {
  open_stream();
  const Bytes big = pattern(200000, 9);
  peer.send(data(1, big));
  yamux_header h{};
  ASSERT_EQ(0, yamux_read_header(&s, &h));
  ASSERT_EQ(0, yamux_put_aside(&s, &h));
  // 200000 bytes held: no window granted although less than half is left.
  EXPECT_EQ(62144, stream(1)->recv_window);
  EXPECT_EQ(200000u, yamux_buffered(&s, 1));
  EXPECT_EQ(Bytes{}, peer.drain());

  // The peer can send no more than the rest of the window.
  peer.send(hdr(0, 0, 1, 62145));
  ASSERT_EQ(0, yamux_read_header(&s, &h));
  EXPECT_EQ(-4, yamux_put_aside(&s, &h));

  // Taking the bytes grants the window for them, oldest bytes first.
  Bytes got(150000);
  ASSERT_EQ(150000u, yamux_take_buffered(&s, 1, got.data(), got.size()));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 150000), got);
  EXPECT_EQ(window_update(1, 150000), peer.drain());
  EXPECT_EQ(212144, stream(1)->recv_window);
  ASSERT_EQ(50000u, yamux_take_buffered(&s, 1, got.data(), got.size()));
  EXPECT_EQ(Bytes(big.begin() + 150000, big.end()), Bytes(got.begin(), got.begin() + 50000));
  EXPECT_EQ(0u, yamux_take_buffered(&s, 1, got.data(), got.size()));
  // 50000 more would leave 262144 - 50000 = 212144: above half, no update.
  EXPECT_EQ(Bytes{}, peer.drain());
}

TEST_F(YamuxIntake, PutAsideOfUnknownStreamThrowsAwayAndKeepsFraming) {
  open_stream();
  peer.send(cat({data(7, pattern(9000, 1), 0x4), ping(3)}));
  yamux_header h{};
  ASSERT_EQ(0, yamux_read_header(&s, &h));
  ASSERT_EQ(0, yamux_put_aside(&s, &h));
  ASSERT_EQ(0, yamux_read_header(&s, &h));
  EXPECT_EQ(2, h.type);
  EXPECT_EQ(0u, yamux_buffered(&s, 1));
  EXPECT_EQ(0, stream(1)->remote_fin);
}

TEST_F(YamuxIntake, ReceiveBufferGrowsByDoubling) {
  open_stream();
  yamux_stream *st = stream(1);
  peer.send(pattern(70000, 1));
  ASSERT_EQ(0, yamux_buffer_stream_data(&s, st, 10));
  EXPECT_EQ(65536u, st->recv_cap);
  ASSERT_EQ(0, yamux_buffer_stream_data(&s, st, 69990));
  EXPECT_EQ(131072u, st->recv_cap);
  EXPECT_EQ(70000u, st->recv_len);
  EXPECT_EQ(0, memcmp(st->recv_buf, pattern(70000, 1).data(), 70000));
  peer.close_peer();
  EXPECT_EQ(-6, yamux_buffer_stream_data(&s, st, 1));
}

TEST_F(YamuxIntake, ResetFreesBuffersAndClearsTheRecord) {
  open_stream();
  open_stream();
  peer.send(cat({pattern(100, 1), pattern(150000, 2)}));
  ASSERT_EQ(0, yamux_buffer_stream_data(&s, stream(1), 100));
  ASSERT_EQ(0, yamux_buffer_stream_data(&s, stream(3), 150000));
  s.pending_len = 4;
  yamux_session_reset(&s);
  EXPECT_EQ(0, s.stream_count);
  EXPECT_EQ(0u, s.pending_len);
  EXPECT_EQ(0u, s.next_stream_id);
  EXPECT_EQ(nullptr, s.streams[0].recv_buf);
  EXPECT_EQ(nullptr, s.streams[1].recv_buf);
  // The record can be set up again (the leak checker sees the old buffers freed).
  yamux_session_init(&s, peer.client_fd(), nullptr, true);
  EXPECT_EQ(1u, s.next_stream_id);
  EXPECT_EQ(1, s.verbose);
  EXPECT_EQ(peer.client_fd(), s.sock);
}

}  // namespace
