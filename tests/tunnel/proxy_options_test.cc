// The proxy options of the flat configuration as the loopback frp server
// receives them in NewProxy: each member under its name, only where it
// belongs to the proxy's type, and the secrets never in the echo, the
// status or the debug log.
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "interop/loopback.h"
#include "quenvale_frp.h"
#include "tunnel_fixture.h"

namespace {

using qvinterop::LoopbackServer;
using qvtest::parse_json;
using qvtest::wait_until;

constexpr char kPassword[] = "pw-5e1f9c";
constexpr char kGroupKey[] = "gk-71d0aa";

std::string config(const LoopbackServer &server, const std::string &proxy) {
  return R"({"verbose":true,"server_addr":"127.0.0.1","server_port":)" + std::to_string(server.port()) +
         R"(,"token":")" + qvinterop::kToken + R"(","proxies":[)" + proxy + "]}";
}

// Every option set, on a proxy of the given type.
std::string every_option(const char *type) {
  return std::string(R"({"name":"web","proxy_type":")") + type +
         R"(","local_port":8080,"remote_port":0,"custom_domain":"a.example","subdomain":"app",)"
         R"("use_encryption":true,"use_compression":true,"custom_domains":["b.example","c.example"],)"
         R"("locations":["/","/api/v1"],"host_header_rewrite":"in.local","http_user":"alice",)"
         R"("http_pwd":")" + kPassword + R"(","request_headers":{"X-From":"frp","X-Empty":""},)"
         R"("route_by_http_user":"alice","group":"web-group","group_key":")" + kGroupKey +
         R"(","metas":{"id":"7","zone":"eu"},"bandwidth_limit":"512KB","bandwidth_limit_mode":"server"})";
}

// The latest NewProxy body the server received for name, parsed.
rapidjson::Document received(LoopbackServer &server, const char *name) {
  rapidjson::Document d;
  std::string reply = server.command(std::string("new-proxy ") + name);
  EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  if (reply.rfind("ok ", 0) == 0) d.Parse(reply.c_str() + 3);
  EXPECT_TRUE(d.IsObject()) << reply;
  return d;
}

std::string text(const rapidjson::Value &v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return sb.GetString();
}

TEST(ProxyOptions, HttpProxySendsEveryMemberUnderItsName) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  LoopbackServer server;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(frp_start(config(server, every_option("http")).c_str()), 0) << frp_last_error();
  // The loopback server serves only tcp and udp: it refuses the proxy after
  // keeping its body.
  EXPECT_TRUE(server.wait_event("proxy_rejected", 1, std::chrono::seconds(20)));
  rapidjson::Document body = received(server, "web");
  const std::string status = frp_runtime_status();
  frp_stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(body.IsObject());

  const std::string want =
      R"({"proxy_name":"web","proxy_type":"http","use_encryption":true,"use_compression":true,)"
      R"("bandwidth_limit":"512KB","bandwidth_limit_mode":"server","group":"web-group",)"
      R"("group_key":")" + std::string(kGroupKey) + R"(","metas":{"id":"7","zone":"eu"},)"
      R"("custom_domains":["a.example","b.example","c.example"],"subdomain":"app","locations":["/","/api/v1"],)"
      R"("http_user":"alice","http_pwd":")" + kPassword + R"(","host_header_rewrite":"in.local",)"
      R"("headers":{"X-From":"frp","X-Empty":""},"route_by_http_user":"alice"})";
  EXPECT_EQ(text(body), want);

  // The echo tells that the secrets are set and never shows them; neither
  // do the status nor the debug lines (which show the NewProxy body).
  const std::string echo = frp_get_config();
  rapidjson::Document e = parse_json(echo.c_str());
  ASSERT_TRUE(e.IsObject());
  const rapidjson::Value &p = e["proxies"][0];
  EXPECT_TRUE(p["http_pwd_set"].GetBool());
  EXPECT_TRUE(p["group_key_set"].GetBool());
  EXPECT_EQ(text(p["custom_domains"]), R"(["b.example","c.example"])");
  EXPECT_EQ(text(p["request_headers"]), R"({"X-From":"frp","X-Empty":""})");
  EXPECT_STREQ(p["bandwidth_limit"].GetString(), "512KB");
  EXPECT_NE(log.find("NewProxy"), std::string::npos) << "no NewProxy debug line to check";
  for (const std::string &shown : {echo, status, log}) {
    EXPECT_EQ(shown.find(kPassword), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kGroupKey), std::string::npos) << shown;
  }
}

TEST(ProxyOptions, TcpProxyLeavesTheHttpMembersOut) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  LoopbackServer server;
  qvtest::LocalService service(qvtest::LocalService::echo());
  std::string proxy = every_option("tcp");
  proxy.replace(proxy.find("8080"), 4, std::to_string(service.port()));
  // Left to the client: the server must not be asked to limit.
  proxy.replace(proxy.find("\"server\""), 8, "\"client\"");
  ASSERT_EQ(frp_start(config(server, proxy).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(server.wait_event("new_proxy", 1, std::chrono::seconds(20)));
  rapidjson::Document body = received(server, "web");
  ASSERT_TRUE(body.IsObject());
  EXPECT_EQ(text(body),
            R"({"proxy_name":"web","proxy_type":"tcp","use_encryption":true,"use_compression":true,)"
            R"("bandwidth_limit":"512KB","bandwidth_limit_mode":"client","group":"web-group",)"
            R"("group_key":")" + std::string(kGroupKey) + R"(","metas":{"id":"7","zone":"eu"},"remote_port":0})");
}

TEST(ProxyOptions, NoOptionsSendNoMembers) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  LoopbackServer server;
  ASSERT_EQ(frp_start(config(server, R"({"name":"plain","local_port":8080,"remote_port":0})").c_str()), 0)
      << frp_last_error();
  ASSERT_TRUE(server.wait_event("new_proxy", 1, std::chrono::seconds(20)));
  rapidjson::Document body = received(server, "plain");
  ASSERT_TRUE(body.IsObject());
  EXPECT_EQ(text(body), R"({"proxy_name":"plain","proxy_type":"tcp","remote_port":0})");
}

}  // namespace
