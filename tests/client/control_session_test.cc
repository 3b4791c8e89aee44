// The control connection as users meet it: a control frame whose rest is
// late while a user's bytes go through a work connection, the control
// stream reset or closed by the server, a GoAway in the middle of a
// transfer, and clocks that step.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/fault_fixture.h"
#include "qvutil.h"
#include "util/monotonic.h"

namespace {

using namespace qvtest;
using namespace std::chrono;
using frpwire::header;

// How long the server holds back the rest of a control frame or message.
constexpr int kHoldMs = 2500;

bool start(ScriptConn &c) { return c.send_msg('s', R"({"proxy_name":"web","error":""})"); }

bool echoes(ScriptConn &c, const std::string &text) {
  std::string back;
  return c.send_stream(text) && c.read_stream(&back, text.size()) && back == text;
}

// What the server does on the control connection: the first part, then,
// after the hold, the rest. held_req: the rest completes a ReqWorkConn;
// otherwise a ReqWorkConn follows it.
struct HoldCase {
  const char *name;
  std::function<bool(ScriptConn &)> first;
  std::function<bool(ScriptConn &)> rest;
  bool held_req;
};

TEST(ControlSession, LateRestOfAControlFrameHoldsUpNoWorkConnection) {
  const HoldCase cases[] = {
      {"a message whose second frame is late",
       [](ScriptConn &c) { return c.send_msg('r', "{}", 6, kHoldMs); },
       [](ScriptConn &) { return true; }, true},
      {"a frame of another stream whose payload is late",
       [](ScriptConn &c) {
         return c.send(header(frpwire::kData, 0, 3, 100)) && c.send(std::string(40, 'a'));
       },
       [](ScriptConn &c) { return c.send(std::string(60, 'b')); }, false},
      {"half a frame header",
       [](ScriptConn &c) { return c.send(header(frpwire::kPing, frpwire::kSyn, 0, 9).data(), 5); },
       [](ScriptConn &c) { return c.send(header(frpwire::kPing, frpwire::kSyn, 0, 9).data() + 5, 7); },
       false},
  };
  for (const HoldCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    LocalService local(LocalService::echo());
    std::atomic<bool> work_ready{false}, hold_started{false}, echoed{false};
    std::atomic<int> work_seen{0};
    std::atomic<int64_t> echo_at{0}, rest_at{0};
    ScriptServer srv([&](ScriptConn &c) {
      char first = c.open();
      if (first == 'o') {
        if (!c.register_proxy() || !c.send_msg('r', "{}")) return;
        if (!wait_until([&] { return work_ready.load(); }, 10000)) return;
        hold_started = true;
        // The first part goes out now; the rest (for the message case, its
        // second frame) kHoldMs later.
        if (tc.held_req) {
          if (!tc.first(c)) return;
        } else {
          if (!tc.first(c) || !c.pause(kHoldMs) || !tc.rest(c)) return;
        }
        rest_at = frpsrv::now_ms();
        if (!tc.held_req && !c.send_msg('r', "{}")) return;
        c.serve(15000);
        return;
      }
      if (first != 'w') return;
      if (++work_seen == 1) {
        if (!start(c)) return;
        work_ready = true;
        if (!wait_until([&] { return hold_started.load(); }, 10000)) return;
        echoed = echoes(c, "through the tunnel while the control frame waits");
        echo_at = frpsrv::now_ms();
      }
      c.pause(15000);
    });
    ClientRun run(srv.port(), local.port(), [](qv_frp_options &o) { o.heartbeat_timeout = 10; });
    // The message held back (or the one after the late part) is acted on.
    EXPECT_TRUE(wait_until([&] { return work_seen.load() >= 2; }, 10000)) << run.error();
    EXPECT_TRUE(echoed.load());
    ASSERT_NE(rest_at.load(), 0);
    EXPECT_LT(echo_at.load(), rest_at.load()) << "the echo waited for the control frame's rest";
    EXPECT_EQ(srv.stats().logins.load(), 1);
    EXPECT_EQ(run.connects(), 1);
  }
}

// The control stream refused or reset by the server: the client connects
// again at once, long before the heartbeat time-out (30 s here) would.
TEST(ControlSession, ResetOrRefusedControlStreamReconnectsAtOnce) {
  struct Case {
    const char *name;
    bool established;  // reset after registration; else instead of the ACK
    uint16_t flags;
    const char *error;  // null: not checked
  } cases[] = {
      {"RST after registration", true, frpwire::kRst, "control stream reset by the server"},
      {"RST on a data frame after registration", true, frpwire::kRst | frpwire::kFin,
       "control stream reset by the server"},
      {"RST instead of the acknowledgement", false, frpwire::kRst, nullptr},
      {"FIN instead of the acknowledgement", false, frpwire::kFin, nullptr},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> syns{0};
    StderrCapture err;
    ScriptServer srv([&](ScriptConn &c) {
      if (!tc.established) {
        frpwire::Header h;
        std::string payload;
        if (!c.read_frame(&h, &payload) || !(h.flags & frpwire::kSyn)) return;
        ++syns;
        c.send(header(frpwire::kWindowUpdate, tc.flags, h.stream_id, 0));
        c.closed_within(15000);
        return;
      }
      ++syns;
      if (c.open() != 'o' || !c.register_proxy()) return;
      const uint8_t type = (tc.flags & frpwire::kFin) ? frpwire::kData : frpwire::kWindowUpdate;
      c.send(header(type, tc.flags, c.stream(), 0));
      c.closed_within(15000);
    });
    ClientRun run(srv.port(), refused_port(), [](qv_frp_options &o) { o.heartbeat_timeout = 30; });
    EXPECT_TRUE(wait_until([&] { return syns.load() >= 2; }, 5000)) << run.error();
    EXPECT_GE(srv.stats().closed_by_client.load(), 1);
    if (tc.established) {
      // The second connection's SYN comes before its Login is read.
      EXPECT_TRUE(wait_until([&] { return srv.stats().logins.load() >= 2; }, 5000));
      EXPECT_EQ(run.error(), tc.error);
    } else {
      EXPECT_EQ(srv.stats().logins.load(), 0);
      EXPECT_EQ(run.connects(), 0);
    }
    run.stop();
    std::string log = err.stop();
    if (!tc.established) {
      EXPECT_NE(log.find("[frp] yamux handshake failed\n"), std::string::npos) << log;
    }
  }
}

// A GoAway on the control connection forbids new streams on it, not the
// transfers that run on work connections of their own: a transfer in both
// directions at once completes intact with a clean end while the client
// logs in again.
TEST(ControlSession, GoAwayMidTransferLetsTheTransferComplete) {
  FrpServerConfig cfg;
  cfg.token = kScriptToken;
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  ClientRun run(srv.port(), echo.port());
  ASSERT_TRUE(wait_until([&] { return run.registered(); }, 5000)) << run.error();
  const int pub = srv.public_port();
  ASSERT_GT(pub, 0);

  constexpr size_t kTotal = 48u << 20;
  constexpr size_t kGoAwayAt = 8u << 20;
  FrpUser u(pub);
  auto sent = std::async(std::launch::async, [&] {
    Sha256 h;
    std::vector<uint8_t> buf(1 << 20);
    for (size_t off = 0; off < kTotal; off += buf.size()) {
      fill_pattern(buf.data(), buf.size(), off);
      h.add(buf.data(), buf.size());
      if (!u.send_all(buf.data(), buf.size(), 30000)) return std::string("send failed");
    }
    u.shutdown_write();
    return h.hex();
  });
  Sha256 got;
  size_t received = 0;
  bool went_away = false;
  while (received < kTotal) {
    std::string piece = u.read_exact(std::min<size_t>(1 << 20, kTotal - received), 30000);
    if (piece.empty()) break;
    got.add(piece.data(), piece.size());
    received += piece.size();
    if (!went_away && received >= kGoAwayAt) went_away = srv.go_away();
  }
  EXPECT_TRUE(went_away);
  EXPECT_EQ(received, kTotal) << run.error() << "\n" << srv.log();
  EXPECT_EQ(got.hex(), sent.get());
  EXPECT_EQ(u.read_to_eof(5000), "");
  EXPECT_TRUE(u.eof());
  EXPECT_EQ(u.error(), 0) << "the transfer ended with a reset";
  // The client came back with a new control session.
  EXPECT_TRUE(wait_until([&] { return run.connects() == 2; }, 15000)) << run.error();
  EXPECT_EQ(srv.logins(), 2);
}

// The next session is made beside the transfers of the last: while the
// server holds the new login's answer back for 3 s after a GoAway, a
// download on a work connection of its own goes on without a pause.
TEST(ControlSession, TransferGoesOnWhileTheNextLoginWaits) {
  FrpServerConfig cfg;
  cfg.token = kScriptToken;
  cfg.relogin_delay_ms = 3000;
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  // A reply may take longer than the hold.
  ClientRun run(srv.port(), echo.port(), [](qv_frp_options &o) { o.heartbeat_timeout = 10; });
  ASSERT_TRUE(wait_until([&] { return run.registered(); }, 5000)) << run.error();
  FrpUser u(srv.public_port());
  ASSERT_TRUE(u.send_all("warm"));
  ASSERT_EQ(u.read_exact(4), "warm");

  ASSERT_TRUE(srv.go_away());
  ASSERT_TRUE(wait_until([&] { return srv.stats().control_connections == 2; }, 3000))
      << "no new login after the GoAway";
  // The answer to it is held back: round trips go on meanwhile, each well
  // within the wait.
  const auto until = steady_clock::now() + milliseconds(2500);
  int trips = 0;
  milliseconds longest{0};
  while (steady_clock::now() < until) {
    const auto t0 = steady_clock::now();
    const std::string text = "trip " + std::to_string(trips);
    ASSERT_TRUE(u.send_all(text));
    ASSERT_EQ(u.read_exact(text.size(), 2000), text) << "a round trip stalled";
    longest = std::max(longest, std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0));
    ++trips;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(srv.logins(), 1) << "the held-back login answered early";
  EXPECT_GT(trips, 40);
  EXPECT_LT(longest, milliseconds(500));
  EXPECT_TRUE(wait_until([&] { return run.connects() == 2; }, 5000)) << run.error();
}

// Between two control sessions the live work connection is served: it
// echoes during the reconnect wait, and a stop then ends the run within
// about a second and closes it.
TEST(ControlSession, LiveWorkConnectionIsServedThroughTheReconnectWait) {
  FrpServerConfig cfg;
  cfg.token = kScriptToken;
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  // Real one-second slices: the wait lasts five seconds.
  ClientRun run(srv.port(), echo.port(), {}, qv_sleep_ms);
  ASSERT_TRUE(wait_until([&] { return run.registered(); }, 5000)) << run.error();
  FrpUser u(srv.public_port());
  ASSERT_TRUE(u.send_all("before"));
  ASSERT_EQ(u.read_exact(6), "before");
  // The server ends the control stream: the session is over, and the
  // client waits before it comes back.
  ASSERT_TRUE(srv.send_control_raw(frpwire::header(frpwire::kData, frpwire::kFin, 1, 0)));
  ASSERT_TRUE(wait_until([&] { return qv_frp_state(run.client()) == 0; }, 5000));
  EXPECT_EQ(run.error(), "control stream closed by the server");
  for (const char *text : {"during the wait", "and again"}) {
    ASSERT_TRUE(u.send_all(text));
    EXPECT_EQ(u.read_exact(strlen(text), 3000), text);
  }
  EXPECT_EQ(srv.logins(), 1) << "the wait is over already";
  const auto asked = steady_clock::now();
  EXPECT_EQ(run.stop(), 0);
  EXPECT_LT(steady_clock::now() - asked, milliseconds(1500));
  u.read_to_eof(3000);
  EXPECT_TRUE(u.eof());
}

// Clocks the tests step: the wall clock as an offset on the real one, the
// monotonic clock as an offset on the real monotonic one.
std::atomic<int64_t> g_wall_offset_s{0};
std::atomic<int64_t> g_mono_offset_ms{0};
int64_t stepped_wall() { return static_cast<int64_t>(time(nullptr)) + g_wall_offset_s.load(); }
int64_t stepped_mono() { return qv_monotonic_ms() + g_mono_offset_ms.load(); }

void use_stepped_clocks(qv_frp_client *c) {
  c->wall_clock_s = stepped_wall;
  c->monotonic_ms = stepped_mono;
}

int64_t timestamp_of(const std::string &body) {
  const std::string key = "\"timestamp\":";
  size_t at = body.find(key);
  return at == std::string::npos ? 0 : std::stoll(body.substr(at + key.size()));
}

// A tunnel whose clocks the test steps, through the scripted server to an
// echo service; the steps are taken back at the end.
struct SteppedClocks {
  SteppedClocks() { g_wall_offset_s = g_mono_offset_ms = 0; }
  ~SteppedClocks() { g_wall_offset_s = g_mono_offset_ms = 0; }
  static FrpServerConfig config() {
    FrpServerConfig cfg;
    cfg.token = kScriptToken;
    return cfg;
  }
  FrpServer srv{config()};
  LocalService echo{LocalService::echo()};
  ClientRun run{srv.port(), echo.port(), {}, short_sleep, use_stepped_clocks};
};

// Steps of the wall clock change only the privilege keys' time stamps:
// the heartbeat keeps its pace and its verdict, and the server accepts
// every key, made with the time the clock shows.
TEST(ControlSession, WallClockStepsLeaveTheHeartbeatAlone) {
  SteppedClocks rig;
  FrpServer &srv = rig.srv;
  ClientRun &run = rig.run;
  ASSERT_TRUE(wait_until([&] { return run.registered(); }, 5000)) << run.error();
  for (int64_t step : {int64_t{120}, int64_t{-3600}}) {
    SCOPED_TRACE(step);
    const size_t pings_before = srv.bodies('h').size();
    g_wall_offset_s += step;
    const int64_t shown = stepped_wall();
    // The Pong's age is not measured on the wall clock either.
    EXPECT_TRUE(run.registered()) << "the step made the tunnel look down";
    // Five seconds with a one-second interval and a three-second time-out.
    std::this_thread::sleep_for(milliseconds(5000));
    const std::vector<std::string> pings = srv.bodies('h');
    EXPECT_GE(pings.size() - pings_before, 4u) << "Pings stopped";
    ASSERT_GT(pings.size(), pings_before);
    const int64_t ts = timestamp_of(pings.back());
    EXPECT_GE(ts, shown);
    EXPECT_LE(ts, shown + 10);
    EXPECT_EQ(run.connects(), 1) << run.error();
    EXPECT_TRUE(run.registered());
  }
  EXPECT_EQ(srv.stats().bad_ping_keys, 0);
  EXPECT_EQ(srv.logins(), 1);
}

// A monotonic clock that jumps past the time-out ends the session with the
// heartbeat verdict, and the client comes back.
TEST(ControlSession, MonotonicJumpPastTheTimeoutIsTheHeartbeatVerdict) {
  SteppedClocks rig;
  FrpServer &srv = rig.srv;
  ClientRun &run = rig.run;
  ASSERT_TRUE(wait_until([&] { return run.registered(); }, 5000)) << run.error();
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(srv.logins(), 1);
  g_mono_offset_ms += 10000;
  EXPECT_TRUE(wait_until([&] { return srv.logins() >= 2; }, 5000)) << run.error();
  EXPECT_EQ(run.error(), "heartbeat timeout (3 seconds)");
}

}  // namespace
