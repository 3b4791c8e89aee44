// Tunnel threads that outlive frp_stop's wait: a session driver that
// ignores the stop holds them, a new start fills the slots, and when the
// old threads finally return they release their own clients and leave the
// new slots alone.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/client.h"
#include "quenvale_frp.h"
#include "tunnel/tunnel_api.h"
#include "tunnel_fixture.h"

namespace {

using qvtest::parse_json;
using qvtest::wait_until;

std::atomic<bool> g_release_old{false};
std::atomic<int> g_old_running{0};

// Tunnels named "old..." ignore their stop until released, then fail with
// a text of their own; the others run until stopped, as qv_frp_run does.
int32_t fake_driver(qv_frp_client *c) {
  if (std::string(c->proxy_name).rfind("old", 0) == 0) {
    ++g_old_running;
    while (!g_release_old) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c->last_error.set("late failure of %s", c->proxy_name);
    --g_old_running;
    return QV_FRP_EPROXY;
  }
  while (!c->stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return QV_FRP_OK;
}

size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string named(const char *prefix, int n) {
  std::string s = R"({"server_addr":"127.0.0.1","proxies":[)";
  for (int i = 1; i <= n; ++i)
    s += std::string(i > 1 ? "," : "") + "{\"name\":\"" + prefix + std::to_string(i) + "\",\"local_port\":1}";
  return s + "]}";
}

TEST(TunnelLateThreads, ReleaseTheirOwnClientsAndLeaveNewSlotsAlone) {
  qvtest::StopAtEnd stop_at_end;
  qvtunnel::set_session_driver(fake_driver);
  int threads = qvtest::baseline_thread_count();
  size_t heap = heap_in_use();

  ASSERT_EQ(frp_start(named("old", 8).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until([] { return g_old_running == 8; }, 5000));

  // All eight are waited for at once: about 10 s, not 80.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(frp_stop(), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(took, 9.5);
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(frp_status(), 0);
  EXPECT_EQ(qvtest::thread_count(), threads + 8);  // left behind, still in the driver

  ASSERT_EQ(frp_start(named("new", 2).c_str()), 0) << frp_last_error();
  g_release_old = true;
  EXPECT_TRUE(wait_until([&] { return qvtest::thread_count() == threads + 2; }, 5000))
      << qvtest::thread_count() << " threads";

  rapidjson::Document s = parse_json(frp_runtime_status());
  ASSERT_EQ(s["proxies"].Size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto &p = s["proxies"][i];
    EXPECT_EQ(std::string(p["name"].GetString()), "new" + std::to_string(i + 1));
    EXPECT_STREQ(p["error"].GetString(), "");
  }
  EXPECT_EQ(s["running"].GetInt(), 1);
  EXPECT_EQ(frp_status(), 1);

  frp_stop();
  EXPECT_TRUE(wait_until([&] { return qvtest::thread_count() == threads; }, 5000));
  // The ten clients are gone: together they would be beyond this bound
  // (the threads' own allocator caches account for some growth, about
  // five or six records' worth).
  EXPECT_LT(heap_in_use(), heap + 8 * sizeof(qv_frp_client));
  qvtunnel::set_session_driver(nullptr);
}

// A thread that ends by itself leaves its reason in its slot, and a stop
// after that is immediate.
TEST(TunnelLateThreads, ReasonOfATunnelThatEndedByItself) {
  qvtest::StopAtEnd stop_at_end;
  qvtunnel::set_session_driver(fake_driver);
  g_release_old = true;
  ASSERT_EQ(frp_start(named("old", 1).c_str()), 0);
  ASSERT_TRUE(wait_until([] { return frp_status() == 0; }, 5000));
  rapidjson::Document s = parse_json(frp_runtime_status());
  EXPECT_STREQ(s["proxies"][0]["error"].GetString(), "late failure of old1");
  EXPECT_EQ(s["proxies"][0]["connected"].GetInt(), 0);
  EXPECT_EQ(s["running"].GetInt(), 0);
  qvtunnel::set_session_driver(nullptr);
}

}  // namespace
