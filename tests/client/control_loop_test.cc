// The control loop against a scripted server on a socketpair: stop
// requests, the heartbeat and its verdict, the control frames it acts on or
// skips, and how it ends when the connection breaks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "client/session.h"
#include "control_peer.h"
#include "wire/mux.h"
#include "work/work_conn.h"

namespace {

using namespace ctltest;
using namespace std::chrono;
using wiretest::Bytes;

// Runs control_loop on its own thread; the result arrives in the future.
struct Loop {
  ControlPeer &cp;
  std::future<int> result;
  explicit Loop(ControlPeer &p) : cp(p) {
    result = std::async(std::launch::async, [this] { return control_loop(cp.c); });
  }
  // The loop's result, or 1000 when it has not ended within the limit (it
  // is then stopped, so that the test ends).
  int wait(milliseconds limit = milliseconds(5000)) {
    if (result.wait_for(limit) != std::future_status::ready) {
      qv_frp_stop(cp.c);
      result.wait();
      return 1000;
    }
    return result.get();
  }
  ~Loop() {
    if (result.valid()) {
      qv_frp_stop(cp.c);
      result.wait();
    }
  }
};

struct Registered : ControlPeer {
  explicit Registered(qv_frp_options o = base_options()) : ControlPeer(o) { enable_cipher(); }
};

TEST(ControlLoop, StopBeforeTheStartReadsAndSendsNothing) {
  Registered cp;
  qv_frp_stop(cp.c);
  EXPECT_EQ(control_loop(cp.c), QV_FRP_ESTOPPED);
  EXPECT_TRUE(cp.peer.drain().empty());
}

TEST(ControlLoop, StopWhileTheServerIsSilentIsSeenWithinASecond) {
  Registered cp;
  Loop loop(cp);
  std::this_thread::sleep_for(milliseconds(300));
  auto asked = steady_clock::now();
  qv_frp_stop(cp.c);
  EXPECT_EQ(loop.wait(milliseconds(3000)), QV_FRP_ESTOPPED);
  EXPECT_LT(steady_clock::now() - asked, milliseconds(1500));
}

TEST(ControlLoop, PingsAtTheIntervalAndEndsWithoutPong) {
  qv_frp_options o = base_options();
  o.heartbeat_interval = 1;
  o.heartbeat_timeout = 2;
  Registered cp(o);
  auto start = steady_clock::now();
  Loop loop(cp);
  Msg first = cp.read_msg();
  EXPECT_EQ(first.type, 'h');
  EXPECT_NE(first.body.find("\"privilege_key\":\""), std::string::npos);
  EXPECT_EQ(cp.read_msg().type, 'h');
  EXPECT_EQ(loop.wait(), QV_FRP_ETIMEOUT);
  EXPECT_GE(steady_clock::now() - start, milliseconds(2000));
  EXPECT_STREQ(qv_frp_strerror(cp.c), "heartbeat timeout (2 seconds)");
}

TEST(ControlLoop, PongsKeepTheSessionAlive) {
  qv_frp_options o = base_options();
  o.heartbeat_interval = 1;
  o.heartbeat_timeout = 2;
  Registered cp(o);
  const int64_t started = qv_monotonic_ms();
  Loop loop(cp);
  for (int i = 0; i < 4; ++i) {  // four seconds: twice the time-out
    ASSERT_EQ(cp.read_msg().type, 'h');
    cp.send_msg('4', "{}");
  }
  EXPECT_EQ(loop.result.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_GE(cp.c->last_pong.load(), started + 2500);
  qv_frp_stop(cp.c);
  EXPECT_EQ(loop.wait(), QV_FRP_ESTOPPED);
}

// What the loop does with one frame or message; "running" means it went on.
TEST(ControlLoop, ControlFramesAndTheirOutcome) {
  struct Case {
    const char *name;
    std::function<void(ControlPeer &)> send;
    int expect;  // the loop's result, or 1 for still running
    const char *error;
  } cases[] = {
      {"unknown message type", [](ControlPeer &p) { p.send_msg('x', "{\"a\":1}"); }, 1, ""},
      {"late NewProxyResp", [](ControlPeer &p) { p.send_msg('2', "{}"); }, 1, ""},
      {"data for another stream",
       [](ControlPeer &p) { p.peer.send(wiretest::data(5, wiretest::pattern(300, 1))); }, 1, ""},
      {"window update", [](ControlPeer &p) { p.peer.send(wiretest::window_update(1, 1000)); }, 1,
       ""},
      {"GoAway", [](ControlPeer &p) { p.peer.send(wiretest::go_away()); }, QV_FRP_EPROTO,
       "yamux GoAway received"},
      {"body over the limit",
       [](ControlPeer &p) { p.send_msg('4', std::string(20000, ' ')); }, QV_FRP_EIO,
       "control connection lost"},
      {"server closed", [](ControlPeer &p) { p.peer.close_peer(); }, QV_FRP_EIO,
       "control connection lost"},
      {"FIN on the control stream",
       [](ControlPeer &p) { p.peer.send(wiretest::data(1, {}, kYamuxFlagFin)); }, QV_FRP_EIO,
       "control stream closed by the server"},
      {"FIN on a window update of the control stream",
       [](ControlPeer &p) { p.peer.send(wiretest::window_update(1, 0, kYamuxFlagFin)); }, QV_FRP_EIO,
       "control stream closed by the server"},
      {"FIN on another stream",
       [](ControlPeer &p) { p.peer.send(wiretest::data(5, {}, kYamuxFlagFin)); }, 1, ""},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    Registered cp;
    cp.send_msg('4', "{}");  // the server's IV goes out first
    Loop loop(cp);
    tc.send(cp);
    if (tc.expect == 1) {
      // Still running and still reading: a Pong after it is acted on.
      const int64_t before = cp.c->last_pong.load();
      std::this_thread::sleep_for(milliseconds(1100));
      cp.send_msg('4', "{}");
      std::this_thread::sleep_for(milliseconds(300));
      EXPECT_EQ(loop.result.wait_for(milliseconds(0)), std::future_status::timeout);
      EXPECT_GT(cp.c->last_pong.load(), before);
      qv_frp_stop(cp.c);
      EXPECT_EQ(loop.wait(), QV_FRP_ESTOPPED);
    } else {
      EXPECT_EQ(loop.wait(), tc.expect);
      EXPECT_STREQ(qv_frp_strerror(cp.c), tc.error);
    }
  }
}

TEST(ControlLoop, ServerPingIsAnsweredAtOnce) {
  Registered cp;
  Loop loop(cp);
  cp.peer.send(wiretest::ping(7));
  EXPECT_EQ(cp.peer.read_exact(12), wiretest::pong(7));
}

// Two messages in one data frame: both are acted on, in order, and the
// cipher stream stays in step for the next frame.
TEST(ControlLoop, EveryMessageOfAFrameIsRead) {
  qv_frp_options o = base_options();
  o.heartbeat_interval = 1;
  o.heartbeat_timeout = 3;
  Registered cp(o);
  cp.send_msg('x', "{}");  // server IV and a first message
  Loop loop(cp);
  // Pong and an unknown message in one encrypted data frame.
  Bytes both = msg_frame('4', "{}");
  Bytes second = msg_frame('x', "{\"n\":2}");
  both.insert(both.end(), second.begin(), second.end());
  cp.send_raw_encrypted(both);
  // ... then a ReqWorkConn in a frame of its own: the slot it opens shows
  // that the stream was decrypted in step.
  cp.send_msg('r', "{}");
  std::this_thread::sleep_for(milliseconds(500));
  qv_frp_stop(cp.c);
  EXPECT_EQ(loop.wait(), QV_FRP_ESTOPPED);
  EXPECT_GT(cp.c->last_pong.load(), 0);
  EXPECT_STRNE(qv_frp_strerror(cp.c), "control connection lost");
}

// The server's last message travels in the frame that carries its FIN: it
// is acted on, then the session ends.
TEST(ControlLoop, MessageInTheFinFrameIsReadBeforeTheEnd) {
  Registered cp;
  cp.send_msg('x', "{}");  // the server's IV goes out first
  Loop loop(cp);
  const int64_t before = cp.c->last_pong.load();
  std::this_thread::sleep_for(milliseconds(1100));
  cp.send_msg('4', "{}", kYamuxFlagFin);
  EXPECT_EQ(loop.wait(), QV_FRP_EIO);
  EXPECT_STREQ(qv_frp_strerror(cp.c), "control stream closed by the server");
  EXPECT_GT(cp.c->last_pong.load(), before);
}

// A FIN that came with the registration's answer ends the loop at once.
TEST(ControlLoop, FinBeforeTheLoopEndsItAtOnce) {
  Registered cp;
  cp.peer.send(wiretest::data(1, {}, kYamuxFlagFin));
  ASSERT_TRUE(cp.c->control->acknowledged());
  ASSERT_GE(mux_read(cp.c->mux, 1 << 16), 0);
  ASSERT_TRUE(cp.c->control->ended());
  EXPECT_EQ(control_loop(cp.c), QV_FRP_EIO);
  EXPECT_STREQ(qv_frp_strerror(cp.c), "control stream closed by the server");
}

// At the limit a ReqWorkConn waits for a connection to end; one that does
// not end within the wait gets the request refused, and the loop goes on.
TEST(ControlLoop, ReqWorkConnAtTheLimitWaitsThenIsRefusedAndTheLoopRuns) {
  Registered cp;
  ASSERT_EQ(qv_frp_set_max_work_conns(cp.c, 1), QV_FRP_OK);
  auto *held = new work_conn{};
  held->state = static_cast<uint8_t>(WorkState::Bridging);
  held->in_use = 1;
  held->bridging = 1;
  held->fd = -1;
  held->local_fd = -1;
  cp.c->work_conns.slots.assign(1, held);
  cp.c->work_conns.open = 1;
  cp.send_msg('r', "{}");
  Loop loop(cp);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(loop.result.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_STRNE(qv_frp_strerror(cp.c), "too many work connections");  // still waiting
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::string(qv_frp_strerror(cp.c)) != "too many work connections" &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(loop.result.wait_for(milliseconds(0)), std::future_status::timeout);
  qv_frp_stop(cp.c);
  EXPECT_EQ(loop.wait(), QV_FRP_ESTOPPED);
  EXPECT_STREQ(qv_frp_strerror(cp.c), "too many work connections");
}

}  // namespace
