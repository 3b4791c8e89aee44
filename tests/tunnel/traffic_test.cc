// The flat interface against the loopback frp server: eight tunnels each
// carrying traffic while the status is read, a rejected login, and the TLS
// keys of the configuration.
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interop/loopback.h"
#include "quenvale_frp.h"
#include "tunnel_fixture.h"

namespace {

using qvinterop::LoopbackServer;
using qvinterop::Event;
using qvinterop::LocalService;
using qvtest::parse_json;
using qvtest::wait_until;

// The configuration for the server with one proxy per local port.
std::string config(const LoopbackServer &server, const std::vector<int> &local_ports,
                   const std::string &extra = "", const std::string &token = qvinterop::kToken) {
  std::string s = "{" + extra + "\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(server.port()) +
                  ",\"token\":\"" + token + "\",\"proxies\":[";
  for (size_t i = 0; i < local_ports.size(); ++i)
    s += std::string(i ? "," : "") + "{\"name\":\"t" + std::to_string(i + 1) +
         "\",\"local_port\":" + std::to_string(local_ports[i]) + ",\"remote_port\":0}";
  return s + "]}";
}

bool all_connected() {
  rapidjson::Document s = parse_json(frp_runtime_status());
  return s.IsObject() && s["connected"].GetInt() == 1;
}

// Each proxy's public port, by name, from the server's events.
std::map<std::string, int> public_ports(const LoopbackServer &server) {
  std::map<std::string, int> ports;
  for (const auto &e : server.events("new_proxy")) ports[e.str("name")] = static_cast<int>(e.num("remote_port"));
  return ports;
}

TEST(TunnelTraffic, EightTunnelsEachCarryTraffic) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  LoopbackServer server;
  std::vector<std::unique_ptr<LocalService>> services;
  std::vector<int> local_ports;
  for (int i = 0; i < 8; ++i) {
    services.push_back(std::make_unique<LocalService>(LocalService::echo()));
    local_ports.push_back(services.back()->port());
  }
  ASSERT_EQ(frp_start(config(server, local_ports).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until(all_connected, 20000)) << frp_runtime_status();
  ASSERT_TRUE(wait_until([&] { return public_ports(server).size() == 8; }, 5000));
  std::map<std::string, int> ports = public_ports(server);

  // Traffic on every tunnel at once while this thread keeps reading the
  // status the tunnel threads are writing.
  std::vector<std::thread> users;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i)
    users.emplace_back([&, i] {
      int port = ports["t" + std::to_string(i + 1)];
      for (int round = 0; round < 3; ++round) {
        auto r = qvinterop::round_trip(port, 256 * 1024, static_cast<uint8_t>(10 * i + round));
        if (!r) {
          results[i] = r.message();
          return;
        }
      }
    });
  std::atomic<bool> done{false};
  std::thread finisher([&] {
    for (auto &u : users) u.join();
    done = true;
  });
  int reads = 0;
  while (!done) {
    rapidjson::Document s = parse_json(frp_runtime_status());
    ASSERT_EQ(s["proxies"].Size(), 8u);
    ++reads;
  }
  finisher.join();
  EXPECT_GT(reads, 0);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(results[i], "") << "tunnel t" << i + 1;
    EXPECT_GE(services[i]->accepted(), 3) << "tunnel t" << i + 1;
  }

  // Each tunnel names the port the server chose and counted its own
  // three round trips once their connections have ended.
  EXPECT_TRUE(wait_until([] {
    rapidjson::Document s = parse_json(frp_runtime_status());
    for (const auto &p : s["proxies"].GetArray())
      if (p["conns_served"].GetUint64() != 3) return false;
    return true;
  }, 10000)) << frp_runtime_status();
  rapidjson::Document s = parse_json(frp_runtime_status());
  for (const auto &p : s["proxies"].GetArray()) {
    EXPECT_EQ(p["connected"].GetInt(), 1);
    EXPECT_EQ(p["reconnects"].GetInt(), 1);
    EXPECT_STREQ(p["error"].GetString(), "");
    EXPECT_EQ(std::string(p["remote_addr"].GetString()), ":" + std::to_string(ports[p["name"].GetString()]));
    EXPECT_EQ(p["bytes_to_local"].GetUint64(), 3u * 256 * 1024);
    EXPECT_EQ(p["bytes_from_local"].GetUint64(), 3u * 256 * 1024);
    EXPECT_EQ(p["conns_open"].GetUint64(), 0u);
    EXPECT_EQ(p["conns_failed"].GetUint64(), 0u);
  }
  EXPECT_EQ(frp_stop(), 0);
  EXPECT_TRUE(server.wait_event("proxy_closed", 8, std::chrono::seconds(10)));
}

