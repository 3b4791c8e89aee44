// The health check through the flat interface: bad values refused with
// the proxy's name and the reason (a table through frp_check_config),
// what the echo shows and what reaches the client, "health" in the
// runtime status, and a reload that restarts a tunnel only when its
// check changed; the sessions are a driver that records its client.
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

// One proxy "web" with the given members (each followed by a comma).
std::string web(const std::string &members) {
  return R"({"server_addr":"127.0.0.1","proxies":[{)" + members + R"("name":"web","local_port":1}]})";
}

struct RefusalCase {
  const char *what;
  std::string json;
  const char *error;  // frp_last_error; null: accepted
};

const char kBadType[] = "proxy 'web': health_check_type must be \"tcp\" or \"http\"";
const char kBadUrl[] = "proxy 'web': health_check_url must be a path starting with \"/\" (such as \"/health\")";

const RefusalCase kRefusals[] = {
    {"negative interval", web(R"("health_check_type":"tcp","health_check_interval_s":-1,)"),
     "proxy 'web': health_check_interval_s must not be negative"},
    {"negative time limit as digits", web(R"("health_check_type":"tcp","health_check_timeout_s":"-3",)"),
     "proxy 'web': health_check_timeout_s must not be negative"},
    {"negative max_failed", web(R"("health_check_type":"http","health_check_url":"/","health_check_max_failed":-2,)"),
     "proxy 'web': health_check_max_failed must not be negative"},
    {"unknown type", web(R"("health_check_type":"icmp",)"), kBadType},
    {"type in capitals", web(R"("health_check_type":"HTTP","health_check_url":"/health",)"), kBadType},
    {"type too long to keep", web(R"("health_check_type":"tcptcptcptcptcptcp",)"), kBadType},
    {"http url without a path", web(R"("health_check_type":"http","health_check_url":"health",)"), kBadUrl},
    {"http url that is a URL", web(R"("health_check_type":"http","health_check_url":"http://x",)"), kBadUrl},
    {"http without a url", web(R"("health_check_type":"http",)"), kBadUrl},
    {"http url with a blank", web(R"("health_check_type":"http","health_check_url":"/a b",)"), kBadUrl},
    {"http url too long to keep",
     web(R"("health_check_type":"http","health_check_url":"/)" + std::string(600, 'p') + "\",") ,
     "proxy 'web': health_check_url is too long"},
    {"the proxy refused is named",
     R"({"server_addr":"s","proxies":[{"name":"a","local_port":1,"health_check_type":"tcp"},)"
     R"({"name":"b","local_port":2,"health_check_type":"udp"}]})",
     "proxy 'b': health_check_type must be \"tcp\" or \"http\""},
    {"tcp with the defaults", web(R"("health_check_type":"tcp",)"), nullptr},
    {"http with every number", web(R"("health_check_type":"http","health_check_url":"/healthz?x=1",)"
                                   R"("health_check_interval_s":5,"health_check_timeout_s":2,"health_check_max_failed":3,)"),
     nullptr},
    {"no type: the other keys are not looked at", web(R"("health_check_interval_s":-1,"health_check_url":"x",)"),
     nullptr},
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.what; }

class TunnelHealthCheckRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TunnelHealthCheckRefusal, ClearTextNamingTheProxy) {
  const RefusalCase &c = GetParam();
  if (c.error) {
    EXPECT_EQ(frp_check_config(c.json.c_str()), -1) << c.what;
    EXPECT_STREQ(frp_last_error(), c.error) << c.what;
  } else {
    EXPECT_EQ(frp_check_config(c.json.c_str()), 0) << c.what << ": " << frp_last_error();
  }
  EXPECT_EQ(frp_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TunnelHealthCheckRefusal, ::testing::ValuesIn(kRefusals));

// ---- the started tunnels ----

std::mutex g_mu;
HealthCheck g_seen;
qv_frp_client *g_client = nullptr;
std::atomic<int> g_runs{0};

int32_t recording_driver(qv_frp_client *c) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_seen = c->options.health;
    g_client = c;
  }
  ++g_runs;
  while (!c->stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return QV_FRP_OK;
}

class TunnelHealthCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    g_runs = 0;
    qvtunnel::set_session_driver(recording_driver);
  }
  void TearDown() override {
    frp_stop();
    qvtunnel::set_session_driver(nullptr);
  }
  static HealthCheck seen() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_seen;
  }
};

