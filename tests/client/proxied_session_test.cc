// Whole sessions through real proxies started here on 127.0.0.1: tinyproxy
// (HTTP CONNECT, Basic authorisation) and microsocks (SOCKS5, with and
// without user/password), plain and TLS, large transfers checked by
// digest, refusals with their texts, a proxy that is down, and the
// password kept out of every log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "frp_server.h"
#include "local_service.h"
#include "transfer.h"
#include "test_peers.h"
#include "support/test_support.h"

namespace {

using namespace qvtest;
using namespace std::chrono;

constexpr char kToken[] = "proxied-token";
constexpr char kPassword[] = "Pr0xy-Pa55w0rd-4417";

int fast_sleep(int) {
  std::this_thread::sleep_for(milliseconds(20));
  return 0;
}

bool accepts_connections(int port) {
  FrpUser probe;
  return probe.connect(port, 200);
}

// A proxy program run by the test with a configuration in a temporary
// folder; SIGTERM (then SIGKILL) at the end.
class ProxyProcess {
 public:
  enum Kind { Tinyproxy, Microsocks };
  static constexpr const char *kTinyproxy = "/usr/bin/tinyproxy";
  static constexpr const char *kMicrosocks = "/usr/bin/microsocks";

  // Why the program cannot run here, or "" when it can.
  static std::string missing(Kind k) {
    const char *bin = k == Tinyproxy ? kTinyproxy : kMicrosocks;
    if (access(bin, X_OK) == 0) return "";
    return std::string(bin) + " is missing (Debian package " +
           (k == Tinyproxy ? "tinyproxy" : "microsocks") + "; make deps installs it)";
  }

  // user empty: no authentication asked. tinyproxy syncs its log file after
  // every line, so a lower log_level keeps the disk out of each new tunnel.
  ProxyProcess(Kind k, const std::string &user = "", const std::string &password = "",
               const std::string &log_level = "Info") {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = refused_port();
      std::vector<std::string> args;
      if (k == Tinyproxy) {
        std::string conf = "Port " + std::to_string(port_) +
                           "\nListen 127.0.0.1\nTimeout 120\nMaxClients 256\nAllow 127.0.0.1\n"
                           "LogLevel " + log_level + "\nLogFile \"" + dir_.file("tinyproxy.log") + "\"\n";
        if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
        write_file(dir_.file("tinyproxy.conf"), conf);
        args = {kTinyproxy, "-d", "-c", dir_.file("tinyproxy.conf")};
      } else {
        args = {kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port_)};
        if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
      }
      start(args);
      // Up once it accepts; a port taken meanwhile ends the child: try another.
      const auto end = steady_clock::now() + seconds(10);
      while (steady_clock::now() < end && !accepts_connections(port_)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
      if (pid_ >= 0 && !accepts_connections(port_)) stop();
    }
  }
  ~ProxyProcess() { stop(); }
  ProxyProcess(const ProxyProcess &) = delete;
  ProxyProcess &operator=(const ProxyProcess &) = delete;

