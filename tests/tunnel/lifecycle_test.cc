// Tunnel threads over many starts and stops: nothing grows, a stop while
// every tunnel hangs in its handshake waits for all of them at once, and
// the threads it had to leave behind clean up without touching the slots
// of the next start.
#include <malloc.h>

#include <chrono>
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

TEST(TunnelLifecycle, StopWhileEveryTunnelIsConnectingThenStartAgain) {
  qvtest::StopAtEnd stop_at_end;
  int fds = open_fd_count();
  int threads = qvtest::baseline_thread_count();
  {
    qvtest::SilentServer silent;
    ASSERT_EQ(frp_start(qvtest::config_for(silent.port(), 8).c_str()), 0) << frp_last_error();
    ASSERT_TRUE(wait_until([&] { return silent.accepted() >= 8; }, 10000)) << silent.accepted();

    // Every tunnel waits for a reply that never comes. Stopping them one
    // after another would take up to 10 s each.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(frp_stop(), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 20.0);
    EXPECT_EQ(frp_status(), 0);
    EXPECT_EQ(parse_json(frp_runtime_status())["proxies"].Size(), 0u);

    // A new start while the old threads may still be waiting.
    int port = qvtest::refused_port();
    ASSERT_EQ(frp_start(qvtest::config_for(port, 2, R"("user":"second",)").c_str()), 0) << frp_last_error();

    // The old threads' server goes away: they fail, see their stop and end.
    silent.drop_all();
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads + 1 + 2; }, 10000))
        << thread_count() << " threads";  // + the silent server's own thread

    rapidjson::Document s = parse_json(frp_runtime_status());
    ASSERT_EQ(s["proxies"].Size(), 2u);
    EXPECT_STREQ(s["proxies"][0]["name"].GetString(), "p1");
    EXPECT_EQ(s["running"].GetInt(), 1);
    for (const auto &p : s["proxies"].GetArray()) {
      EXPECT_EQ(p["reconnects"].GetInt(), 0);
      EXPECT_EQ(std::string(p["error"].GetString()).find(std::to_string(silent.port())), std::string::npos);
    }
    EXPECT_EQ(frp_status(), 1);
    frp_stop();
  }
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads; }, 5000));
  EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds; }, 5000))
      << open_fd_count() << " descriptors, " << fds << " before";
}

}  // namespace
