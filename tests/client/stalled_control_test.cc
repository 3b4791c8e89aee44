// A scripted server that stops reading the control connection and floods
// it with yamux pings, so that the client's answers fill the buffers: a
// stop still ends the run at once (in both work-connection modes), work
// connections of their own keep moving, and the client drops the stalled
// connection at its send limit and makes it again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/local_service.h"
#include "client/public_run.h"
#include "client/script_server.h"

namespace qvtest {
namespace {

constexpr char kStartWorkConn[] =
    R"({"proxy_name":"web","src_addr":"203.0.113.7","src_port":40123,)"
    R"("dst_addr":"198.51.100.2","dst_port":6000,"error":""})";

// What the stalling server saw: when its pings stopped being taken (the
// client no longer reads, as its answers cannot go out) and when the
// client closed the stalled connection; frpsrv::now_ms(), 0 until then.
struct Stall {
  std::atomic<int64_t> stalled_ms{0}, gone_ms{0};
  std::atomic<bool> end{false};  // the case is over: stop flooding
};

// Sets the flag when the case leaves, so the scripts end before the server.
struct EndGuard {
  std::atomic<bool> &flag;
  ~EndGuard() { flag = true; }
};

// Stops reading c and writes yamux pings as fast as the client takes them,
// until the client closes the connection or the case ends (90 s at most).
// The server's receive buffer is made small, so that the client's pongs
// fill it and then the client's own buffers.
void flood_pings(ScriptConn &c, Stall &s) {
  int small = 4096;
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<uint8_t> pings;
  for (uint32_t i = 0; i < 4096; ++i) {
    auto h = frpwire::header(frpwire::kPing, frpwire::kSyn, 0, i);
    pings.insert(pings.end(), h.begin(), h.end());
  }
  size_t at = 0;
  int64_t progress = frpsrv::now_ms();
  const int64_t cap = progress + 90000;
  while (!s.end.load() && frpsrv::now_ms() < cap) {
    ssize_t r = ::send(c.fd(), pings.data() + at, pings.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      at = (at + static_cast<size_t>(r)) % pings.size();
      progress = frpsrv::now_ms();
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR) break;
    if (s.stalled_ms.load() == 0 && frpsrv::now_ms() - progress >= 1000) s.stalled_ms = frpsrv::now_ms();
    pollfd p{c.fd(), POLLOUT | POLLRDHUP, 0};
    if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
  }
  if (!s.end.load()) s.gone_ms = frpsrv::now_ms();
}

class StalledControl : public ::testing::TestWithParam<bool> {};

// The server stops reading while the control session is idle; a second
// after its pings stopped being taken the host asks for a stop: qv_frp_run
// returns within 5 s, while the connection is still there (it was the
// stop, not the send limit, that ended the run), and the client then
// closes it.
TEST_P(StalledControl, StopEndsTheRunWhileTheServerReadsNothing) {
  const bool mux = GetParam();
  LocalService local(LocalService::echo());
  Stall stall;
  ScriptServer srv([&](ScriptConn &c) {
    if (c.open() == 'o' && c.register_proxy()) flood_pings(c, stall);
  });
  EndGuard guard{stall.end};
  PublicRun run(srv.port(), local.port(), mux, [](qv_frp_options &o) { o.heartbeat_timeout = 120; });
  ASSERT_TRUE(eventually([&] { return stall.stalled_ms.load() != 0 || stall.gone_ms.load() != 0; }, 30000))
      << "the client kept taking the server's pings for 30 s although none of its answers could go out";
  ASSERT_EQ(stall.gone_ms.load(), 0) << "the client dropped the connection as soon as its writes stalled";
  ASSERT_TRUE(eventually([&] { return frpsrv::now_ms() >= stall.stalled_ms.load() + 1000; }, 5000));
  const int64_t stop_ms = frpsrv::now_ms();
  std::optional<int> result = run.stop(std::chrono::seconds(5));
  ASSERT_TRUE(result.has_value()) << "qv_frp_run did not return within 5 s of qv_frp_stop";
  EXPECT_EQ(*result, 0);
  EXPECT_TRUE(stall.gone_ms.load() == 0 || stall.gone_ms.load() >= stop_ms)
      << "the connection was gone " << stop_ms - stall.gone_ms.load() << " ms before the stop";
  EXPECT_TRUE(eventually([&] { return stall.gone_ms.load() != 0; }, 5000))
      << "the client left the stalled connection open after qv_frp_run returned";
}

INSTANTIATE_TEST_SUITE_P(Modes, StalledControl, ::testing::Bool(), mode_name);

// The same stall with one work connection of its own bridging: it keeps
// echoing meanwhile. The client drops the stalled control connection at its
// send limit (15 s: not within the first 8 s of the stall, and within 45 s),
// then logs in and registers again. (The one case that waits for the send
// limit, so it runs in one mode only: with tcp_mux the work stream would
// share the stalled connection.)
TEST(StalledControlSendLimit, DroppedThereWhileOwnWorkConnectionsMoveThenMadeAgain) {
  LocalService local(LocalService::echo());
  Stall stall;
  std::atomic<int> logins{0}, echoes{0};
  std::atomic<bool> bridged{false};
  std::mutex mu;
  std::string work_failure;
  ScriptServer srv([&](ScriptConn &c) {
    std::string body;
    char first = c.open(&body);
    if (first == 'w') {
      // One user echoing 4 KiB every 200 ms, until the case ends.
      if (!c.send_msg('s', kStartWorkConn)) return;
      bridged = true;
      const std::string piece(4096, 'e');
      while (!stall.end.load()) {
        std::string back;
        if (!c.send_stream(piece) || !c.read_stream(&back, piece.size(), 5000) || back != piece) {
          std::lock_guard<std::mutex> l(mu);
          if (!stall.end.load() && stall.gone_ms.load() == 0) work_failure = "an echo took over 5 s or failed";
          return;
        }
        ++echoes;
        if (!c.pause(200)) return;
      }
      return;
    }
    if (first != 'o' || !c.register_proxy()) return;
    if (++logins > 1) {
      c.serve(60000);
      return;
    }
    if (!c.send_msg('r', "{}")) return;
    for (int64_t end = frpsrv::now_ms() + 20000; !bridged.load() && frpsrv::now_ms() < end && c.pause(10);) {
    }
    flood_pings(c, stall);
  });
  EndGuard guard{stall.end};
  PublicRun run(srv.port(), local.port(), false, [](qv_frp_options &o) { o.heartbeat_timeout = 120; });
  ASSERT_TRUE(eventually([&] { return echoes.load() > 0; }, 20000)) << "no echo on the work connection";
  ASSERT_TRUE(eventually([&] { return stall.stalled_ms.load() != 0 || stall.gone_ms.load() != 0; }, 30000))
      << "the client kept taking the server's pings for 30 s although none of its answers could go out";
  ASSERT_EQ(stall.gone_ms.load(), 0) << "the client dropped the connection as soon as its writes stalled";
  const int at_stall = echoes.load();
  EXPECT_TRUE(eventually([&] { return echoes.load() >= at_stall + 5; }, 10000))
      << "the work connection moved " << echoes.load() - at_stall << " echoes in 10 s of the stall";
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(work_failure, "");
  }
  ASSERT_TRUE(eventually([&] { return stall.gone_ms.load() != 0; }, 60000))
      << "the stalled control connection was still open 60 s into the stall";
  const int64_t after = stall.gone_ms.load() - stall.stalled_ms.load();
  EXPECT_GE(after, 8000) << "dropped " << after << " ms into the stall, before the send limit";
  EXPECT_LE(after, 45000) << "dropped " << after << " ms into the stall";
  EXPECT_TRUE(eventually([&] { return logins.load() >= 2 && run.connects() >= 2 && run.registered(); }, 30000))
      << "no second registration; client error: " << run.error();
}

}  // namespace
}  // namespace qvtest
