// The health check's probe against small local peers, driven step by step
// the way the session's engine drives it (a poll of its socket, then a
// step): tcp checks that connect, are refused or find the service on a
// later address; http checks as a table of answers (2xx passes, others
// fail quoting the status line, a silent or closing service fails); the
// request a service receives; names looked up without waiting, and looked
// up again after a refusal.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/test_peers.h"
#include "qv_frp.h"
#include "support/loopback_socket.h"
#include "util/monotonic.h"
#include "work/health_probe.h"

namespace {

using qvtest::Listener;

struct ClientCloser {
  void operator()(qv_frp_client *c) const { qv_frp_close(&c); }
};
using ClientPtr = std::unique_ptr<qv_frp_client, ClientCloser>;

// A client of a proxy to local_ip:port with the given health check.
ClientPtr checked_client(const char *local_ip, int port, const char *type, const char *url = nullptr,
                         int timeout_s = 5, const Resolver::LookupFn &lookup = {}) {
  qv_frp_options o{};
  o.server_addr = "127.0.0.1";
  o.proxy_name = "web";
  o.local_ip = local_ip;
  o.local_port = port;
  qv_frp_client *c = nullptr;
  if (qv_frp_open(&c, &o) != QV_FRP_OK) return nullptr;
  ClientPtr owned(c);
  if (lookup) c->resolver.set_lookup_for_test(lookup);
  const qv_frp_health_check h{type, url, 1, timeout_s, 1};
  if (qv_frp_set_health_check(c, &h) != QV_FRP_OK) {
    ADD_FAILURE() << "health check refused: " << qv_frp_strerror(c);
    return nullptr;
  }
  return owned;
}

struct Verdict {
  ProbeResult result;
  std::string why;
};

// Runs one check to its verdict as the engine would: wait for what the
// probe's socket (or the resolver) reports, at most 20 ms, then a step.
Verdict run_check(qv_frp_client *c) {
  HealthProbe p;
  ProbeResult r = health_probe_start(c, &p, qv_monotonic_ms());
  const int64_t give_up = qv_monotonic_ms() + 20000;
  while (r == ProbeResult::Running && qv_monotonic_ms() < give_up) {
    const short ev = health_probe_events(p);
    if (p.fd.valid() && ev != 0) {
      pollfd pf{p.fd.get(), ev, 0};
      if (poll(&pf, 1, 20) == 1) p.revents = pf.revents;
    } else if (c->resolver.fd() >= 0) {
      pollfd pf{c->resolver.fd(), POLLIN, 0};
      if (poll(&pf, 1, 20) == 1) c->resolver.drain();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r = health_probe_step(c, &p, qv_monotonic_ms());
  }
  // A verdict leaves the probe idle, its socket closed.
  if (r != ProbeResult::Running) {
    EXPECT_EQ(p.state, ProbeState::Idle);
    EXPECT_FALSE(p.fd.valid());
  }
  return {r, p.why};
}

// Fills one address of a lookup's answer with 127.0.0.1:port.
void add_loopback(net_addr_list *out, int port) {
  const sockaddr_in a = qvloop::loopback(port);
  net_addr &n = out->addrs[out->count++];
  memcpy(&n.addr, &a, sizeof a);
  n.len = sizeof a;
  n.family = AF_INET;
  n.socktype = SOCK_STREAM;
  n.protocol = IPPROTO_TCP;
}

// ---- tcp ----

TEST(HealthProbeTcp, AServiceThatAcceptsPasses) {
  Listener service;
  ClientPtr c = checked_client("127.0.0.1", service.port(), "tcp");
  ASSERT_TRUE(c);
  const Verdict v = run_check(c.get());
  EXPECT_EQ(v.result, ProbeResult::Passed) << v.why;
  const int conn = service.accept_one(1000);
  EXPECT_GE(conn, 0) << "the check did not connect";
  if (conn >= 0) close(conn);
}

TEST(HealthProbeTcp, ARefusedConnectFailsWithItsReason) {
  const int port = qvtest::refused_port();
  ClientPtr c = checked_client("127.0.0.1", port, "tcp");
  ASSERT_TRUE(c);
  const Verdict v = run_check(c.get());
  EXPECT_EQ(v.result, ProbeResult::Failed);
  EXPECT_EQ(v.why, "connect to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused");
}

TEST(HealthProbeTcp, ANameIsLookedUpAndEveryAddressTried) {
  Listener service;
  const int refused = qvtest::refused_port();
  std::atomic<int> lookups{0};
  ClientPtr c = checked_client("svc.health.test", 80, "tcp", nullptr, 5,
                               [&](const std::string &, int32_t, net_addr_list *out) {
                                 ++lookups;
                                 *out = net_addr_list{};
                                 add_loopback(out, refused);
                                 add_loopback(out, service.port());
                                 return 0;
                               });
  ASSERT_TRUE(c);
  const Verdict v = run_check(c.get());
  EXPECT_EQ(v.result, ProbeResult::Passed) << v.why;
  EXPECT_EQ(lookups.load(), 1);
}

TEST(HealthProbeTcp, ANameThatDoesNotResolveFails) {
  ClientPtr c = checked_client("nowhere.health.test", 80, "tcp", nullptr, 5,
                               [](const std::string &, int32_t, net_addr_list *) { return EAI_NONAME; });
  ASSERT_TRUE(c);
  const Verdict v = run_check(c.get());
  EXPECT_EQ(v.result, ProbeResult::Failed);
  EXPECT_EQ(v.why, std::string("local address nowhere.health.test does not resolve: ") + gai_strerror(EAI_NONAME));
}

TEST(HealthProbeTcp, ALookupThatDoesNotAnswerInTimeFails) {
  ClientPtr c = checked_client("slow.health.test", 80, "tcp", nullptr, 1,
                               [](const std::string &, int32_t, net_addr_list *out) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                 *out = net_addr_list{};
                                 add_loopback(out, 1);
                                 return 0;
                               });
  ASSERT_TRUE(c);
  const Verdict v = run_check(c.get());
  EXPECT_EQ(v.result, ProbeResult::Failed);
  EXPECT_EQ(v.why, "no answer from the lookup of slow.health.test within 1 s");
}

// A service that moved: the refusal drops the kept answer, so the next
// check asks the name service again instead of trying the old address.
TEST(HealthProbeTcp, ARefusalMakesTheNextCheckLookTheNameUpAgain) {
  Listener service;
  const int old_port = qvtest::refused_port();
  std::atomic<int> lookups{0};
  ClientPtr c = checked_client("moved.health.test", 80, "tcp", nullptr, 5,
                               [&](const std::string &, int32_t, net_addr_list *out) {
                                 *out = net_addr_list{};
                                 add_loopback(out, lookups++ == 0 ? old_port : service.port());
                                 return 0;
                               });
  ASSERT_TRUE(c);
  EXPECT_EQ(run_check(c.get()).result, ProbeResult::Failed);
  const Verdict v = run_check(c.get());
  EXPECT_EQ(v.result, ProbeResult::Passed) << v.why;
  EXPECT_EQ(lookups.load(), 2);
}

// ---- http ----

// A local HTTP service for one check: it reads the request to its blank
// line, writes its pieces (a pause between them), then closes, or with
// hold waits until the client gives up.
class HttpPeer {
 public:
  HttpPeer(std::vector<std::string> pieces, bool hold, const char *host = "127.0.0.1")
      : listener_(listen_on(host)) {
    thread_ = std::thread([this, pieces = std::move(pieces), hold] {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      qvloop::set_timeouts(fd, 10);
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        request_ = request;
      }
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        qvloop::write_all(fd, pieces[i].data(), pieces[i].size());
      }
      if (hold)
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
      close(fd);
    });
  }
  ~HttpPeer() {
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  bool valid() const { return listener_ >= 0; }
  int port() const { return port_; }
  std::string request() {
    std::lock_guard<std::mutex> g(mu_);
    return request_;
  }

 private:
  int listen_on(const char *host) {
    const bool v6 = strchr(host, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, host, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, host, &a->sin_addr);
      len = sizeof *a;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
  }

  int port_ = 0;
  int listener_;
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

struct HttpCase {
  const char *name;
  std::vector<std::string> pieces;  // the service's answer, written piece by piece
  bool hold;                        // then waits for the client instead of closing
  ProbeResult result;
  std::string why;  // the failure's text
};

const HttpCase kHttpCases[] = {
    {"Ok", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false, ProbeResult::Passed, ""},
    {"NoContentHttp10", {"HTTP/1.0 204 No Content\r\n\r\n"}, false, ProbeResult::Passed, ""},
    {"StatusWithoutReason", {"HTTP/1.1 200\r\n\r\n"}, true, ProbeResult::Passed, ""},
    {"StatusLineInPieces", {"HTT", "P/1.1 2", "00 OK\r", "\n\r\n"}, true, ProbeResult::Passed, ""},
    {"ServerError", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}, false,
     ProbeResult::Failed, "GET /health: answered HTTP/1.1 500 Internal Server Error"},
    {"Redirect", {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n"}, false, ProbeResult::Failed,
     "GET /health: answered HTTP/1.1 302 Found"},
    {"StatusJudgedBeforeTheClose", {"HTTP/1.1 404 Not Found\r\n"}, true, ProbeResult::Failed,
     "GET /health: answered HTTP/1.1 404 Not Found"},
    {"NotHttp", {"SSH-2.0-OpenSSH_9.2\r\n"}, false, ProbeResult::Failed,
     "GET /health: not an HTTP answer: SSH-2.0-OpenSSH_9.2"},
    {"TwoDigitStatus", {"HTTP/1.1 20 OK\r\n\r\n"}, false, ProbeResult::Failed,
     "GET /health: not an HTTP answer: HTTP/1.1 20 OK"},
    {"FourDigitStatus", {"HTTP/1.1 2000\r\n\r\n"}, false, ProbeResult::Failed,
     "GET /health: not an HTTP answer: HTTP/1.1 2000"},
    {"ControlCharactersQuotedSafely", {"HTTP/1.1 503 \x1b[31mdown\r\n\r\n"}, false, ProbeResult::Failed,
     "GET /health: answered HTTP/1.1 503 \\x1b[31mdown"},
    {"ClosesWithoutAWord", {}, false, ProbeResult::Failed, "GET /health: connection closed before an answer"},
    {"ClosesInsideTheStatusLine", {"HTTP/1.1 20"}, false, ProbeResult::Failed,
     "GET /health: connection closed before an answer"},
    {"NoLineBreakInTheFirstKilobyte", {std::string(2000, 'x')}, true, ProbeResult::Failed,
     "GET /health: not an HTTP answer"},
    {"AcceptsButNeverAnswers", {}, true, ProbeResult::Failed, "GET /health: no answer within 1 s"},
};

class HealthProbeHttp : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HealthProbeHttp, Verdict) {
  const HttpCase &hc = GetParam();
  HttpPeer peer(hc.pieces, hc.hold);
  ASSERT_TRUE(peer.valid());
  ClientPtr c = checked_client("127.0.0.1", peer.port(), "http", "/health", 1);
  ASSERT_TRUE(c);
  const Verdict v = run_check(c.get());
  EXPECT_EQ(v.result, hc.result) << v.why;
  EXPECT_EQ(v.why, hc.why);
}

