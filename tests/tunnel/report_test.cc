// The JSON texts: string escaping, the per-field cuts, and texts that stay
// valid JSON when escaping would make them overflow their buffers.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tunnel/json_text.h"
#include "tunnel/report.h"
#include "tunnel_fixture.h"
#include "util/text.h"

namespace {

using qvtunnel::JsonText;

std::string as_json_string(const std::string &s, size_t max_in = JsonText::kWhole,
                           size_t max_out = JsonText::kWhole) {
  char buf[512];
  JsonText out(buf, sizeof buf);
  out.string(s.c_str(), max_in, max_out);
  EXPECT_FALSE(out.failed());
  return buf;
}

TEST(TunnelJsonString, Escaping) {
  struct {
    std::string in;
    const char *out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"lone\x80z", R"("lone\ufffdz")"},
      {"overlong\xC0\xAF", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"cut\xE2\x82", R"("cut")"},  // a character cut off at the end is dropped
      {"", R"("")"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(as_json_string(c.in), c.out);
    EXPECT_EQ(JsonText::escaped_length(c.in.c_str()) + 2, strlen(c.out)) << c.out;
  }
}

TEST(TunnelJsonString, CutsBeforeAndAfterEscaping) {
  EXPECT_EQ(as_json_string("abcdef", 3), R"("abc")");
  EXPECT_EQ(as_json_string("ab\xC3\xA9", 3), R"("ab")");  // never half a character
  EXPECT_EQ(as_json_string("a\"b\"c", JsonText::kWhole, 4), R"("a\"b")");
  EXPECT_EQ(as_json_string("a\"b", JsonText::kWhole, 2), R"("a")");  // never half an escape
}

TEST(TunnelJsonText, PiecesGoInWholeAndRollBack) {
  char buf[8];
  JsonText out(buf, sizeof buf);
  out.raw("[1,");
  size_t mark = out.size();
  out.string("long text");
  EXPECT_TRUE(out.failed());
  EXPECT_STREQ(buf, "[1,");  // nothing of the string went in
  out.rewind(mark);
  EXPECT_FALSE(out.failed());
  out.reserve(1);
  out.raw("2345");
  EXPECT_TRUE(out.failed());  // would leave no room for the reserved byte
  out.rewind(mark);
  out.raw("234");
  out.reserve(0);
  out.raw("]");
  EXPECT_FALSE(out.failed());
  EXPECT_STREQ(buf, "[1,234]");
}

qvtunnel::tunnel_config config_with(int proxies, const std::string &name) {
  qvtunnel::tunnel_config cfg{};
  snprintf(cfg.server, sizeof cfg.server, "srv");
  cfg.proxy_count = proxies;
  for (int i = 0; i < proxies; ++i) {
    copy_text_cut(cfg.proxies[i].name, sizeof cfg.proxies[i].name, name.c_str(), name.size());
    snprintf(cfg.proxies[i].type, sizeof cfg.proxies[i].type, "tcp");
    snprintf(cfg.proxies[i].local_ip, sizeof cfg.proxies[i].local_ip, "127.0.0.1");
    cfg.proxies[i].local_port = i + 1;
  }
  return cfg;
}

TEST(TunnelConfigEcho, ExactText) {
  qvtunnel::tunnel_config cfg = config_with(2, "a\"b");
  snprintf(cfg.token, sizeof cfg.token, "secret-token");
  snprintf(cfg.user, sizeof cfg.user, "u\\1");
  cfg.use_tls = true;
  snprintf(cfg.tls_ca_file, sizeof cfg.tls_ca_file, "/ca.pem");
  snprintf(cfg.tls_cert_file, sizeof cfg.tls_cert_file, "/client.pem");
  snprintf(cfg.tls_key_file, sizeof cfg.tls_key_file, "/client \"key\".pem");
  cfg.proxies[1].remote_port = 6001;
  snprintf(cfg.proxies[1].proxy_protocol, sizeof cfg.proxies[1].proxy_protocol, "v2");
  snprintf(cfg.proxies[1].subdomain, sizeof cfg.proxies[1].subdomain, "www");
  cfg.tcp_mux = true;
  cfg.max_work_conns = 64;
  cfg.pool_count = 2;
  cfg.login_fail_exit = false;
  cfg.heartbeat_interval = 10;
  cfg.heartbeat_timeout = 25;
  char buf[4096];
  qvtunnel::write_config_echo(buf, sizeof buf, cfg);
  EXPECT_STREQ(buf,
               R"({"server_addr":"srv","server_port":7000,"use_tls":true,"user":"u\\1","token_set":true,)"
               R"("tls_trusted_ca_file":"/ca.pem","tls_server_name":"","tls_cert_file":"/client.pem",)"
               R"("tls_key_file":"/client \"key\".pem","tcp_mux":true,"max_work_conns":64,)"
               R"("pool_count":2,"login_fail_exit":false,"heartbeat_interval":10,"heartbeat_timeout":25,"proxies":[)"
               R"({"name":"a\"b","type":"tcp","local_ip":"127.0.0.1","local_port":1,"remote_port":0,"proxy_protocol":"",)"
               R"("custom_domain":"","subdomain":""},)"
               R"({"name":"a\"b","type":"tcp","local_ip":"127.0.0.1","local_port":2,"remote_port":6001,"proxy_protocol":"v2",)"
               R"("custom_domain":"","subdomain":"www"}]})");
  EXPECT_EQ(std::string(buf).find("secret"), std::string::npos);
}

