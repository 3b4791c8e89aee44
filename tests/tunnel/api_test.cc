// The flat interface from a host's side, against a server port where
// nothing listens: starting, refusing, the two JSON texts and stopping.
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include "quenvale_frp.h"
#include "tunnel_fixture.h"

namespace {

using qvtest::parse_json;

// Drives the flat functions as a host would: start with a JSON text, read the status and
// configuration texts, then stop. The tunnels, the last error and the configuration echo belong to
// the process, not to a handle, so they carry over from one call to the next, and some of them
// outlive a stop. Several tests count threads to see how many tunnels really started. The port
// refuses connections, so tunnels run without ever being connected.
class TunnelApi : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so running tunnels do not make the next test's
  // start fail.
  void TearDown() override { frp_stop(); }
  int port_ = qvtest::refused_port();
};

TEST_F(TunnelApi, VersionText) { EXPECT_STREQ(frp_version(), "0.68.1"); }

TEST_F(TunnelApi, OneProxyFromTheTopLevelWithDefaults) {
  // Taken before the start, so that the one proxy must account for exactly one more thread.
  int threads = qvtest::baseline_thread_count();
  std::string cfg = R"({"server_addr":"127.0.0.1","server_port":)" + std::to_string(port_) +
                    R"(,"token":"tok-secret","local_port":8080})";
  ASSERT_EQ(frp_start(cfg.c_str()), 0) << frp_last_error();
  EXPECT_STREQ(frp_last_error(), "");
  EXPECT_EQ(frp_status(), 1);
  EXPECT_EQ(qvtest::thread_count(), threads + 1);

  std::string echo = frp_get_config();
  // Searches the whole text, so the token may not turn up under any key; token_set is how the echo
  // reports it.
  EXPECT_EQ(echo.find("tok-secret"), std::string::npos);
  rapidjson::Document e = parse_json(echo.c_str());
  EXPECT_STREQ(e["server_addr"].GetString(), "127.0.0.1");
  EXPECT_EQ(e["server_port"].GetInt(), port_);
  EXPECT_FALSE(e["use_tls"].GetBool());
  EXPECT_STREQ(e["user"].GetString(), "");
  EXPECT_TRUE(e["token_set"].GetBool());
  EXPECT_STREQ(e["tls_trusted_ca_file"].GetString(), "");
  EXPECT_STREQ(e["tls_server_name"].GetString(), "");
  ASSERT_EQ(e["proxies"].Size(), 1u);
  const auto &p = e["proxies"][0];
  // The configuration gives just a local port for the proxy, so the name, type, local address and
  // remote port here are defaults.
  EXPECT_STREQ(p["name"].GetString(), "tunnel1");
  EXPECT_STREQ(p["type"].GetString(), "tcp");
  EXPECT_STREQ(p["local_ip"].GetString(), "127.0.0.1");
  EXPECT_EQ(p["local_port"].GetInt(), 8080);
  EXPECT_EQ(p["remote_port"].GetInt(), 0);
  EXPECT_STREQ(p["proxy_protocol"].GetString(), "");

  rapidjson::Document s = parse_json(frp_runtime_status());
  EXPECT_EQ(s["running"].GetInt(), 1);
  ASSERT_EQ(s["proxies"].Size(), 1u);
  EXPECT_STREQ(s["proxies"][0]["name"].GetString(), "tunnel1");
  EXPECT_EQ(s["proxies"][0]["connected"].GetInt(), 0);
  EXPECT_EQ(s["proxies"][0]["local_port"].GetInt(), 8080);
  EXPECT_EQ(s["proxies"][0]["reconnects"].GetInt(), 0);
  EXPECT_EQ(s["connected"].GetInt(), 0);

  EXPECT_EQ(frp_stop(), 0);
  EXPECT_EQ(frp_status(), 0);
  // Polls for up to 5 seconds instead of demanding that the count has dropped the moment frp_stop
  // returns.
  EXPECT_TRUE(qvtest::wait_until([&] { return qvtest::thread_count() == threads; }, 5000));
  rapidjson::Document after = parse_json(frp_runtime_status());
  EXPECT_EQ(after["running"].GetInt(), 0);
  EXPECT_EQ(after["proxies"].Size(), 0u);
  EXPECT_EQ(frp_get_config(), echo);  // the echo survives a stop
}

