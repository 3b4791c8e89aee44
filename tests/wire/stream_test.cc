// Yamux stream data: exact reads with the pending frame and put-aside data,
// sends within the peer's window, and the wait for window updates.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "wire/session.h"
#include "wire/yamux_peer.h"

namespace {

using namespace wiretest;

struct YamuxStream : SessionFixture {
  void SetUp() override {
    SessionFixture::SetUp();
    ASSERT_EQ(1u, open_stream());
  }
  std::string recv_text(uint32_t id, size_t n, int want_rc = 0) {
    std::string out(n, '\0');
    EXPECT_EQ(want_rc, yamux_recv_data(&s, id, out.data(), n));
    return out;
  }
};

TEST_F(YamuxStream, ZeroLengthTransfersDoNotTouchTheConnection) {
  peer.close_peer();
  char c = 0;
  EXPECT_EQ(0, yamux_recv_data(&s, 1, &c, 0));
  EXPECT_EQ(0, yamux_send_data(&s, 1, &c, 0));
}

TEST_F(YamuxStream, ReadLeavesRestOfFramePendingAndConsumesItFirst) {
  const Bytes twenty = pattern(20, 5);
  peer.send(data(1, twenty));
  Bytes got(20);
  ASSERT_EQ(0, yamux_recv_data(&s, 1, got.data(), 9));
  EXPECT_EQ(11u, s.pending_len);
  EXPECT_EQ(1u, s.pending_stream);
  // Nothing else is on the wire: a header read here would time out.
  ASSERT_EQ(0, yamux_recv_data(&s, 1, got.data() + 9, 11));
  EXPECT_EQ(twenty, got);
  EXPECT_EQ(0u, s.pending_len);
}

TEST_F(YamuxStream, ReadHandlesControlFramesAndOtherStreams) {
  ASSERT_EQ(3u, open_stream());
  peer.send(cat({ping(9), pong(4), window_update(1, 10), data(7, pattern(6000, 1)),
                 data(3, text("for three")), hdr(7, 0, 0, 0), data(1, text("hello")),
                 data(3, text("!"), 0x4)}));
  EXPECT_EQ("hello", recv_text(1, 5));
  EXPECT_EQ(pong(9), peer.drain());
  EXPECT_EQ(262154, stream(1)->send_window);
  // Stream 3's data was put aside and is delivered to its reader in order.
  EXPECT_EQ(9u, yamux_buffered(&s, 3));
  EXPECT_EQ("for three", recv_text(3, 9));
  // The rest of stream 3 (with its FIN) is still on the wire.
  EXPECT_EQ("!", recv_text(3, 1));
  EXPECT_EQ(1, stream(3)->remote_fin);
}

TEST_F(YamuxStream, BufferedBytesComeBeforeNewFramesOfTheSameStream) {
  ASSERT_EQ(3u, open_stream());
  // While stream 3 is read, stream 1's first bytes arrive and are put aside.
  peer.send(cat({data(1, text("first ")), data(3, text("x")), data(1, text("second"))}));
  EXPECT_EQ("x", recv_text(3, 1));
  EXPECT_EQ("first second", recv_text(1, 12));
}

TEST_F(YamuxStream, GoAwayAndReadFailure) {
  peer.send(cat({data(1, text("ab")), go_away()}));
  EXPECT_EQ("ab", recv_text(1, 3, -4).substr(0, 2));
  peer.close_peer();
  char c;
  EXPECT_EQ(-6, yamux_recv_data(&s, 1, &c, 1));
}

TEST_F(YamuxStream, FinBeforeAllBytesFailsAndStopsSending) {
  peer.send(data(1, text("12345"), 0x4));
  EXPECT_EQ("12345", recv_text(1, 9, -6).substr(0, 5));
  EXPECT_EQ(1, stream(1)->remote_fin);
  EXPECT_EQ(-6, yamux_send_data(&s, 1, "x", 1));
  EXPECT_EQ(Bytes{}, peer.drain());
}

TEST_F(YamuxStream, FinOnWindowUpdateEndsTheStream) {
  // Peers close their side with a window update carrying FIN, too.
  peer.send(cat({data(1, text("ab")), window_update(1, 5, 0x4)}));
  EXPECT_EQ("ab", recv_text(1, 3, -6).substr(0, 2));
  EXPECT_EQ(1, stream(1)->remote_fin);
  EXPECT_EQ(262149, stream(1)->send_window);
  EXPECT_EQ(-6, yamux_send_data(&s, 1, "x", 1));
  EXPECT_EQ(Bytes{}, peer.drain());
}

TEST_F(YamuxStream, NoWindowUpdateAfterThePeersFin) {
  ASSERT_EQ(3u, open_stream());
  // Stream 3's data and FIN are put aside while stream 1 is read; taking
  // them later grants no window to a stream the peer has closed.
  peer.send(cat({data(3, pattern(200000, 4)), window_update(3, 0, 0x4), data(1, text("a"))}));
  EXPECT_EQ("a", recv_text(1, 1));
  EXPECT_EQ(1, stream(3)->remote_fin);
  const std::string got = recv_text(3, 200000);
  EXPECT_EQ(pattern(200000, 4), Bytes(got.begin(), got.end()));
  EXPECT_EQ(Bytes{}, peer.drain());
}

TEST_F(YamuxStream, DataFrameWithFinGrantsNoWindow) {
  // 131072 bytes read straight send no update; the next byte would bring
  // one, but it comes with the peer's FIN.
  const Bytes a = pattern(131072, 1);
  peer.send(cat({data(1, a), data(1, text("z"), 0x4)}));
  Bytes got(131073);
  ASSERT_EQ(0, yamux_recv_data(&s, 1, got.data(), got.size()));
  EXPECT_EQ(cat({a, text("z")}), got);
  EXPECT_EQ(1, stream(1)->remote_fin);
  EXPECT_EQ(Bytes{}, peer.drain());
}

TEST_F(YamuxStream, EmptyFinAfterCompleteReadIsSeenByTheNextRead) {
  peer.send(cat({data(1, text("abc")), hdr(0, 0x4, 1, 0)}));
  EXPECT_EQ("abc", recv_text(1, 3));
  EXPECT_EQ(0, stream(1)->remote_fin);
  recv_text(1, 1, -6);
  EXPECT_EQ(1, stream(1)->remote_fin);
  // Once the FIN is known, a read fails at once instead of waiting.
  recv_text(1, 1, -6);
}

TEST_F(YamuxStream, FinWithMoreThanWantedKeepsTheRestReadable) {
  peer.send(data(1, text("abcdef"), 0x4));
  EXPECT_EQ("abcd", recv_text(1, 4));
  EXPECT_EQ("ef", recv_text(1, 2));
  recv_text(1, 1, -6);
}

TEST_F(YamuxStream, ReceiveWindowAccountingOfDirectReads) {
  // Frames totalling 131072 bytes send no update; one more byte sends one
  // that restores 262144.
  const Bytes a = pattern(65536, 1), b = pattern(65536, 2), c = pattern(1, 3);
  peer.send(cat({data(1, a), data(1, b), data(1, c)}));
  Bytes got(131073);
  ASSERT_EQ(0, yamux_recv_data(&s, 1, got.data(), 131072));
  EXPECT_EQ(131072, stream(1)->recv_window);
  EXPECT_EQ(Bytes{}, peer.drain());
  ASSERT_EQ(0, yamux_recv_data(&s, 1, got.data() + 131072, 1));
  EXPECT_EQ(262144, stream(1)->recv_window);
  EXPECT_EQ(window_update(1, 131073), peer.drain());
  EXPECT_EQ(cat({a, b, c}), got);
}

TEST_F(YamuxStream, FrameBeyondWindowFailsTheRead) {
  peer.send(hdr(0, 0, 1, 262145));
  char c;
  EXPECT_EQ(-4, yamux_recv_data(&s, 1, &c, 1));
}

// The same byte stream, written in pieces of every size from 1 byte up and
// read in pieces of several sizes, gives the same result: frames split and
// joined at every boundary.
TEST_F(YamuxStream, FramesSplitAndJoinedAtEveryBoundary) {
  const Bytes p1 = pattern(300, 1), p2 = pattern(5000, 2), p3 = pattern(17, 3);
  const Bytes script = cat({ping(1), data(1, p1), window_update(1, 5), data(3, text("three")),
                            data(9, pattern(100, 4)), pong(2), data(1, p2), ping(2),
                            data(1, p3)});
  const Bytes want = cat({p1, p2, p3});
  for (size_t piece : {1u, 2u, 5u, 11u, 12u, 13u, 100u, 4096u, 65536u}) {
    for (size_t read_size : {size_t{1}, size_t{9}, size_t{300}, want.size()}) {
      SCOPED_TRACE("write pieces " + std::to_string(piece) + ", reads of " + std::to_string(read_size));
      yamux_session_init(&s, peer.client_fd(), nullptr, false);
      ASSERT_EQ(1u, open_stream());
      ASSERT_EQ(3u, open_stream());
      std::thread writer([&] {
        for (size_t i = 0; i < script.size(); i += piece)
          peer.send(Bytes(script.begin() + i, script.begin() + std::min(script.size(), i + piece)));
      });
      Bytes got(want.size());
      for (size_t i = 0; i < want.size(); i += read_size)
        ASSERT_EQ(0, yamux_recv_data(&s, 1, got.data() + i, std::min(read_size, want.size() - i)));
      writer.join();
      EXPECT_EQ(want, got);
      EXPECT_EQ("three", recv_text(3, 5));
      EXPECT_EQ(cat({pong(1), pong(2)}), peer.drain());
    }
  }
}

TEST_F(YamuxStream, SendSplitsIntoFramesWithinWindow) {
  const Bytes payload = pattern(100000, 7);
  ASSERT_EQ(0, yamux_send_data(&s, 1, payload.data(), payload.size()));
  std::vector<Frame> frames = split_frames(peer.drain());
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(hdr(0, 0, 1, 65535), frames[0].head);
  EXPECT_EQ(hdr(0, 0, 1, 34465), frames[1].head);
  EXPECT_EQ(payload, cat({frames[0].payload, frames[1].payload}));
  EXPECT_EQ(262144 - 100000, stream(1)->send_window);
}

TEST_F(YamuxStream, SendOnUnknownStreamFails) {
  EXPECT_EQ(-6, yamux_send_data(&s, 5, "x", 1));
  yamux_session empty{};
  EXPECT_EQ(-6, yamux_send_data(&empty, 1, "x", 1));
  EXPECT_EQ(Bytes{}, peer.drain());
}

// Sends 10 bytes with a window of 4: a 4-byte frame, then a wait during which
// the peer sends data for the stream and a window update of 100; the rest
// follows, and the stream's data is delivered afterwards in order.
void send_waiting_for_window(SessionFixture &f) {
  yamux_session &s = f.s;
  f.stream(1)->send_window = 4;
  std::thread server([&] {
    Bytes first = f.peer.read_exact(12 + 4);
    EXPECT_EQ(cat({hdr(0, 0, 1, 4), text("0123")}), first);
    f.peer.send(cat({ping(5), data(1, text("while ")), data(1, text("waiting")),
                     hdr(0, 0, 1, 0), window_update(1, 100)}));
  });
  ASSERT_EQ(0, yamux_send_data(&s, 1, "0123456789", 10));
  server.join();
  EXPECT_EQ(cat({pong(5), hdr(0, 0, 1, 6), text("456789")}), f.peer.drain());
  EXPECT_EQ(94, f.stream(1)->send_window);
  f.peer.send(data(1, text(" and after")));
  std::string got(23, '\0');
  ASSERT_EQ(0, yamux_recv_data(&s, 1, got.data(), got.size()));
  EXPECT_EQ("while waiting and after", got);
}

TEST_F(YamuxStream, SendWaitsForWindowAndKeepsArrivingData) { send_waiting_for_window(*this); }

TEST_F(YamuxStream, SendWaitWorksOnSocketNumbersAbove1023) {
  rlimit rl{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  const rlim_t want = 1500;
  if (rl.rlim_cur <= want) {
    if (rl.rlim_max <= want) GTEST_SKIP() << "descriptor limit too low";
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
  }
  ASSERT_TRUE(peer.move_client_fd(static_cast<int>(want)));
  s.sock = peer.client_fd();
  send_waiting_for_window(*this);
}

TEST_F(YamuxStream, SendWaitMovesAPendingFrameAsideFirst) {
  // A read leaves 11 bytes of a frame pending; a send that must wait reads
  // headers, so the pending bytes are put aside before and still delivered.
  peer.send(data(1, pattern(20, 1)));
  Bytes got(20);
  ASSERT_EQ(0, yamux_recv_data(&s, 1, got.data(), 9));
  stream(1)->send_window = 0;
  peer.send(window_update(1, 8));
  ASSERT_EQ(0, yamux_send_data(&s, 1, "abc", 3));
  EXPECT_EQ(cat({hdr(0, 0, 1, 3), text("abc")}), peer.drain());
  ASSERT_EQ(0, yamux_recv_data(&s, 1, got.data() + 9, 11));
  EXPECT_EQ(pattern(20, 1), got);
}

TEST_F(YamuxStream, SendWaitFailures) {
  struct Case {
    const char *name;
    Bytes script;
    int rc;
  } cases[] = {
      {"GoAway", go_away(), -4},
      {"data beyond the receive window", hdr(0, 0, 1, 262145), -4},
      {"connection closed", {}, -6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OpenedSession os;
    os.s.streams[0].send_window = 0;
    os.peer.send(c.script);
    if (c.script.empty()) os.peer.close_peer();
    EXPECT_EQ(c.rc, yamux_send_data(&os.s, 1, "x", 1));
  }
}

TEST_F(YamuxStream, WindowThatStaysClosedTimesOutWhilePingsAreAnswered) {
  stream(1)->send_window = 0;
  std::thread server([&] {
    for (uint32_t i = 1; i <= 3; ++i) {
      peer.send(ping(i));
      EXPECT_EQ(pong(i), peer.read_exact(12));
    }
  });
  EXPECT_EQ(-10, yamux_send_data(&s, 1, "x", 1));
  server.join();
  EXPECT_EQ(Bytes{}, peer.drain());  // nothing was sent on the stream
}

}  // namespace

namespace {

using namespace wiretest;

// Sends what it is given, in order, on a thread of its own, so that a test
// can queue more than the socket buffer holds before the client reads.
class Feeder {
 public:
  explicit Feeder(Peer &peer) : peer_(peer), thread_([this] { run(); }) {}
  ~Feeder() {
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void push(Bytes b) {
    {
      std::lock_guard<std::mutex> g(lock_);
      queue_.push_back(std::move(b));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock<std::mutex> g(lock_);
      cv_.wait(g, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Bytes b = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      peer_.send(b);
    }
  }
  Peer &peer_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Bytes> queue_;
  bool done_ = false;
  std::thread thread_;
};

// A peer that sends as much as the client's window updates allow, while
// the reader takes its bytes late or not at all (it waits to send, and it
// opens another stream meanwhile): the bytes the client holds plus what the
// peer may still send never exceed one window, and consuming them gives
// the window back.
TEST_F(YamuxStream, ReaderThatLagsNeverHoldsMoreThanOneWindow) {
  int64_t granted = kYamuxInitialWindow, sent = 0, consumed = 0;
  Bytes all_sent, all_read;
  Feeder feeder(peer);
  // Takes the client's window updates for stream 1 and checks the credit.
  auto account = [&] {
    for (const Frame &f : split_frames(peer.drain()))
      if (f.head[1] == kYamuxTypeWindowUpdate && f.head[7] == 1)
        granted += yamux_decode_header(f.head.data()).length;
    EXPECT_LE(granted - consumed, kYamuxInitialWindow) << "sent " << sent << ", consumed " << consumed;
  };
  // Sends all the credit there is as one frame, then the given frames.
  auto send_credit = [&](const Bytes &after) {
    const Bytes payload = pattern(static_cast<size_t>(granted - sent), static_cast<uint8_t>(sent));
    all_sent.insert(all_sent.end(), payload.begin(), payload.end());
    sent = granted;
    feeder.push(cat({payload.empty() ? Bytes{} : data(1, payload), after}));
  };
  auto read = [&](size_t n) {
    Bytes got(n);
    ASSERT_EQ(0, yamux_recv_data(&s, 1, got.data(), n));
    all_read.insert(all_read.end(), got.begin(), got.end());
    consumed += static_cast<int64_t>(n);
  };

  // The reader takes one byte of a full-window frame.
  send_credit({});
  read(1);
  account();
  // It waits to send: the rest of the frame and what follows are put aside.
  for (int round = 0; round < 3; ++round) {
    stream(1)->send_window = 0;
    send_credit(window_update(1, 1));
    ASSERT_EQ(0, yamux_send_data(&s, 1, "x", 1));
    account();
  }
  // It opens stream 3 while stream 1's credit arrives.
  send_credit(ack(3));
  uint32_t id = 0;
  ASSERT_EQ(0, yamux_open_stream(&s, &id));
  account();
  // Now it reads, in pieces, and the peer goes on sending what it may.
  for (int round = 0; round < 12; ++round) {
    read(50000);
    account();
    send_credit({});
  }
  read(static_cast<size_t>(sent - consumed));
  account();
  EXPECT_GT(sent, 2 * kYamuxInitialWindow);  // the window came back as bytes were taken
  EXPECT_EQ(all_sent, all_read);
}

}  // namespace
