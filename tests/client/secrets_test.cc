// The token, the privilege keys made from it and the proxy's password never
// leave the library:
// with verbose on, through login, registration, heartbeats, work
// connections, refusals, failures and reconnects, neither shows on
// standard error, in the flat interface's status and configuration texts
// or in the client's error and run-id texts. The keys are computed here,
// independently, for every second the test ran.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/fault_fixture.h"
#include "quenvale_frp.h"
#include "tunnel/tunnel_api.h"

namespace {

using namespace qvtest;
using namespace std::chrono;

constexpr char kSecret[] = "Tok3n-of-the-Realm-7319";

// Every text a reader outside the library was shown, kept once each.
class Shown {
 public:
  void add(const char *text) {
    if (!text) return;
    std::lock_guard<std::mutex> g(mu_);
    texts_.insert(text);
  }
  std::set<std::string> all() {
    std::lock_guard<std::mutex> g(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> texts_;
};

// Reads texts through read() every 2 ms on a thread of its own while a
// phase runs, as a host polling the status would.
class Sampler {
 public:
  Sampler(Shown &shown, std::function<void(Shown &)> read)
      : thread_([this, &shown, read] {
          while (!done_.load()) {
            read(shown);
            std::this_thread::sleep_for(milliseconds(2));
          }
          read(shown);
        }) {}
  ~Sampler() {
    done_ = true;
    thread_.join();
  }
  Sampler(const Sampler &) = delete;
  Sampler &operator=(const Sampler &) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The flat interface's texts, read on the host's one thread.
void sample_flat(Shown &s) {
  s.add(frp_runtime_status());
  s.add(frp_get_config());
  s.add(frp_last_error());
}

// Runs step on a thread of its own while this thread keeps reading the
// flat interface's texts; step's result.
bool while_sampling(Shown &s, const std::function<bool()> &step) {
  std::atomic<bool> done{false}, ok{false};
  std::thread t([&] {
    ok = step();
    done = true;
  });
  while (!done.load()) {
    sample_flat(s);
    std::this_thread::sleep_for(milliseconds(2));
  }
  t.join();
  sample_flat(s);
  return ok.load();
}

void sample_client(Shown &s, qv_frp_client *c) {
  s.add(qv_frp_strerror(c));
  s.add(qv_frp_run_id(c));
}

// The privilege keys of the secret for every second from..to.
std::set<std::string> keys_between(int64_t from, int64_t to) {
  std::set<std::string> keys;
  for (int64_t ts = from; ts <= to; ++ts) keys.insert(frpcrypto::privilege_key(kSecret, ts));
  return keys;
}

// The privilege keys in the bodies the server received.
std::vector<std::string> keys_received(const FrpServer &srv) {
  std::vector<std::string> out;
  const std::string tag = "\"privilege_key\":\"";
  for (char type : {'o', 'h', 'w'})
    for (const std::string &body : srv.bodies(type)) {
      size_t at = body.find(tag);
      if (at != std::string::npos) out.push_back(body.substr(at + tag.size(), 32));
    }
  return out;
}

// The server saw only correct keys, and each is one computed here: the
// keys looked for below are the ones that were really made.
void expect_keys_known(const FrpServer &srv, const std::set<std::string> &keys, size_t at_least) {
  std::vector<std::string> seen = keys_received(srv);
  EXPECT_GE(seen.size(), at_least);
  for (const std::string &k : seen) EXPECT_TRUE(keys.count(k)) << "a key not computed here: " << k;
  EXPECT_EQ(srv.stats().auth_failures, 0);
  EXPECT_EQ(srv.stats().bad_ping_keys, 0);
}

void expect_no_secret(const std::set<std::string> &texts, const std::set<std::string> &keys) {
  for (const std::string &t : texts) {
    EXPECT_EQ(t.find(kSecret), std::string::npos) << "the token in: " << t.substr(0, 2000);
    for (const std::string &k : keys)
      EXPECT_EQ(t.find(k), std::string::npos) << "a privilege key in: " << t.substr(0, 2000);
  }
}

bool round_trip(int port, size_t n = 20000) {
  FrpUser u(port);
  std::string data(n, 'r');
  return u.send_all(data) && u.read_exact(n) == data;
}

FrpServerConfig secret_server() {
  FrpServerConfig cfg;
  cfg.token = kSecret;
  cfg.keepalive_ms = 200;  // yamux pings, answered with the "[yamux]" lines
  return cfg;
}

int32_t quick_driver(qv_frp_client *c) {
  c->sleep_ms = short_sleep;
  return qv_frp_run(c);
}

std::string flat_config(int server_port, int local_port, const char *token) {
  return R"({"server_addr":"127.0.0.1","server_port":)" + std::to_string(server_port) +
         R"(,"token":")" + token + R"(","verbose":true,"proxies":[{"name":"web","local_port":)" +
         std::to_string(local_port) + "}]}";
}

int flat_reconnects() {
  rapidjson::Document d = parse_json(frp_runtime_status());
  return d["proxies"].Size() == 1 ? d["proxies"][0]["reconnects"].GetInt() : 0;
}

TEST(Secrets, FlatInterfaceNeverShowsThem) {
  StopAtEnd stop_at_end;
  qvtunnel::set_session_driver(quick_driver);
  const int64_t from = time(nullptr);
  Shown shown;
  StderrCapture err;
  {
    FrpServer srv(secret_server());
    LocalService echo(LocalService::echo());
    ASSERT_EQ(frp_start(flat_config(srv.port(), echo.port(), kSecret).c_str()), 0)
        << frp_last_error();
    int pub = srv.public_port();
    ASSERT_GT(pub, 0);
    EXPECT_TRUE(while_sampling(shown, [&] {
      bool ok = true;
      for (int i = 0; i < 3; ++i) ok = round_trip(pub) && ok;
      std::this_thread::sleep_for(milliseconds(500));  // the server's yamux pings
      srv.drop_all(true);  // a reconnect, logged in again with the run id
      return ok;
    }));
    ASSERT_TRUE(wait_until(
        [&] {
          sample_flat(shown);
          return flat_reconnects() == 2;
        },
        10000))
        << frp_runtime_status();
    EXPECT_TRUE(while_sampling(shown, [&] { return round_trip(pub); }));
    frp_stop();
    sample_flat(shown);
    // A server that does not know the token refuses the login.
    FrpServerConfig other = secret_server();
    other.token = "another-token";
    FrpServer refusing(other);
    ASSERT_EQ(frp_start(flat_config(refusing.port(), echo.port(), kSecret).c_str()), 0);
    EXPECT_TRUE(wait_until(
        [&] {
          sample_flat(shown);
          return frp_status() == 0;
        },
        10000));
    EXPECT_NE(std::string(frp_runtime_status()).find("login rejected: invalid privilege key"),
              std::string::npos)
        << frp_runtime_status();
    frp_stop();
    sample_flat(shown);
    // A configuration that is refused, token included.
    EXPECT_EQ(frp_start((R"({"token":")" + std::string(kSecret) + R"(","proxies":[]})").c_str()),
              -1);
    sample_flat(shown);
    expect_keys_known(srv, keys_between(from - 1, time(nullptr) + 1), 4);
  }
  qvtunnel::set_session_driver(nullptr);
  std::string log = err.stop();
  for (const char *line :
       {"[frp] → Login: ", "[frp] → NewProxy: ", "[frp] → NewWorkConn: ", "[frp] ← StartWorkConn: ",
        "[yamux] → Pong", "[frp] reconnecting in ", "[frp] login failed: login rejected"})
    EXPECT_NE(log.find(line), std::string::npos)
        << "no \"" << line << "\" line: the path did not run";
  EXPECT_NE(log.find("\"privilege_key\":\"****\""), std::string::npos);
  shown.add(log.c_str());
  expect_no_secret(shown.all(), keys_between(from - 1, time(nullptr) + 1));
}

TEST(Secrets, ClientInterfaceNeverShowsThem) {
  const int64_t from = time(nullptr);
  Shown shown;
  StderrCapture err;
  TestPki pki;
  KeyCert cert = pki.server("IP:127.0.0.1");
  LocalService echo(LocalService::echo());
  auto with_secret = [&](bool tls) {
    return [tls](qv_frp_options &o) {
      o.token = kSecret;
      o.use_tls = tls;
      o.verbose = 1;
    };
  };
  auto trust = [&](qv_frp_client *c) { qv_frp_set_tls_ca_file(c, pki.ca_file.c_str()); };
  {
    // TLS: heartbeats, traffic, a reset and a reconnect.
    FrpServerConfig cfg = secret_server();
    cfg.tls_cert = &cert;
    FrpServer srv(cfg);
    ClientRun run(srv.port(), echo.port(), with_secret(true), short_sleep, trust);
    Sampler sample(shown, [&](Shown &s) { sample_client(s, run.client()); });
    int pub = srv.public_port(10000);
    ASSERT_GT(pub, 0) << run.error();
    EXPECT_TRUE(round_trip(pub, 300000));
    std::this_thread::sleep_for(milliseconds(2200));  // two Pings
    srv.drop_all(true);
    EXPECT_TRUE(wait_until([&] { return run.connects() == 2 && run.registered(); }, 10000))
        << run.error();
    EXPECT_TRUE(round_trip(pub));
    run.stop();
    expect_keys_known(srv, keys_between(from - 1, time(nullptr) + 1), 5);
  }
  struct Failure {
    const char *name;
    std::function<void(FrpServerConfig &)> server;
    bool local_refuses;
    bool tls_untrusted;
    const char *error;  // the client's text, once it came
  } failures[] = {
      {"work connection refused", [](FrpServerConfig &c) { c.start_error = "no such proxy"; },
       false, false, nullptr},
      {"local service refuses", {}, true, false, nullptr},
      {"proxy refused", [](FrpServerConfig &c) { c.proxy_error = "port taken"; }, false, false,
       "proxy rejected: port taken"},
      {"login refused", [](FrpServerConfig &c) { c.token = "another-token"; }, false, false,
       "login rejected: invalid privilege key"},
      {"no Pong", [](FrpServerConfig &c) { c.answer_pings = false; }, false, false,
       "heartbeat timeout (3 seconds)"},
      {"untrusted certificate", {}, false, true, "TLS handshake failed: -0x2700"},
  };
  for (const Failure &f : failures) {
    SCOPED_TRACE(f.name);
    FrpServerConfig cfg = secret_server();
    if (f.server) f.server(cfg);
    if (f.tls_untrusted) cfg.tls_cert = &cert;
    FrpServer srv(cfg);
    int local = f.local_refuses ? refused_port() : echo.port();
    ClientRun run(srv.port(), local, with_secret(f.tls_untrusted));
    Sampler sample(shown, [&](Shown &s) { sample_client(s, run.client()); });
    if (f.error) {
      EXPECT_TRUE(wait_until([&] { return run.error() == f.error; }, 10000)) << run.error();
    } else {
      int pub = srv.public_port();
      ASSERT_GT(pub, 0);
      FrpUser u(pub);
      u.send_all("hi");
      u.read_to_eof(5000);
      EXPECT_TRUE(u.eof());
      // The client has read the refusal (and logged it) once it closes
      // the work connection the server ended.
      if (f.server) {
        EXPECT_TRUE(wait_until([&] { return srv.log().find("closed by the client") != std::string::npos; }, 5000))
            << srv.log();
      }
    }
  }
  {
    // The server gone: every attempt refused.
    int port = refused_port();
    ClientRun run(port, echo.port(), with_secret(false));
    Sampler sample(shown, [&](Shown &s) { sample_client(s, run.client()); });
    EXPECT_TRUE(wait_until(
        [&] { return run.error() == "failed to connect to 127.0.0.1:" + std::to_string(port); },
        5000));
  }
  std::string log = err.stop();
  for (const char *line : {"[frp] → Login: ", "[frp] → NewWorkConn: ", "[frp] → Ping",
                           "[frp] work conn rejected: ", "[frp] work conn: local connect ",
                           "[frp] TLS: handshake complete", "[frp] disconnected: "})
    EXPECT_NE(log.find(line), std::string::npos)
        << "no \"" << line << "\" line: the path did not run";
  shown.add(log.c_str());
  expect_no_secret(shown.all(), keys_between(from - 1, time(nullptr) + 1));
}

// A proxy's password is a secret like the token. A proxy written here
// takes the CONNECT request (so the credentials were really sent) and
// answers 407, over and over as the client retries; the password shows in
// no log line (verbose), status, echo or error text, nor does its Basic
// form, and a URL refused for its form is not quoted back.
TEST(Secrets, ProxyPasswordNeverShows) {
  constexpr char kProxyPassword[] = "Gate-Keeper-Pw-80211";
  constexpr char kBasic[] = "YWxpY2U6R2F0ZS1LZWVwZXItUHctODAyMTE=";  // alice:Gate-Keeper-Pw-80211
  StopAtEnd stop_at_end;
  qvtunnel::set_session_driver(quick_driver);
  Shown shown;
  StderrCapture err;
  Listener proxy;
  std::atomic<bool> quit{false};
  std::atomic<int> with_credentials{0};
  std::thread answer([&] {
    while (!quit.load()) {
      int fd = proxy.accept_one(100);
      if (fd < 0) continue;
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1) head += ch;
      if (head.find(std::string("Proxy-Authorization: Basic ") + kBasic + "\r\n") != std::string::npos)
        ++with_credentials;
      const char reply[] = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
      (void)!send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
      close(fd);
    }
  });
  const std::string url =
      "http://alice:" + std::string(kProxyPassword) + "@127.0.0.1:" + std::to_string(proxy.port());
  const std::string config = R"({"server_addr":"127.0.0.1","server_port":7000,"verbose":true,"proxy_url":")" +
                             url + R"(","proxies":[{"name":"web","local_port":8080}]})";
  ASSERT_EQ(frp_start(config.c_str()), 0) << frp_last_error();
  EXPECT_TRUE(wait_until(
      [&] {
        sample_flat(shown);
        return with_credentials.load() >= 2 &&
               std::string(frp_runtime_status()).find("407 Proxy Authentication Required") !=
                   std::string::npos;
      },
      10000))
      << frp_runtime_status();
  EXPECT_NE(std::string(frp_get_config()).find("\"proxy_url\":\"http://alice:***@127.0.0.1:"),
            std::string::npos)
      << frp_get_config();
  frp_stop();
  sample_flat(shown);
  // Refused for its form, through both doors.
  const std::string bad = R"({"server_addr":"h","proxy_url":"http://alice:)" +
                          std::string(kProxyPassword) + R"(%zz@h:1","local_port":1})";
  EXPECT_EQ(frp_check_config(bad.c_str()), -1);
  sample_flat(shown);
  EXPECT_EQ(frp_start(bad.c_str()), -1);
  sample_flat(shown);
  EXPECT_NE(std::string(frp_last_error()).find("proxy_url"), std::string::npos) << frp_last_error();
  qvtunnel::set_session_driver(nullptr);
  quit = true;
  answer.join();
  std::string log = err.stop();
  EXPECT_NE(log.find("through the HTTP proxy 127.0.0.1:"), std::string::npos) << log;
  shown.add(log.c_str());
  for (const std::string &t : shown.all()) {
    EXPECT_EQ(t.find(kProxyPassword), std::string::npos) << "the password in: " << t.substr(0, 2000);
    EXPECT_EQ(t.find(kBasic), std::string::npos) << "its Basic form in: " << t.substr(0, 2000);
  }
}

}  // namespace
