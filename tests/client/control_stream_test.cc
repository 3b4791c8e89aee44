// The control stream on the engine, against a scripted server on a
// socketpair: messages queued beyond the stream's window wait for the
// server's window update instead of holding the thread, and bytes that
// wait too long (for window or for a socket that takes nothing) end the
// connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "client/control_stream.h"
#include "control_peer.h"
#include "wire/mux.h"

namespace {

using namespace ctltest;
using wiretest::Bytes;

std::atomic<int64_t> g_now{1000};
int64_t test_clock() { return g_now.load(); }

// A client whose control stream is open on the engine, the stream's send
// window brought to `window` first: the server grants more, or a message
// the server reads uses the rest.
struct OnEngine : ControlPeer {
  MuxConn *m = nullptr;
  explicit OnEngine(int32_t window) : ControlPeer(base_options()) {
    c->monotonic_ms = test_clock;
    m = c->mux;
    if (window > kYamuxInitialWindow) {
      peer.send(wiretest::window_update(1, static_cast<uint32_t>(window - kYamuxInitialWindow)));
      EXPECT_EQ(mux_read(m, 1 << 20), 0);
    } else if (window < kYamuxInitialWindow) {
      const std::string filler(static_cast<size_t>(kYamuxInitialWindow - window) - 9, 'f');
      EXPECT_TRUE(c->control->send('u', filler));
      int frames = 0;
      EXPECT_EQ(flush_and_read(filler.size() + 9, &frames).size(), filler.size() + 9);
    }
  }
  // Writes what is queued; the peer reads whole frames: the payload bytes
  // on the control stream, and how many data frames carried them.
  std::string flush_and_read(size_t payload, int *frames) {
    std::string got;
    *frames = 0;
    while (got.size() < payload) {
      (void)c->control->check_deadlines(g_now.load());  // frames what waited for room
      EXPECT_TRUE(mux_flush(m, g_now.load()));
      Bytes h = peer.read_exact(12);
      if (h.size() < 12) break;
      const uint32_t len = static_cast<uint32_t>(h[8]) << 24 | h[9] << 16 | h[10] << 8 | h[11];
      EXPECT_EQ(h[1], 0) << "a data frame";
      EXPECT_LE(len, payload - got.size());
      Bytes p = peer.read_exact(len);
      got.append(p.begin(), p.end());
      ++*frames;
    }
    return got;
  }
};

TEST(ControlStream, MessageBeyondTheWindowWaitsForTheWindowUpdate) {
  OnEngine e(100);
  ControlStream &cs = *e.c->control;
  const std::string body(300, 'b');
  ASSERT_TRUE(cs.send('x', body));  // returns at once: nothing waits for the server
  int frames = 0;
  std::string first = e.flush_and_read(100, &frames);
  ASSERT_EQ(first.size(), 100u) << "only the window's worth goes out";
  EXPECT_EQ(static_cast<uint8_t>(first[0]), 'x');
  EXPECT_TRUE(e.peer.drain().empty()) << "nothing beyond the window";

  e.peer.send(wiretest::window_update(1, 1000));
  ASSERT_EQ(mux_read(e.m, 1 << 20), 0);
  std::string rest = e.flush_and_read(9 + 300 - 100, &frames);
  EXPECT_EQ(first + rest, std::string(reinterpret_cast<const char *>(msg_frame('x', body).data()),
                                      msg_frame('x', body).size()));
  EXPECT_EQ(cs.result(), 0);
}

TEST(ControlStream, BytesWaitingBeyondTheSendLimitEndTheConnection) {
  struct Case {
    const char *name;
    int32_t window;  // 0: the bytes wait for window; else for the socket
  } cases[] = {{"window stays closed", 0}, {"server stops reading", 1 << 30}};
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    g_now = 1000;
    OnEngine e(tc.window);
    ControlStream &cs = *e.c->control;
    // A socket that takes nothing more: the peer does not read.
    const std::string body(64 * 1024, 'p');
    for (int i = 0; i < 64 && !(tc.window == 0 && i > 0); ++i) {
      ASSERT_TRUE(cs.send('x', body));
      ASSERT_TRUE(mux_flush(e.m, g_now.load()));
      ASSERT_EQ(cs.check_deadlines(g_now.load()), 0);
    }
    g_now += 14000;
    EXPECT_EQ(cs.check_deadlines(g_now.load()), 0) << "still within the limit";
    g_now += 2000;
    EXPECT_EQ(cs.check_deadlines(g_now.load()), QV_FRP_EIO);
    EXPECT_STREQ(qv_frp_strerror(e.c), "control connection lost");
  }
}

}  // namespace