  bool up() const { return pid_ >= 0; }
  int port() const { return port_; }
  std::string url(const char *scheme, const std::string &credentials = "") const {
    return std::string(scheme) + "://" + (credentials.empty() ? "" : credentials + "@") +
           "127.0.0.1:" + std::to_string(port_);
  }
  std::string output() const {
    return read_file(dir_.file("out")) + read_file(dir_.file("tinyproxy.log"));
  }
  void stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    const auto end = steady_clock::now() + seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  void start(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = dir_.file("out");
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A client of the test server through proxy_url, run on its own thread.
class ProxiedTunnel {
 public:
  ProxiedTunnel(FrpServer &srv, int local_port, const std::string &proxy_url, bool tls,
                const std::string &ca_file = "")
      : srv_(srv) {
    qv_frp_options o{};
    o.server_addr = "127.0.0.1";
    o.server_port = srv.port();
    o.token = kToken;
    o.proxy_name = "web";
    o.local_port = local_port;
    o.use_tls = tls ? 1 : 0;
    o.verbose = 1;  // the password must not show even in the debug lines
    if (qv_frp_open(&c_, &o) != 0) throw std::runtime_error("open failed");
    c_->sleep_ms = fast_sleep;
    if (!ca_file.empty()) qv_frp_set_tls_ca_file(c_, ca_file.c_str());
    EXPECT_EQ(qv_frp_set_proxy_url(c_, proxy_url.c_str()), 0) << qv_frp_strerror(c_);
    result_ = std::async(std::launch::async, [this] { return qv_frp_run(c_); });
  }
  ~ProxiedTunnel() {
    qv_frp_stop(c_);
    if (result_.valid()) result_.get();
    qv_frp_close(&c_);
  }
  ProxiedTunnel(const ProxiedTunnel &) = delete;
  ProxiedTunnel &operator=(const ProxiedTunnel &) = delete;

  qv_frp_client *client() const { return c_; }
  int up(int timeout_ms = 10000) {
    srv_.wait_until([&] { return qv_frp_state(c_) == 1; }, timeout_ms);
    return qv_frp_state(c_) == 1 ? srv_.public_port(timeout_ms) : -1;
  }
  // Waits until the client's error text holds part; the text.
  std::string error_with(const std::string &part, int timeout_ms = 10000) {
    const auto end = steady_clock::now() + milliseconds(timeout_ms);
    std::string text;
    while (steady_clock::now() < end) {
      text = qv_frp_strerror(c_);
      if (text.find(part) != std::string::npos) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return text;
  }

 private:
  FrpServer &srv_;
  qv_frp_client *c_ = nullptr;
  std::future<int> result_;
};

FrpServerConfig server_config() {
  FrpServerConfig cfg;
  cfg.token = kToken;
  return cfg;
}

struct TransferCase {
  ProxyProcess::Kind kind;
  bool auth;
  bool tls;
  size_t bytes;
  const char *name;
};

class ProxiedTransfer : public ::testing::TestWithParam<TransferCase> {};

// The tunnel comes up through the proxy and carries bytes both ways intact;
// with TLS the handshake runs end to end through the proxy's tunnel. Once
// the proxy is gone, so is the tunnel, and the client names the proxy it
// cannot reach: nothing went around it.
TEST_P(ProxiedTransfer, CarriesBothWaysIntactAndEndsWithTheProxy) {
  const TransferCase &k = GetParam();
  if (std::string why = ProxyProcess::missing(k.kind); !why.empty()) GTEST_SKIP() << why;
  ProxyProcess proxy(k.kind, k.auth ? "alice" : "", k.auth ? kPassword : "");
  ASSERT_TRUE(proxy.up()) << proxy.output();
  TestPki pki;
  KeyCert cert = pki.server("IP:127.0.0.1");
  FrpServerConfig cfg = server_config();
  if (k.tls) cfg.tls_cert = &cert;
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  const char *scheme = k.kind == ProxyProcess::Tinyproxy ? "http" : "socks5";
  StderrCapture err;
  {
    ProxiedTunnel t(srv, echo.port(), proxy.url(scheme, k.auth ? std::string("alice:") + kPassword : ""),
                    k.tls, pki.ca_file);
    const int pub = t.up();
    ASSERT_GT(pub, 0) << qv_frp_strerror(t.client()) << srv.log() << proxy.output();
    transfer_each_way(pub, k.bytes);
    EXPECT_EQ(srv.stats().tls_connections, k.tls ? srv.stats().connections : 0);
    EXPECT_GE(srv.stats().work_connections, 1);
    if (k.kind == ProxyProcess::Tinyproxy) {  // its log names every tunnel it made
      const int before = srv.stats().connections;
      const std::string log = proxy.output();
      const std::string request = "CONNECT 127.0.0.1:" + std::to_string(srv.port()) + " HTTP/1.1";
      int requests = 0;
      for (size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1))
        ++requests;
      EXPECT_GE(requests, before) << log;  // every server connection came through it
    }

    proxy.stop();
    char where[64];
    snprintf(where, sizeof where, "cannot connect to the proxy 127.0.0.1:%d", proxy.port());
    EXPECT_EQ(t.error_with(where), where);
    EXPECT_EQ(qv_frp_state(t.client()), 0);
  }
  const std::string log = err.stop();
  EXPECT_NE(log.find("through the " + std::string(k.kind == ProxyProcess::Tinyproxy ? "HTTP" : "SOCKS5") +
                     " proxy 127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxiedTransfer,
    ::testing::Values(TransferCase{ProxyProcess::Tinyproxy, false, false, 1u << 20, "HttpPlain"},
                      TransferCase{ProxyProcess::Tinyproxy, true, true, 64u << 20, "HttpBasicAuthTls64MiB"},
                      TransferCase{ProxyProcess::Microsocks, false, true, 1u << 20, "Socks5Tls"},
                      TransferCase{ProxyProcess::Microsocks, true, false, 64u << 20,
                                   "Socks5UserPassword64MiB"}),
    [](const ::testing::TestParamInfo<TransferCase> &i) { return std::string(i.param.name); });

// Credentials the proxy refuses, or none where it asks for them: the
// session does not come up, the text says why, and the password shows
// nowhere.
TEST(ProxiedSession, RefusedCredentialsGiveTheProxysText) {
  struct Case {
    ProxyProcess::Kind kind;
    const char *credentials;
    const char *error;
  } cases[] = {
      // tinyproxy answers wrong credentials with 401, none with 407.
      {ProxyProcess::Tinyproxy, "alice:wrong-Pr0xy-Pa55w0rd-4417",
       "proxy refused CONNECT: 401 Unauthorized"},
      {ProxyProcess::Tinyproxy, "", "proxy refused CONNECT: 407 Proxy Authentication Required"},
      {ProxyProcess::Microsocks, "alice:wrong-Pr0xy-Pa55w0rd-4417",
       "SOCKS5 proxy: user/password rejected"},
      {ProxyProcess::Microsocks, "", "SOCKS5 proxy: no acceptable authentication method"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.error);
    if (std::string why = ProxyProcess::missing(k.kind); !why.empty()) GTEST_SKIP() << why;
    ProxyProcess proxy(k.kind, "alice", kPassword);
    ASSERT_TRUE(proxy.up()) << proxy.output();
    FrpServer srv(server_config());
    LocalService echo(LocalService::echo());
    StderrCapture err;
    {
      ProxiedTunnel t(srv, echo.port(),
                      proxy.url(k.kind == ProxyProcess::Tinyproxy ? "http" : "socks5", k.credentials),
                      false);
      EXPECT_EQ(t.error_with(k.error), k.error);
      EXPECT_EQ(qv_frp_state(t.client()), 0);
    }
    const std::string log = err.stop();
    EXPECT_NE(log.find(std::string("[frp] connect failed: ") + k.error), std::string::npos) << log;
    EXPECT_EQ(log.find("Pr0xy-Pa55w0rd"), std::string::npos);
    EXPECT_EQ(srv.stats().connections, 0);
  }
}

// A proxy that is down: its address in the text and the usual back-off,
// and no attempt to reach the server around it.
TEST(ProxiedSession, ProxyThatIsDownGivesItsTextAndTheBackOff) {
  FrpServer srv(server_config());
  const int port = refused_port();
  qv_frp_options o = client_options("127.0.0.1", srv.port(), false);
  o.token = kToken;
  ClientHandle c(o);
  const std::string url = "http://u:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(qv_frp_set_proxy_url(c.c, url.c_str()), 0);
  StderrCapture err;
  auto run = std::async(std::launch::async, [&] { return qv_frp_run(c.c); });
  const auto end = steady_clock::now() + seconds(10);
  while (steady_clock::now() < end && std::string(qv_frp_strerror(c.c)).empty())
    std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(300));  // into the reconnect wait
  qv_frp_stop(c.c);
  EXPECT_EQ(run.get(), QV_FRP_OK);
  const std::string log = err.stop();
  const std::string text = "cannot connect to the proxy 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(std::string(qv_frp_strerror(c.c)), text);
  EXPECT_NE(log.find("[frp] connect failed: " + text), std::string::npos) << log;
  // The first wait: 5 seconds and up to a fifth more.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[frp\] reconnecting in (5\.\d|6\.0) seconds\.\.\.)"))) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(srv.stats().connections, 0);
}

// Sanitizer builds run several times slower: timings there say nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class ProxiedNewConnections : public ::testing::TestWithParam<ProxyProcess::Kind> {};

// Users one after another through the tunnel, each on a work connection
// of its own through the proxy: from the user's connect to the first byte
// of the answer takes a few round trips on loopback. The fault this guards
// is a 40 ms delayed-ACK stall: both proxies relay without TCP_NODELAY, so
// a second small write on a connection waits until the first is
// acknowledged, and a client that acknowledges late (the delayed ACK,
// about 40 ms) stalls new connections by that much. The 99th percentile
// of 200 leaves out the two slowest.
TEST_P(ProxiedNewConnections, FirstAnswerByteComesWithoutADelayedAckStall) {
  const ProxyProcess::Kind kind = GetParam();
  if (std::string why = ProxyProcess::missing(kind); !why.empty()) GTEST_SKIP() << why;
  constexpr int kUsers = 200;
  constexpr double kP99LimitMs = 20;
  // No tinyproxy log line per connection: each would wait for the disk.
  ProxyProcess proxy(kind, "", "", "Warning");
  ASSERT_TRUE(proxy.up()) << proxy.output();
  FrpServer srv(server_config());
  LocalService echo(LocalService::echo());
  StderrCapture err;
  std::vector<double> first_byte_ms;
  int failed = 0;
  {
    ProxiedTunnel t(srv, echo.port(), proxy.url(kind == ProxyProcess::Tinyproxy ? "http" : "socks5"),
                    false);
    const int pub = t.up();
    ASSERT_GT(pub, 0) << qv_frp_strerror(t.client()) << srv.log() << proxy.output();
    for (int i = 0; i < kUsers; ++i) {
      const std::string request = "request " + std::to_string(i);
      const auto start = steady_clock::now();
      FrpUser u;
      bool ok = u.connect(pub) && u.send_all(request) && u.read_exact(1) == request.substr(0, 1);
      const auto first = steady_clock::now();
      // The rest of the answer, and a clean end both ways.
      ok = ok && u.read_exact(request.size() - 1) == request.substr(1) && u.shutdown_write() &&
           u.read_to_eof().empty() && u.eof() && u.error() == 0;
      if (!ok) {
        ++failed;
        continue;
      }
      first_byte_ms.push_back(duration<double, std::milli>(first - start).count());
    }
  }
  err.stop();
  EXPECT_EQ(failed, 0) << srv.log();
  EXPECT_EQ(srv.stats().users_accepted, kUsers);
  ASSERT_FALSE(first_byte_ms.empty());
  std::sort(first_byte_ms.begin(), first_byte_ms.end());
  const double p99 = first_byte_ms[(first_byte_ms.size() * 99 + 99) / 100 - 1];
  const double p50 = first_byte_ms[first_byte_ms.size() / 2];
  if (kSanitized) {
    std::printf("sanitizer build: p99 %.2f ms (median %.2f ms) not checked\n", p99, p50);
  } else {
    EXPECT_LT(p99, kP99LimitMs) << "median " << p50 << " ms, longest " << first_byte_ms.back()
                                << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxiedNewConnections,
                         ::testing::Values(ProxyProcess::Tinyproxy, ProxyProcess::Microsocks),
                         [](const ::testing::TestParamInfo<ProxyProcess::Kind> &i) {
                           return std::string(i.param == ProxyProcess::Tinyproxy ? "HttpConnect"
                                                                                 : "Socks5");
                         });

// A slow HTTP proxy (a relay written here) that sends its reply in pieces
// with pauses, cut inside the status line and between CR and LF: the
// control and the work connections read it as it comes, and the session
// carries bytes as through any other proxy.
TEST(ProxiedSession, ReplyThatArrivesInPiecesIsReadAsItComes) {
  FrpServer srv(server_config());
  LocalService echo(LocalService::echo());
  Listener relay;
  std::atomic<bool> quit{false};
  std::atomic<int> tunnels{0};
  std::vector<std::thread> pumps;
  std::thread acceptor([&] {
    while (!quit.load()) {
      int fd = relay.accept_one(100);
      if (fd < 0) continue;
      pumps.emplace_back([&, fd] {
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1) head += ch;
        if (head.rfind("CONNECT 127.0.0.1:" + std::to_string(srv.port()) + " HTTP/1.1\r\n", 0) != 0) {
          close(fd);
          return;
        }
        for (const char *piece : {"HTTP/1.1 2", "00 Connection established\r", "\nVia: 1.1 relay\r\n\r",
                                  "\n"}) {
          (void)!send(fd, piece, strlen(piece), MSG_NOSIGNAL);
          std::this_thread::sleep_for(milliseconds(60));
        }
        ++tunnels;
        FrpUser up(srv.port());
        pollfd p[2] = {{fd, POLLIN, 0}, {up.fd(), POLLIN, 0}};
        char buf[65536];
        for (bool done = false; !done && !quit.load();) {
          if (poll(p, 2, 100) <= 0) continue;
          for (int i = 0; i < 2 && !done; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0) {
              done = true;
            } else if (i == 0) {
              done = !up.send_all(buf, static_cast<size_t>(n));
            } else {
              done = send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
            }
          }
        }
        close(fd);
      });
    }
  });
  {
    ProxiedTunnel t(srv, echo.port(), "http://127.0.0.1:" + std::to_string(relay.port()), false);
    const int pub = t.up();
    EXPECT_GT(pub, 0) << qv_frp_strerror(t.client()) << srv.log();
    if (pub > 0) transfer_each_way(pub, 256 * 1024);
    EXPECT_GE(tunnels.load(), 2);  // the control connection and a work connection
  }
  quit = true;
  acceptor.join();
  for (std::thread &p : pumps) p.join();
}

}  // namespace