TEST_F(TunnelApi, TokenSetFalseWhenEmptyAndTlsKeysEchoed) {
  // An empty token counts as not set, and use_tls given as the number 1 must come back as a JSON
  // boolean.
  std::string cfg = qvtest::config_for(port_, 1, R"("token":"","use_tls":1,"tls_trusted_ca_file":"/x/ca.pem","tls_server_name":"frp.test",)");
  ASSERT_EQ(frp_start(cfg.c_str()), 0) << frp_last_error();
  rapidjson::Document e = parse_json(frp_get_config());
  EXPECT_FALSE(e["token_set"].GetBool());
  EXPECT_TRUE(e["use_tls"].GetBool());
  EXPECT_STREQ(e["tls_trusted_ca_file"].GetString(), "/x/ca.pem");
  EXPECT_STREQ(e["tls_server_name"].GetString(), "frp.test");
  // The keys stand after token_set and before proxies.
  std::string text = frp_get_config();
  // Compares offsets in the raw text, because looking keys up by name in the parsed document would
  // not show their order.
  EXPECT_LT(text.find("\"token_set\""), text.find("\"tls_trusted_ca_file\""));
  EXPECT_LT(text.find("\"tls_server_name\""), text.find("\"proxies\""));
}

TEST_F(TunnelApi, SecondStartIsRefusedAndChangesNothing) {
  ASSERT_EQ(frp_start(qvtest::config_for(port_, 2).c_str()), 0);
  std::string echo = frp_get_config();
  int threads = qvtest::baseline_thread_count();
  // Asks for three proxies where two are running, so a start that took effect would show in the
  // echo, the thread count and the status.
  EXPECT_EQ(frp_start(qvtest::config_for(port_, 3).c_str()), -1);
  EXPECT_STREQ(frp_last_error(), "tunnel already running");
  EXPECT_EQ(frp_get_config(), echo);
  EXPECT_EQ(qvtest::thread_count(), threads);
  EXPECT_EQ(parse_json(frp_runtime_status())["proxies"].Size(), 2u);
  EXPECT_EQ(frp_status(), 1);
}

TEST_F(TunnelApi, TenProxiesStartTheFirstEight) {
  int threads = qvtest::baseline_thread_count();
  std::string cfg = qvtest::config_for(port_, 10);
  ASSERT_EQ(frp_start(cfg.c_str()), 0) << frp_last_error();
  // Ten proxies are configured but eight threads appear: the surplus is dropped without failing
  // the start.
  EXPECT_EQ(qvtest::thread_count(), threads + 8);
  rapidjson::Document s = parse_json(frp_runtime_status());
  ASSERT_EQ(s["proxies"].Size(), 8u);
  // Index 7 holding "p8" shows that the first eight were kept in their order.
  EXPECT_STREQ(s["proxies"][7]["name"].GetString(), "p8");
  EXPECT_EQ(parse_json(frp_get_config())["proxies"].Size(), 8u);
}

TEST_F(TunnelApi, FailedCheckLeavesSlotsShownAndTheEarlierEcho) {
  // A successful start first, so that there is an echo for the failed one to leave alone.
  ASSERT_EQ(frp_start(qvtest::config_for(port_, 1).c_str()), 0);
  std::string echo = frp_get_config();
  frp_stop();

  int threads = qvtest::baseline_thread_count();
  // The first proxy is complete. The second has neither a name nor a local port, so the error
  // calls it "tunnel2" after its position.
  std::string bad = R"({"server_addr":"127.0.0.1","proxies":[{"name":"a","local_port":1},{"remote_port":5}]})";
  EXPECT_EQ(frp_start(bad.c_str()), -1);
  EXPECT_STREQ(frp_last_error(), "proxy 'tunnel2': local_port is required");
  EXPECT_EQ(qvtest::thread_count(), threads);  // no thread started
  EXPECT_EQ(frp_status(), 0);
  EXPECT_EQ(frp_get_config(), echo);
  rapidjson::Document s = parse_json(frp_runtime_status());
  // The refused configuration's proxies are listed although none of them runs, while the echo
  // above still shows the earlier one.
  ASSERT_EQ(s["proxies"].Size(), 2u);
  EXPECT_STREQ(s["proxies"][0]["name"].GetString(), "a");
  EXPECT_STREQ(s["proxies"][1]["name"].GetString(), "tunnel2");
  EXPECT_EQ(s["proxies"][0]["connected"].GetInt(), 0);
  EXPECT_EQ(s["proxies"][1]["connected"].GetInt(), 0);
  EXPECT_STREQ(s["last_error"].GetString(), "proxy 'tunnel2': local_port is required");

  // Nothing was started, so the next start is not refused.
  EXPECT_EQ(frp_start(qvtest::config_for(port_, 1).c_str()), 0) << frp_last_error();
}

