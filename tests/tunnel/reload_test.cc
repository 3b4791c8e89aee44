// frp_reload: which tunnels keep running, stop or start for each kind of
// change (a table over a session driver that records its runs), a refused
// text that changes nothing, and a user's connection through a kept tunnel
// that goes on across a reload against the loopback server.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "interop/loopback.h"
#include "quenvale_frp.h"
#include "tunnel/tunnel_api.h"
#include "tunnel_fixture.h"

namespace {

using qvtest::parse_json;
using qvtest::wait_until;

// Each run of a tunnel's session, by proxy name: how many began, which
// client the latest one runs, and which are running now.
std::mutex g_mu;
std::map<std::string, int> g_starts;
std::map<std::string, qv_frp_client *> g_client;
std::multiset<std::string> g_running;

int32_t recording_driver(qv_frp_client *c) {
  const std::string name = c->proxy_name;
  {
    std::lock_guard<std::mutex> g(g_mu);
    ++g_starts[name];
    g_client[name] = c;
    g_running.insert(name);
  }
  while (!c->stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard<std::mutex> g(g_mu);
  g_running.erase(g_running.find(name));
  return QV_FRP_OK;
}

void forget_runs() {
  std::lock_guard<std::mutex> g(g_mu);
  g_starts.clear();
  g_client.clear();
}

int starts(const std::string &name) {
  std::lock_guard<std::mutex> g(g_mu);
  return g_starts.count(name) ? g_starts[name] : 0;
}

size_t running(const std::string &name) {
  std::lock_guard<std::mutex> g(g_mu);
  return g_running.count(name);
}

qv_frp_client *client_of(const std::string &name) {
  std::lock_guard<std::mutex> g(g_mu);
  return g_client.count(name) ? g_client[name] : nullptr;
}

// A configuration of the named proxies, each "name:local_port".
std::string proxies(const std::vector<std::string> &list, int server_port = 7000) {
  std::string s = R"({"server_addr":"127.0.0.1","server_port":)" + std::to_string(server_port) + R"(,"proxies":[)";
  for (size_t i = 0; i < list.size(); ++i) {
    const size_t colon = list[i].find(':');
    s += std::string(i ? "," : "") + "{\"name\":\"" + list[i].substr(0, colon) +
         "\",\"local_port\":" + list[i].substr(colon + 1) + "}";
  }
  return s + "]}";
}

// text with the named proxy's work connections compressed.
std::string with_compression(std::string text, const std::string &name) {
  const std::string at = "\"name\":\"" + name + "\",";
  text.insert(text.find(at) + at.size(), "\"use_compression\":true,");
  return text;
}

std::vector<std::string> status_names() {
  std::vector<std::string> names;
  rapidjson::Document s = parse_json(frp_runtime_status());
  for (const auto &p : s["proxies"].GetArray()) names.push_back(p["name"].GetString());
  return names;
}

enum class Fate { Kept, Restarted, Added, Removed };

struct ReloadCase {
  const char *what;
  std::string text;
  int result;
  const char *error;  // frp_last_error after it
  std::vector<std::string> order;  // the status's tunnels afterwards
  std::map<std::string, Fate> fates;
};

const std::string kBase = proxies({"p1:1", "p2:2", "p3:3"});

const ReloadCase kCases[] = {
    {"unchanged", kBase, 0, "", {"p1", "p2", "p3"},
     {{"p1", Fate::Kept}, {"p2", Fate::Kept}, {"p3", Fate::Kept}}},
    {"one removed", proxies({"p1:1", "p3:3"}), 0, "", {"p1", "p3"},
     {{"p1", Fate::Kept}, {"p2", Fate::Removed}, {"p3", Fate::Kept}}},
    {"one added", proxies({"p1:1", "p2:2", "p3:3", "p4:4"}), 0, "", {"p1", "p2", "p3", "p4"},
     {{"p1", Fate::Kept}, {"p2", Fate::Kept}, {"p3", Fate::Kept}, {"p4", Fate::Added}}},
    {"one changed (its port)", proxies({"p1:1", "p2:22", "p3:3"}), 0, "", {"p1", "p2", "p3"},
     {{"p1", Fate::Kept}, {"p2", Fate::Restarted}, {"p3", Fate::Kept}}},
    {"one changed (an option beyond the port)",
     R"({"server_addr":"127.0.0.1","server_port":7000,"proxies":[{"name":"p1","local_port":1},)"
     R"({"name":"p2","local_port":2,"use_encryption":true},{"name":"p3","local_port":3}]})",
     0, "", {"p1", "p2", "p3"}, {{"p1", Fate::Kept}, {"p2", Fate::Restarted}, {"p3", Fate::Kept}}},
    {"refused: a bad bandwidth limit", R"({"server_addr":"127.0.0.1","server_port":7000,"proxies":[)"
     R"({"name":"p1","local_port":1,"bandwidth_limit":"fast"}]})",
     -1, "proxy 'p1': bandwidth_limit \"fast\": must be a whole number followed by KB or MB, such as 512KB",
     {"p1", "p2", "p3"}, {{"p1", Fate::Kept}, {"p2", Fate::Kept}, {"p3", Fate::Kept}}},
    {"one changed (its layers)", with_compression(kBase, "p2"), 0, "", {"p1", "p2", "p3"},
     {{"p1", Fate::Kept}, {"p2", Fate::Restarted}, {"p3", Fate::Kept}}},
    {"reordered", proxies({"p3:3", "p1:1"}), 0, "", {"p3", "p1"},
     {{"p1", Fate::Kept}, {"p2", Fate::Removed}, {"p3", Fate::Kept}}},
    {"server settings changed: every tunnel starts again", proxies({"p1:1", "p2:2", "p3:3"}, 7001), 0, "",
     {"p1", "p2", "p3"}, {{"p1", Fate::Restarted}, {"p2", Fate::Restarted}, {"p3", Fate::Restarted}}},
    {"refused: a proxy without a port", proxies({"p1:1", "p2:0"}), -1, "proxy 'p2': local_port is required",
     {"p1", "p2", "p3"}, {{"p1", Fate::Kept}, {"p2", Fate::Kept}, {"p3", Fate::Kept}}},
    {"refused: not JSON", "{\"server_addr\":", -1, "invalid JSON config", {"p1", "p2", "p3"},
     {{"p1", Fate::Kept}, {"p2", Fate::Kept}, {"p3", Fate::Kept}}},
    {"refused: a client that cannot be opened", proxies({"p1:1", ":5"}), -1,
     "proxy '': failed to create FRP client (rc=-8)", {"p1", "p2", "p3"},
     {{"p1", Fate::Kept}, {"p2", Fate::Kept}, {"p3", Fate::Kept}}},
};

void PrintTo(const ReloadCase &c, std::ostream *os) { *os << c.what; }

class TunnelReload : public ::testing::TestWithParam<ReloadCase> {
 protected:
  void SetUp() override { qvtunnel::set_session_driver(recording_driver); }
  void TearDown() override {
    frp_stop();
    qvtunnel::set_session_driver(nullptr);
  }
};

TEST_P(TunnelReload, KeepsStopsAndStarts) {
  const ReloadCase &c = GetParam();
  forget_runs();
  ASSERT_EQ(frp_start(kBase.c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until([] { return starts("p1") == 1 && starts("p2") == 1 && starts("p3") == 1; }, 5000));
  std::map<std::string, qv_frp_client *> before;
  for (const char *n : {"p1", "p2", "p3"}) before[n] = client_of(n);
  const std::string echo = frp_get_config();

  EXPECT_EQ(frp_reload(c.text.c_str()), c.result) << c.what;
  EXPECT_STREQ(frp_last_error(), c.error) << c.what;
  EXPECT_EQ(status_names(), c.order) << c.what;
  if (c.result == 0) {  // the echo is the new text's
    std::vector<std::string> echoed;
    rapidjson::Document e = parse_json(frp_get_config());
    for (const auto &p : e["proxies"].GetArray()) echoed.push_back(p["name"].GetString());
    EXPECT_EQ(echoed, c.order) << c.what;
  } else {
    EXPECT_EQ(std::string(frp_get_config()), echo) << c.what;  // a refused text changes nothing
  }
  EXPECT_EQ(frp_status(), 1);

  for (const auto &[name, fate] : c.fates) {
    switch (fate) {
      case Fate::Kept:
        EXPECT_EQ(starts(name), 1) << c.what << ": " << name;
        EXPECT_EQ(client_of(name), before[name]) << c.what << ": " << name;
        EXPECT_EQ(running(name), 1u) << c.what << ": " << name;
        break;
      case Fate::Restarted:
        EXPECT_TRUE(wait_until([&] { return starts(name) == 2 && running(name) == 1; }, 5000))
            << c.what << ": " << name;
        break;
      case Fate::Added:
        EXPECT_TRUE(wait_until([&] { return starts(name) == 1 && running(name) == 1; }, 5000))
            << c.what << ": " << name;
        break;
      case Fate::Removed:
        EXPECT_EQ(running(name), 0u) << c.what << ": " << name;  // its thread was joined
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TunnelReload, ::testing::ValuesIn(kCases));

TEST(TunnelReloadStopped, RefusedWithoutAStart) {
  frp_stop();
  EXPECT_EQ(frp_reload(kBase.c_str()), -1);
  EXPECT_STREQ(frp_last_error(), "no tunnels started");
  EXPECT_EQ(frp_status(), 0);
}

// The loopback server: a user's connection through a kept tunnel carries
// on across the reload while a removed tunnel's proxy closes and an added
// one comes up.
TEST(TunnelReloadLive, AConnectionThroughAKeptTunnelIsNotCut) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::StopAtEnd stop_at_end;
  qvinterop::LoopbackServer server;
  qvinterop::LocalService a(qvinterop::LocalService::echo()), b(qvinterop::LocalService::echo()),
      c(qvinterop::LocalService::echo());
  auto config = [&](const std::vector<std::pair<std::string, int>> &list) {
    std::string s = "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(server.port()) +
                    ",\"token\":\"" + qvinterop::kToken + "\",\"proxies\":[";
    for (size_t i = 0; i < list.size(); ++i)
      s += std::string(i ? "," : "") + "{\"name\":\"" + list[i].first +
           "\",\"local_port\":" + std::to_string(list[i].second) + ",\"remote_port\":0}";
    return s + "]}";
  };
  auto public_port = [&](const std::string &name) {
    rapidjson::Document s = parse_json(frp_runtime_status());
    for (const auto &p : s["proxies"].GetArray())
      if (name == p["name"].GetString() && p["connected"].GetInt() == 1) {
        std::string addr = p["remote_addr"].GetString();
        return addr.size() > 1 ? std::stoi(addr.substr(1)) : 0;
      }
    return 0;
  };
  ASSERT_EQ(frp_start(config({{"kept", a.port()}, {"gone", b.port()}}).c_str()), 0) << frp_last_error();
  ASSERT_TRUE(wait_until([&] { return public_port("kept") > 0 && public_port("gone") > 0; }, 20000))
      << frp_runtime_status();
  const int kept_port = public_port("kept");

  // A transfer in progress through "kept": half before the reload, half
  // after, read back all the while (no ASSERT until the reader is joined).
  auto user = qvinterop::connect_local(kept_port);
  ASSERT_TRUE(user.valid());
  const std::string first = qvinterop::pattern(0, 300000, 7), second = qvinterop::pattern(300000, 300000, 7);
  std::string echoed;
  bool eof = false;
  std::thread reader([&] { echoed = qvinterop::read_to_eof(user.get(), &eof); });
  EXPECT_TRUE(qvinterop::send_all(user.get(), first));

  EXPECT_EQ(frp_reload(config({{"kept", a.port()}, {"added", c.port()}}).c_str()), 0) << frp_last_error();
  EXPECT_TRUE(server.wait_event("proxy_closed", 1, std::chrono::seconds(10)));
  EXPECT_TRUE(wait_until([&] { return public_port("added") > 0; }, 20000)) << frp_runtime_status();
  EXPECT_TRUE(qvinterop::round_trip(public_port("added")));

  EXPECT_TRUE(qvinterop::send_all(user.get(), second));
  shutdown(user.get(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(echoed == first + second) << echoed.size() << " bytes came back";
  EXPECT_TRUE(eof);
  EXPECT_EQ(public_port("kept"), kept_port);
  rapidjson::Document s = parse_json(frp_runtime_status());
  EXPECT_EQ(s["proxies"][0]["reconnects"].GetInt(), 1);  // the same session all along
  int kept_registrations = 0;
  for (const auto &e : server.events("new_proxy")) kept_registrations += e.str("name") == "kept";
  EXPECT_EQ(kept_registrations, 1);
}

}  // namespace
