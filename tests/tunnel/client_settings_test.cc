// The top-level keys that every tunnel's client gets (tcp_mux,
// max_work_conns, pool_count, login_fail_exit, heartbeat_interval,
// heartbeat_timeout): what the echo shows and what reaches the client, as
// a table, through a session driver that records the client it is given.
#include <atomic>
#include <chrono>
#include <mutex>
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

// What the client of the tunnel "p1" was opened with.
struct Seen {
  bool tcp_mux;
  int32_t max_work_conns;
  int32_t pool_count;
  bool login_fail_exit;
  int32_t heartbeat_interval;
  int32_t heartbeat_timeout;
  // The defaulted comparison takes in every member, so a new field is compared without further
  // work, but the printer below has to be extended by hand.
  bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Seen &s) {
  return os << "{tcp_mux " << s.tcp_mux << ", max_work_conns " << s.max_work_conns << ", pool_count "
            << s.pool_count << ", login_fail_exit " << s.login_fail_exit << ", heartbeat " << s.heartbeat_interval
            << "/" << s.heartbeat_timeout << "}";
}

// Guards g_seen, which the tunnel's thread writes and the test's thread reads.
std::mutex g_mu;
Seen g_seen;
std::atomic<int> g_runs{0};

// Stands in for a real session: it copies the client's settings, then idles until a stop is
// requested, so the tunnel stays up while the test looks at the echo.
int32_t recording_driver(qv_frp_client *c) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_seen = {c->tcp_mux != 0,        c->max_work_conns,     c->pool_count,
              c->login_fail_exit != 0, c->heartbeat_interval, c->heartbeat_timeout};
  }
  // Raised after the copy is complete, so a test that sees the count change finds g_seen filled
  // in.
  ++g_runs;
  while (!c->stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return QV_FRP_OK;
}

struct SettingsCase {
  const char *what;
  const char *keys;  // top-level members, each followed by a comma
  Seen client;
  const char *echo;  // the members as the echo shows them
};

// The client and echo columns may differ on purpose. With no keys the echo shows max_work_conns as
// 0 while the client has 1024, and -5 is echoed as given but also leaves the client at 1024. An
// echo entry may cover just some of the members, since it is searched for as a substring.
const SettingsCase kCases[] = {
    {"defaults", "", {false, 1024, 0, true, 0, 0},
     R"("tcp_mux":false,"max_work_conns":0,"pool_count":0,"login_fail_exit":true,"heartbeat_interval":0,"heartbeat_timeout":0)"},
    {"every key set", R"("tcp_mux":true,"max_work_conns":64,"pool_count":3,"login_fail_exit":false,)"
                      R"("heartbeat_interval":10,"heartbeat_timeout":25,)",
     {true, 64, 3, false, 10, 25},
     R"("tcp_mux":true,"max_work_conns":64,"pool_count":3,"login_fail_exit":false,"heartbeat_interval":10,"heartbeat_timeout":25)"},
    {"flags as integers, numbers as digit strings",
     R"("tcp_mux":1,"login_fail_exit":0,"max_work_conns":"8","pool_count":"2","heartbeat_interval":"5",)",
     {true, 8, 2, false, 5, 0},
     R"("tcp_mux":true,"max_work_conns":8,"pool_count":2,"login_fail_exit":false,"heartbeat_interval":5,"heartbeat_timeout":0)"},
    {"values of the wrong kind take the defaults",
     R"("tcp_mux":"true","login_fail_exit":"no","max_work_conns":1.5,"pool_count":null,)",
     {false, 1024, 0, true, 0, 0},
     R"("tcp_mux":false,"max_work_conns":0,"pool_count":0,"login_fail_exit":true,)"},
    {"max_work_conns below 1 keeps the client's default", R"("max_work_conns":-5,)", {false, 1024, 0, true, 0, 0},
     R"("max_work_conns":-5,)"},
};

// GoogleTest finds this by its name and prints the case's label instead of its raw bytes.
void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.what; }

class TunnelClientSettings : public ::testing::TestWithParam<SettingsCase> {
 protected:
  // Must come before frp_start, so that the tunnel's session runs in the recording driver.
  void SetUp() override { qvtunnel::set_session_driver(recording_driver); }
  void TearDown() override {
    // Stops the tunnel while the recording driver is still set, and clears the driver afterwards.
    frp_stop();
    qvtunnel::set_session_driver(nullptr);
  }
};

TEST_P(TunnelClientSettings, EchoedAndPassedOn) {
  const SettingsCase &c = GetParam();
  // The counter is shared by all cases; without the reset the second case would reach 2 and the
  // wait for 1 would fail.
  g_runs = 0;
  ASSERT_EQ(frp_start(qvtest::config_for(qvtest::refused_port(), 1, c.keys).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until([] { return g_runs == 1; }, 5000));
  {
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_seen, c.client) << c.what;
  }
  const std::string echo = frp_get_config();
  EXPECT_NE(echo.find(c.echo), std::string::npos) << c.what << ": " << echo;
  // The substring match does not show that the text as a whole is well formed, so it is parsed
  // too.
  EXPECT_TRUE(parse_json(echo.c_str()).IsObject());
}

INSTANTIATE_TEST_SUITE_P(Cases, TunnelClientSettings, ::testing::ValuesIn(kCases));

}  // namespace