struct PassedCase {
  const char *what;
  const char *members;
  HealthCheckType type;
  const char *url;
  int32_t interval_s, timeout_s, max_failed;
  const char *echo;  // the health members as the echo shows them; null: none shown
};

const PassedCase kPassed[] = {
    {"none", "", HealthCheckType::None, "", 10, 3, 1, nullptr},
    {"tcp with the defaults", R"("health_check_type":"tcp",)", HealthCheckType::Tcp, "", 10, 3, 1,
     R"("health_check_type":"tcp","health_check_url":"","health_check_interval_s":0,)"
     R"("health_check_timeout_s":0,"health_check_max_failed":0)"},
    {"http with every number, some as digits",
     R"("health_check_type":"http","health_check_url":"/healthz","health_check_interval_s":"5",)"
     R"("health_check_timeout_s":2,"health_check_max_failed":3,)",
     HealthCheckType::Http, "/healthz", 5, 2, 3,
     R"("health_check_type":"http","health_check_url":"/healthz","health_check_interval_s":5,)"
     R"("health_check_timeout_s":2,"health_check_max_failed":3)"},
};

TEST_F(TunnelHealthCheck, EchoedAndPassedOn) {
  for (const PassedCase &c : kPassed) {
    g_runs = 0;
    ASSERT_EQ(frp_start(web(c.members).c_str()), 0) << c.what << ": " << frp_last_error();
    ASSERT_TRUE(wait_until([] { return g_runs == 1; }, 5000)) << c.what;
    const HealthCheck h = seen();
    EXPECT_EQ(h.type, c.type) << c.what;
    EXPECT_EQ(h.url, c.url) << c.what;
    EXPECT_EQ(h.interval_s, c.interval_s) << c.what;
    EXPECT_EQ(h.timeout_s, c.timeout_s) << c.what;
    EXPECT_EQ(h.max_failed, c.max_failed) << c.what;
    const std::string echo = frp_get_config();
    EXPECT_TRUE(parse_json(echo.c_str()).IsObject()) << echo;
    if (c.echo)
      EXPECT_NE(echo.find(c.echo), std::string::npos) << c.what << ": " << echo;
    else
      EXPECT_EQ(echo.find("health_check"), std::string::npos) << c.what << ": " << echo;
    frp_stop();
  }
}

TEST_F(TunnelHealthCheck, TheStatusShowsTheVerdict) {
  ASSERT_EQ(frp_start(web(R"("health_check_type":"tcp",)").c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until([] { return g_runs == 1; }, 5000));
  const struct {
    ProxyHealth health;
    const char *shown;
  } cases[] = {{ProxyHealth::Unchecked, ""}, {ProxyHealth::Ok, "ok"}, {ProxyHealth::Failed, "failed"}};
  for (const auto &k : cases) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_client->stats.health.store(static_cast<uint8_t>(k.health));
    }
    rapidjson::Document s = parse_json(frp_runtime_status());
    EXPECT_STREQ(s["proxies"][0]["health"].GetString(), k.shown);
  }
}

TEST_F(TunnelHealthCheck, AReloadRestartsATunnelOnlyWhenItsCheckChanged) {
  const std::string base = web(R"("health_check_type":"http","health_check_url":"/a","health_check_interval_s":5,)");
  const struct {
    const char *what;
    std::string text;
    int runs;  // sessions begun after the reload
  } cases[] = {
      {"unchanged", base, 1},
      {"another url", web(R"("health_check_type":"http","health_check_url":"/b","health_check_interval_s":5,)"), 2},
      {"another interval", web(R"("health_check_type":"http","health_check_url":"/a","health_check_interval_s":6,)"), 2},
      {"another time limit",
       web(R"("health_check_type":"http","health_check_url":"/a","health_check_interval_s":5,"health_check_timeout_s":1,)"), 2},
      {"another max_failed",
       web(R"("health_check_type":"http","health_check_url":"/a","health_check_interval_s":5,"health_check_max_failed":2,)"), 2},
      {"no check", web(""), 2},
  };
  for (const auto &c : cases) {
    g_runs = 0;
    ASSERT_EQ(frp_start(base.c_str()), 0) << frp_last_error();
    ASSERT_TRUE(wait_until([] { return g_runs == 1; }, 5000)) << c.what;
    ASSERT_EQ(frp_reload(c.text.c_str()), 0) << c.what << ": " << frp_last_error();
    EXPECT_TRUE(wait_until([&] { return g_runs == c.runs; }, 5000)) << c.what << ": " << g_runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_runs, c.runs) << c.what;
    frp_stop();
  }
}

}  // namespace