INSTANTIATE_TEST_SUITE_P(Answers, HealthProbeHttp, ::testing::ValuesIn(kHttpCases),
                         [](const ::testing::TestParamInfo<HttpCase> &info) { return info.param.name; });

// What the service receives: the path as given, its own address as the
// Host, a request that asks the service to close.
struct RequestCase {
  const char *name;
  const char *host;
  const char *url;
  const char *host_header;  // without the port
};

const RequestCase kRequestCases[] = {
    {"Ipv4WithQuery", "127.0.0.1", "/health?probe=1", "127.0.0.1"},
    {"Ipv6InBrackets", "::1", "/", "[::1]"},
};

class HealthProbeHttpRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(HealthProbeHttpRequest, NamesThePathAndTheServiceAndAsksForAClose) {
  const RequestCase &k = GetParam();
  HttpPeer peer({"HTTP/1.1 200 OK\r\n\r\n"}, false, k.host);
  if (!peer.valid()) GTEST_SKIP() << "no listener on " << k.host << " here";
  ClientPtr c = checked_client(k.host, peer.port(), "http", k.url);
  ASSERT_TRUE(c);
  const Verdict v = run_check(c.get());
  EXPECT_EQ(v.result, ProbeResult::Passed) << v.why;
  const std::string req = peer.request();
  EXPECT_EQ(req.substr(0, req.find("\r\n")), std::string("GET ") + k.url + " HTTP/1.1") << req;
  EXPECT_NE(req.find("\r\nHost: " + std::string(k.host_header) + ":" + std::to_string(peer.port()) + "\r\n"),
            std::string::npos)
      << req;
  EXPECT_NE(req.find("\r\nConnection: close\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nUser-Agent: "), std::string::npos) << req;
  EXPECT_EQ(req.size() - req.find("\r\n\r\n"), 4u) << "nothing after the blank line: " << req;
}

INSTANTIATE_TEST_SUITE_P(Requests, HealthProbeHttpRequest, ::testing::ValuesIn(kRequestCases),
                         [](const ::testing::TestParamInfo<RequestCase> &info) { return info.param.name; });

}  // namespace
