// Secret proxies and their visitors through the flat interface against the
// loopback frp server: an stcp proxy and a visitor in two tunnels of one
// configuration carry many users intact with no public port opened; the
// server's refusals reach the visitor's status; a sudp proxy answers the
// datagrams of its visitor's port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interop/loopback.h"
#include "quenvale_frp.h"
#include "support/udp_echo.h"
#include "tunnel_fixture.h"

namespace {

using qvinterop::LoopbackServer;
using qvtest::parse_json;
using qvtest::wait_until;

constexpr char kSecret[] = "s3cret-visit";

struct Pair {
  std::string proxy_type = "stcp";
  std::string proxy_secret = kSecret;
  std::string visitor_secret = kSecret;
  std::string server_name = "db";
  std::string allow_users;  // JSON array text, empty: absent
  bool tcp_mux = false;
  std::string layers;  // members added to both the proxy and the visitor
};

// A configuration of one secret proxy (user alice) towards local_port and
// one visitor of it listening on bind_port.
std::string config(const LoopbackServer &server, const Pair &p, int local_port, int bind_port) {
  const std::string visitor_type = p.proxy_type;
  return R"({"server_addr":"127.0.0.1","server_port":)" + std::to_string(server.port()) + R"(,"token":")" +
         qvinterop::kToken + R"(","user":"alice","tcp_mux":)" + (p.tcp_mux ? "true" : "false") +
         R"(,"proxies":[{"name":"db","proxy_type":")" + p.proxy_type + R"(","local_port":)" +
         std::to_string(local_port) + R"(,"secret_key":")" + p.proxy_secret + "\"" +
         (p.allow_users.empty() ? "" : ",\"allow_users\":" + p.allow_users) + p.layers +
         R"(}],"visitors":[{"name":"v","type":")" + visitor_type + R"(","server_name":")" + p.server_name +
         R"(","server_user":"alice","secret_key":")" + p.visitor_secret + R"(","bind_port":)" +
         std::to_string(bind_port) + p.layers + "}]}";
}

// The status entry named name.
const rapidjson::Value *entry(const rapidjson::Document &s, const char *name) {
  if (!s.IsObject() || !s.HasMember("proxies")) return nullptr;
  for (const auto &p : s["proxies"].GetArray())
    if (std::string(p["name"].GetString()) == name) return &p;
  return nullptr;
}

bool both_up() {
  rapidjson::Document s = parse_json(frp_runtime_status());
  return s.IsObject() && s["connected"].GetInt() == 1;
}

class SecretTunnel : public ::testing::TestWithParam<bool> {};

TEST_P(SecretTunnel, TwentyUsersThroughTheVisitorIntact) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  LoopbackServer server;
  qvinterop::LocalService service(qvinterop::LocalService::echo());
  const int bind_port = qvtest::refused_port();
  Pair p;
  p.tcp_mux = GetParam();
  ASSERT_EQ(frp_start(config(server, p, service.port(), bind_port).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until(both_up, 20000)) << frp_runtime_status();

  // The server opened no public port for the secret proxy.
  qvinterop::Event registered;
  ASSERT_TRUE(server.wait_event("new_proxy", 1, std::chrono::seconds(5), &registered));
  EXPECT_EQ(registered.num("remote_port"), 0) << registered.line;

  constexpr int kUsers = 20;
  std::vector<std::string> results(kUsers);
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i)
    users.emplace_back([&, i] {
      auto r = qvinterop::round_trip(bind_port, 64 * 1024, static_cast<uint8_t>(i + 1));
      if (!r) results[i] = r.message();
    });
  for (auto &u : users) u.join();
  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(results[i], "") << "user " << i;
  EXPECT_GE(service.accepted(), kUsers);

  // The visitor's entry: its bind address and the users it carried.
  EXPECT_TRUE(wait_until(
      [&] {
        rapidjson::Document s = parse_json(frp_runtime_status());
        const rapidjson::Value *v = entry(s, "v");
        return v && (*v)["conns_served"].GetUint64() == kUsers;
      },
      10000))
      << frp_runtime_status();
  rapidjson::Document s = parse_json(frp_runtime_status());
  const rapidjson::Value *v = entry(s, "v");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ((*v)["type"].GetString(), "visitor");
  EXPECT_EQ((*v)["connected"].GetInt(), 1);
  EXPECT_STREQ((*v)["bind_addr"].GetString(), "127.0.0.1");
  EXPECT_EQ((*v)["bind_port"].GetInt(), bind_port);
  EXPECT_EQ((*v)["bytes_to_local"].GetUint64(), kUsers * 64u * 1024);
  EXPECT_EQ((*v)["bytes_from_local"].GetUint64(), kUsers * 64u * 1024);
  EXPECT_EQ((*v)["conns_failed"].GetUint64(), 0u);
  // The secret shows nowhere.
  EXPECT_EQ(std::string(frp_get_config()).find(kSecret), std::string::npos) << frp_get_config();
  EXPECT_EQ(std::string(frp_runtime_status()).find(kSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, SecretTunnel, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "TcpMux" : "OwnConns"); });

// With the layers on both sides the bytes go end to end keyed with the
// secret: the server, which pipes them, never sees the user's plaintext;
// without them it does (so the search can tell).
struct Layered {
  const char *what;
  const char *layers;
  bool plaintext_seen;
};