TEST(TunnelConfigEcho, ProxyUrlShownWithItsPasswordMasked) {
  qvtunnel::tunnel_config cfg = config_with(1, "web");
  snprintf(cfg.proxy_url, sizeof cfg.proxy_url, "http://alice:pa%%3Ass-Secr3t@proxy.lan:3128");
  char buf[4096];
  qvtunnel::write_config_echo(buf, sizeof buf, cfg);
  EXPECT_NE(std::string(buf).find(R"("tls_key_file":"","proxy_url":"http://alice:***@proxy.lan:3128","tcp_mux":false,)"),
            std::string::npos)
      << buf;
  EXPECT_EQ(std::string(buf).find("Secr3t"), std::string::npos);
}

// Names of control characters escape to six times their length; eight of
// them do not fit in 4096 bytes, nor does a head whose every text is as
// long as it may be.
TEST(TunnelConfigEcho, OverlongEscapedTextStaysValid) {
  qvtunnel::tunnel_config cfg = config_with(8, std::string(127, '\x01'));
  auto fill = [](auto &text, char c) {
    memset(text, c, sizeof text - 1);
    text[sizeof text - 1] = '\0';
  };
  fill(cfg.tls_ca_file, '\x02');
  fill(cfg.user, '\x03');
  fill(cfg.tls_server_name, '\x04');
  fill(cfg.tls_cert_file, '\x05');
  fill(cfg.tls_key_file, '\x06');
  char buf[4096];
  qvtunnel::write_config_echo(buf, sizeof buf, cfg);
  EXPECT_LT(strlen(buf), sizeof buf);
  rapidjson::Document d = qvtest::parse_json(buf);
  ASSERT_TRUE(d.IsObject());
  EXPECT_STREQ(d["server_addr"].GetString(), "srv");
  ASSERT_TRUE(d.HasMember("tls_key_file"));
  EXPECT_EQ(d["tls_key_file"].GetString()[0], '\x06');
  ASSERT_TRUE(d["proxies"].IsArray());
  EXPECT_GE(d["proxies"].Size(), 1u);
  EXPECT_LT(d["proxies"].Size(), 8u);
  EXPECT_EQ(std::string(d["proxies"][0]["name"].GetString()), std::string(127, '\x01'));
}

TEST(TunnelRuntimeStatus, ExactTextAndSummary) {
  qvtunnel::status_entry entries[] = {
      {"a", 1, 80, 6000, 1, "", ":6000", 1048576, 3145728, 2, 10, 1, "local connect failed", 1798000000, "ok"},
      {"b\"", 0, 81, 0, 0, "connect failed: refused\n"},
  };
  char buf[4096];
  qvtunnel::write_runtime_status(buf, sizeof buf, 1, entries, 2, true, "proxy 'x': y");
  // The members of every status first, then the public address, the
  // counters and the health check's verdict.
  EXPECT_STREQ(buf,
               R"({"running":1,"proxies":[)"
               R"({"name":"a","connected":1,"local_port":80,"remote_port":6000,"reconnects":1,"error":"",)"
               R"("remote_addr":":6000","bytes_to_local":1048576,"bytes_from_local":3145728,"conns_open":2,)"
               R"("conns_served":10,"conns_failed":1,"last_failure":"local connect failed","registered_at":1798000000,)"
               R"("health":"ok"},)"
               R"({"name":"b\"","connected":0,"local_port":81,"remote_port":0,"reconnects":0,)"
               R"("error":"connect failed: refused\n","remote_addr":"","bytes_to_local":0,"bytes_from_local":0,)"
               R"("conns_open":0,"conns_served":0,"conns_failed":0,"last_failure":"","registered_at":0,"health":""}],)"
               R"("connected":0,"last_error":"proxy 'x': y"})");

  struct {
    int count;
    bool started;
    int connected;
  } summaries[] = {{1, true, 1}, {1, false, 0}, {0, true, 0}, {2, true, 0}};
  for (const auto &s : summaries) {
    qvtunnel::write_runtime_status(buf, sizeof buf, 1, entries, s.count, s.started, "");
    rapidjson::Document d = qvtest::parse_json(buf);
    EXPECT_EQ(d["connected"].GetInt(), s.connected) << buf;
  }
}

TEST(TunnelRuntimeStatus, FieldCutsApplyBeforeEscaping) {
  std::string error(300, 'e'), last(600, '"');
  qvtunnel::status_entry e = {"n", 0, 1, 0, 0, error.c_str()};
  char buf[4096];
  qvtunnel::write_runtime_status(buf, sizeof buf, 0, &e, 1, false, last.c_str());
  rapidjson::Document d = qvtest::parse_json(buf);
  EXPECT_EQ(std::string(d["proxies"][0]["error"].GetString()), std::string(128, 'e'));
  EXPECT_EQ(std::string(d["last_error"].GetString()), std::string(256, '"'));
}

TEST(TunnelRuntimeStatus, OverlongEscapedTextStaysValidAndKeepsItsEnd) {
  std::string name(127, '\x1f'), error(128, '\x1e'), last(256, '\x1d');
  qvtunnel::status_entry entries[8];
  for (auto &e : entries) e = {name.c_str(), 1, 1, 2, 3, error.c_str()};
  char buf[4096];
  qvtunnel::write_runtime_status(buf, sizeof buf, 1, entries, 8, true, last.c_str());
  EXPECT_LT(strlen(buf), sizeof buf);
  rapidjson::Document d = qvtest::parse_json(buf);
  ASSERT_TRUE(d.IsObject());
  EXPECT_GE(d["proxies"].Size(), 1u);
  EXPECT_LT(d["proxies"].Size(), 8u);
  EXPECT_EQ(d["connected"].GetInt(), 1);  // every entry written was connected
  EXPECT_EQ(std::string(d["last_error"].GetString()), last);
}

}  // namespace
