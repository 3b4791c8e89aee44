// Tunnel threads over many starts and stops: nothing grows, a stop while
// every tunnel hangs in its handshake waits for all of them at once, and
// the threads it had to leave behind clean up without touching the slots
// of the next start.
#include <malloc.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "quenvale_frp.h"
#include "tunnel_fixture.h"

namespace {

using qvtest::open_fd_count;
using qvtest::parse_json;
using qvtest::thread_count;
using qvtest::wait_until;

size_t heap_in_use() { return mallinfo2().uordblks; }

TEST(TunnelLifecycle, HundredStartStopCyclesLeaveNothingBehind) {
  qvtest::StopAtEnd stop_at_end;
  int port = qvtest::refused_port();
  std::string cfg = qvtest::config_for(port, 8);
  auto cycle = [&](int i) {
    ASSERT_EQ(frp_start(cfg.c_str()), 0) << frp_last_error();
    if (i % 4 == 0) frp_runtime_status();  // some cycles read the status while threads run
    frp_stop();
  };
  for (int i = 0; i < 5; ++i) cycle(i);  // lets lazily made buffers settle
  int fds = open_fd_count();
  int threads = qvtest::baseline_thread_count();
  size_t heap = heap_in_use();

  for (int i = 0; i < 100; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads; }, 5000))
      << thread_count() << " threads, " << threads << " before";
  // A client record alone is tens of kilobytes; 800 of them leaked would
  // show far above this bound.
  EXPECT_LT(heap_in_use(), heap + 512 * 1024);
  EXPECT_EQ(frp_status(), 0);
}

// Stops eight tunnels that all hang in their connect phase on server (once
// connecting() holds), starts again while their threads may still be
// inside qv_frp_run, then lets the old threads fail and end.
template <typename Server>
void stop_while_connecting(Server &server, const std::function<bool()> &connecting) {
  int threads = qvtest::baseline_thread_count();
  ASSERT_EQ(frp_start(qvtest::config_for(server.port(), 8).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until(connecting, 10000));

  // Stopping them one after another would take up to 10 s each.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(frp_stop(), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 20.0);
  EXPECT_EQ(frp_status(), 0);
  EXPECT_EQ(parse_json(frp_runtime_status())["proxies"].Size(), 0u);

  // A new start while the old threads may still be connecting.
  int port = qvtest::refused_port();
  ASSERT_EQ(frp_start(qvtest::config_for(port, 2, R"("user":"second",)").c_str()), 0) << frp_last_error();

  // The old server goes away: the old threads fail, see their stop, release
  // their clients and end, leaving the new slots alone.
  server.drop_all();
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads + 2; }, 30000))
      << thread_count() << " threads, " << threads << " before";
  rapidjson::Document s = parse_json(frp_runtime_status());
  ASSERT_EQ(s["proxies"].Size(), 2u);
  EXPECT_STREQ(s["proxies"][0]["name"].GetString(), "p1");
  EXPECT_EQ(s["running"].GetInt(), 1);
  for (const auto &p : s["proxies"].GetArray()) {
    EXPECT_EQ(p["reconnects"].GetInt(), 0);
    EXPECT_EQ(std::string(p["error"].GetString()).find(std::to_string(server.port())), std::string::npos);
  }
  EXPECT_EQ(frp_status(), 1);
  frp_stop();
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads; }, 5000));
}

// Every tunnel connected and waits for the server's first word.
TEST(TunnelLifecycle, StopWhileEveryTunnelWaitsForTheServer) {
  qvtest::StopAtEnd stop_at_end;
  int fds = open_fd_count();
  {
    qvtest::SilentServer silent;
    stop_while_connecting(silent, [&] { return silent.accepted() >= 8; });
  }
  EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds; }, 5000))
      << open_fd_count() << " descriptors, " << fds << " before";
}

// Every tunnel hangs in its TCP handshake with a server that never
// completes it.
TEST(TunnelLifecycle, StopWhileEveryTunnelHangsInItsTcpHandshake) {
  qvtest::StopAtEnd stop_at_end;
  int fds = open_fd_count();
  {
    qvtest::FullBacklogServer full;
    auto started = std::chrono::steady_clock::now();
    stop_while_connecting(
        full, [&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(1); });
  }
  EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds; }, 5000))
      << open_fd_count() << " descriptors, " << fds << " before";
}

}  // namespace