TEST(TunnelTraffic, RejectedLoginEndsTheTunnelWithItsReason) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  LoopbackServer server;
  LocalService service(LocalService::echo());
  ASSERT_EQ(frp_start(config(server, {service.port()}, "", "wrong-token").c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until([] { return frp_status() == 0; }, 20000)) << frp_runtime_status();
  rapidjson::Document s = parse_json(frp_runtime_status());
  EXPECT_EQ(s["running"].GetInt(), 0);
  ASSERT_EQ(s["proxies"].Size(), 1u);
  EXPECT_EQ(s["proxies"][0]["connected"].GetInt(), 0);
  Event rejected;
  ASSERT_TRUE(server.wait_event("login_rejected", 1, std::chrono::seconds(5), &rejected));
  std::string error = s["proxies"][0]["error"].GetString();
  EXPECT_NE(error.find(rejected.str("error")), std::string::npos) << error;
  EXPECT_STREQ(s["last_error"].GetString(), "");

  // Ended by itself, it still holds the interface until a stop.
  EXPECT_EQ(frp_start(config(server, {service.port()}).c_str()), -1);
  EXPECT_STREQ(frp_last_error(), "tunnel already running");
  frp_stop();
  EXPECT_EQ(frp_start(config(server, {service.port()}).c_str()), 0) << frp_last_error();
  EXPECT_TRUE(wait_until(all_connected, 20000)) << frp_runtime_status();
}

TEST(TunnelTraffic, RejectedLoginIsRetriedWithLoginFailExitOff) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  LoopbackServer server;
  LocalService service(LocalService::echo());
  ASSERT_EQ(server.command("reject-login not yet"), "ok");
  ASSERT_EQ(frp_start(config(server, {service.port()}, "\"login_fail_exit\":false,").c_str()), 0) << frp_last_error();
  // The rejection shows as the tunnel's error while it waits to try again.
  ASSERT_TRUE(server.wait_event("login_rejected", 1, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([] {
    rapidjson::Document s = parse_json(frp_runtime_status());
    return std::string(s["proxies"][0]["error"].GetString()).find("not yet") != std::string::npos;
  }, 5000)) << frp_runtime_status();
  EXPECT_EQ(frp_status(), 1);
  // The server accepts again: the tunnel comes up by itself after its wait.
  ASSERT_EQ(server.command("reject-login off"), "ok");
  ASSERT_TRUE(wait_until(all_connected, 20000)) << frp_runtime_status();
  EXPECT_TRUE(wait_until([&] { return server.proxy_port() > 0; }, 5000));
  EXPECT_TRUE(qvinterop::round_trip(server.proxy_port()));
}

TEST(TunnelTraffic, TlsKeysReachTheClient) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  qvtest::TempDir dir;
  LoopbackServer server({"-tls-dir", dir.path()});
  LocalService service(LocalService::echo());

  // The server's certificate names localhost and 127.0.0.1; the CA is ours.
  std::string tls = "\"use_tls\":true,\"tls_trusted_ca_file\":\"" + dir.file("ca.pem") +
                    "\",\"tls_server_name\":\"localhost\",";
  ASSERT_EQ(frp_start(config(server, {service.port()}, tls).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until(all_connected, 20000)) << frp_runtime_status();
  ASSERT_TRUE(wait_until([&] { return server.proxy_port() > 0; }, 5000));
  EXPECT_TRUE(qvinterop::round_trip(server.proxy_port()));
  frp_stop();

  // A server name the certificate does not carry fails the handshake.
  std::string wrong = "\"use_tls\":true,\"tls_trusted_ca_file\":\"" + dir.file("ca.pem") +
                      "\",\"tls_server_name\":\"not-the-server.example\",";
  ASSERT_EQ(frp_start(config(server, {service.port()}, wrong).c_str()), 0) << frp_last_error();
  EXPECT_TRUE(wait_until(
      [] { return *parse_json(frp_runtime_status())["proxies"][0]["error"].GetString() != '\0'; }, 20000));
  rapidjson::Document s = parse_json(frp_runtime_status());
  EXPECT_EQ(s["proxies"][0]["connected"].GetInt(), 0);
  EXPECT_EQ(s["proxies"][0]["reconnects"].GetInt(), 0);
}

}  // namespace