class SecretLayers : public ::testing::TestWithParam<Layered> {};

TEST_P(SecretLayers, ServerSeesPlaintextOnlyWithoutEncryption) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  LoopbackServer server;
  qvinterop::LocalService service(qvinterop::LocalService::echo());
  const int bind_port = qvtest::refused_port();
  Pair p;
  p.layers = GetParam().layers;
  ASSERT_EQ(frp_start(config(server, p, service.port(), bind_port).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until(both_up, 20000)) << frp_runtime_status();
  for (uint8_t seed = 1; seed <= 3; ++seed) ASSERT_TRUE(qvinterop::round_trip(bind_port, 256 * 1024, seed));
  // A piece from the middle of the first user's bytes, in hex.
  const std::string piece = qvinterop::pattern(100000, 32, 1);
  std::string hex;
  char b[3];
  for (unsigned char ch : piece) {
    snprintf(b, sizeof b, "%02x", ch);
    hex += b;
  }
  const std::string reply = server.command("piped-contains " + hex);
  ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  rapidjson::Document d;
  d.Parse(reply.c_str() + 3);
  ASSERT_TRUE(d.IsObject()) << reply;
  EXPECT_GT(d["searched_bytes"].GetUint64(), 0u) << reply;  // compressed, far fewer than the users sent
  EXPECT_EQ(d["found"].GetBool(), GetParam().plaintext_seen) << reply;
}

INSTANTIATE_TEST_SUITE_P(Cases, SecretLayers,
                         ::testing::Values(Layered{"Plain", "", true},
                                           Layered{"Encrypted", R"(,"use_encryption":true)", false},
                                           Layered{"EncryptedAndCompressed",
                                                   R"(,"use_encryption":true,"use_compression":true)", false}),
                         [](const auto &info) { return std::string(info.param.what); });

// Each refusal of the server closes the user's connection and is the
// visitor's last failure, in the server's words; the session stays up.
struct Refusal {
  const char *what;
  Pair pair;
  const char *failure;
};

Pair with(void (*change)(Pair &)) {
  Pair p;
  change(p);
  return p;
}

const Refusal kRefusals[] = {
    {"WrongSecret", with([](Pair &p) { p.visitor_secret = "not-the-secret"; }),
     "visitor connection refused: invalid sign key for proxy [alice.db]"},
    {"UnknownProxy", with([](Pair &p) { p.server_name = "nope"; }),
     "visitor connection refused: proxy [alice.nope] not found"},
    {"UserNotAllowed", with([](Pair &p) { p.allow_users = R"(["bob"])"; }),
     "visitor connection refused: visitor user [alice] is not allowed to visit proxy [alice.db]"},
};

class SecretRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(SecretRefusal, ReachesTheUserAndTheStatus) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  LoopbackServer server;
  qvinterop::LocalService service(qvinterop::LocalService::echo());
  const int bind_port = qvtest::refused_port();
  ASSERT_EQ(frp_start(config(server, GetParam().pair, service.port(), bind_port).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until(both_up, 20000)) << frp_runtime_status();
  EXPECT_FALSE(qvinterop::round_trip(bind_port, 1024));
  EXPECT_TRUE(wait_until(
      [&] {
        rapidjson::Document s = parse_json(frp_runtime_status());
        const rapidjson::Value *v = entry(s, "v");
        return v && std::string((*v)["last_failure"].GetString()) == GetParam().failure;
      },
      5000))
      << frp_runtime_status();
  EXPECT_EQ(service.accepted(), 0);
  EXPECT_TRUE(both_up()) << frp_runtime_status();
}

INSTANTIATE_TEST_SUITE_P(Cases, SecretRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.what); });

// 200 datagrams to the sudp visitor's port, each answered by the local
// echo service behind the secret proxy and back to the sender.
TEST_P(SecretTunnel, SudpAnswersEveryDatagram) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  LoopbackServer server;
  qvtest::UdpEcho echo;
  const int bind_port = qvtest::refused_port();
  Pair p;
  p.proxy_type = "sudp";
  p.tcp_mux = GetParam();
  ASSERT_EQ(frp_start(config(server, p, echo.port(), bind_port).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until(both_up, 20000)) << frp_runtime_status();

  qvutil::UniqueFd user(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  timeval tv{0, 200 * 1000};
  setsockopt(user.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(bind_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One at a time, each sent again until answered: the first may come
  // before the visitor connection stands.
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string d = "datagram " + std::to_string(i);
    for (int attempt = 0; attempt < 50; ++attempt) {
      sendto(user.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      char buf[256];
      ssize_t n = recv(user.get(), buf, sizeof buf, 0);
      // An answer to an earlier copy of an earlier datagram is skipped.
      while (n > 0 && std::string(buf, static_cast<size_t>(n)) != d) n = recv(user.get(), buf, sizeof buf, 0);
      if (n > 0) {
        ++answered;
        break;
      }
    }
  }
  EXPECT_EQ(answered, 200);
  rapidjson::Document s = parse_json(frp_runtime_status());
  const rapidjson::Value *v = entry(s, "v");
  ASSERT_NE(v, nullptr);
  EXPECT_GE((*v)["bytes_from_local"].GetUint64(), 200u * 10);
}

}  // namespace