TEST_F(TunnelApi, RefusalsBeforeTheChecksKeepTheSlots) {
  // Valid JSON that fails the check on the port, which leaves one slot named "kept" for the next
  // refusal to preserve.
  ASSERT_EQ(frp_start(R"({"server_addr":"127.0.0.1","name":"kept"})"), -1);  // no local_port
  // Fails at parsing, before the slots are replaced: the error changes but "kept" stays.
  EXPECT_EQ(frp_start("{nope"), -1);
  EXPECT_STREQ(frp_last_error(), "invalid JSON config");
  rapidjson::Document s = parse_json(frp_runtime_status());
  ASSERT_EQ(s["proxies"].Size(), 1u);
  EXPECT_STREQ(s["proxies"][0]["name"].GetString(), "kept");
  frp_stop();
  // A stop empties the slots even though nothing was running.
  EXPECT_EQ(parse_json(frp_runtime_status())["proxies"].Size(), 0u);
  EXPECT_STREQ(frp_last_error(), "invalid JSON config");  // a stop keeps the error
}

TEST_F(TunnelApi, NamesThatNeedEscapingStayValidInBothTexts) {
  // Covers a quote, a backslash, control characters with and without a short JSON escape, and a
  // two-byte UTF-8 character.
  const std::string names[] = {"quote\"d", "back\\slash", "line\nbreak\x01", "caf\xC3\xA9"};
  std::string cfg = R"({"server_addr":"127.0.0.1","server_port":)" + std::to_string(port_) +
                    R"(,"user":"u\"\\","proxies":[)";
  for (int i = 0; i < 4; ++i) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    // Lets the JSON writer escape the name, so the input is valid and a mismatch later points to
    // the texts under test.
    w.String(names[i].c_str(), static_cast<rapidjson::SizeType>(names[i].size()));
    cfg += std::string(i ? "," : "") + "{\"name\":" + sb.GetString() + ",\"local_port\":1}";
  }
  cfg += "]}";
  ASSERT_EQ(frp_start(cfg.c_str()), 0) << frp_last_error();
  rapidjson::Document e = parse_json(frp_get_config());
  rapidjson::Document s = parse_json(frp_runtime_status());
  // The raw literal holds the JSON escapes \" and \\, which decode to one quote and one backslash.
  EXPECT_STREQ(e["user"].GetString(), "u\"\\");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string(e["proxies"][i]["name"].GetString()), names[i]);
    EXPECT_EQ(std::string(s["proxies"][i]["name"].GetString()), names[i]);
  }
}

TEST_F(TunnelApi, StopWithoutStartAndTwice) {
  // Stopping is not an error when nothing runs, and repeating it changes nothing.
  EXPECT_EQ(frp_stop(), 0);
  EXPECT_EQ(frp_stop(), 0);
  EXPECT_EQ(frp_status(), 0);
}

// With the server refusing, each tunnel reports its client's connect error
// in the status until stopped.
TEST_F(TunnelApi, ClientErrorsShowPerTunnel) {
  ASSERT_EQ(frp_start(qvtest::config_for(port_, 3).c_str()), 0);
  // The errors come from the tunnels' own threads some time after frp_start returns, so the status
  // is polled.
  bool all_errors = qvtest::wait_until(
      [] {
        rapidjson::Document s = parse_json(frp_runtime_status());
        // An empty error string means that tunnel has not failed yet, so the wait goes on until
        // every listed tunnel has an error.
        for (const auto &p : s["proxies"].GetArray())
          if (!*p["error"].GetString()) return false;
        return true;
      },
      5000);
  EXPECT_TRUE(all_errors) << frp_runtime_status();
  rapidjson::Document s = parse_json(frp_runtime_status());
  // Failing to connect does not end a tunnel: it still counts as running.
  EXPECT_EQ(s["running"].GetInt(), 1);
  EXPECT_STREQ(s["last_error"].GetString(), "");  // session failures stay per tunnel
}

}  // namespace
