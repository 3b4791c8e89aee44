// Health checks of the local service against the loopback server: a
// service that stops is withdrawn with CloseProxy (the session stays) and
// registered again with NewProxy when it comes back, with traffic through
// the new registration; an http check that answers 500 and then 200; a
// check that times out; max_failed tolerating fewer failures in a row; a
// transfer that keeps moving while checks time out beside it; a refused
// registration asked again at the next passing check; and a new session
// that registers and checks afresh.
#include "interop/loopback.h"

#include <mutex>

namespace {

using namespace qvinterop;

constexpr int kIntervalS = 1;
constexpr int kTimeoutS = 1;
// Room for the scheduling of a loaded machine on top of the times the
// checks themselves may take.
constexpr auto kSlack = 2s;

// Sets a health check on a tunnel.
std::function<void(qv_frp_client *)> health_check(const char *type, const char *url, int interval_s,
                                                  int timeout_s, int max_failed) {
  return [=](qv_frp_client *c) {
    const qv_frp_health_check h{type, url, interval_s, timeout_s, max_failed};
    EXPECT_EQ(qv_frp_set_health_check(c, &h), QV_FRP_OK) << qv_frp_strerror(c);
  };
}

std::string health_of(const Tunnel &t) {
  qv_frp_stats s{};
  EXPECT_EQ(qv_frp_get_stats(t.get(), &s, sizeof s), QV_FRP_OK);
  return s.health;
}

std::string remote_addr_of(const Tunnel &t) {
  const char *a = qv_frp_remote_addr(t.get());
  return a ? a : "";
}

bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (!before(deadline)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Reads the first bytes of a connection until they are n long or can no
// longer begin with prefix; what came.
std::string first_bytes(int fd, const std::string &prefix) {
  std::string got;
  char buf[4096];
  while (got.size() < prefix.size() && prefix.compare(0, got.size(), got) == 0) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A local HTTP service: "GET /health" requests are answered by answer(n)
// for the n-th of them (from 1; 0 holds the connection without a word
// until the client gives up), anything else with "hello". It keeps each
// health request's head.
class HttpService {
 public:
  using Answer = std::function<int(int n)>;

  explicit HttpService(Answer answer)
      : answer_(std::move(answer)), service_([this](int fd) { serve(fd); }) {}

  int port() const { return service_.port(); }
  int checks() const { return checks_.load(); }
  int given_up() const { return given_up_.load(); }
  std::string first_request() {
    std::lock_guard<std::mutex> g(mu_);
    return first_request_;
  }

 private:
  void serve(int fd) {
    set_timeouts(fd, 30);
    std::string head = first_bytes(fd, "GET /health");
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.compare(0, 11, "GET /health") != 0) {
      const std::string hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      send_all(fd, hello);
      return;
    }
    const int n = ++checks_;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (first_request_.empty()) first_request_ = head;
    }
    const int code = answer_(n);
    if (code == 0) {
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ++given_up_;
      return;
    }
    send_all(fd, "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Internal Server Error") +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  Answer answer_;
  std::atomic<int> checks_{0};
  std::atomic<int> given_up_{0};
  std::mutex mu_;
  std::string first_request_;
  LocalService service_;
};

// A GET of "/" through the tunnel's public port answers the service's "hello".
::testing::AssertionResult app_answers(int port) {
  UniqueFd user = connect_local(port);
  if (!user.valid()) return ::testing::AssertionFailure() << "user cannot connect to port " << port;
  send_all(user.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = read_to_eof(user.get());
  if (answer.size() < 5 || answer.compare(answer.size() - 5, 5, "hello") != 0)
    return ::testing::AssertionFailure() << "the answer through the tunnel was \"" << answer << "\"";
  return ::testing::AssertionSuccess();
}

class InteropHealth : public MuxModes {};

TEST_P(InteropHealth, AStoppedServiceIsWithdrawnAndRegisteredAgainWhenItReturns) {
  QV_NEED_LOOPBACK_SERVER();
  LoopbackServer server;
  // Both listeners on one chosen port, so that the second can bind while
  // the first one's connections still close.
  const int local_port = qvtest::refused_port();
  auto service = std::make_unique<LocalService>(LocalService::echo(), local_port);
  TunnelOptions o;
  o.server_port = server.port();
  o.local_port = local_port;
  o.setup = health_check("tcp", nullptr, kIntervalS, kTimeoutS, 1);
  Tunnel tunnel(o);
  ASSERT_TRUE(tunnel.wait_registered());
  EXPECT_EQ(health_of(tunnel), "ok");
  ASSERT_TRUE(round_trip(server.proxy_port()));

  // Within an interval of the stop (times max_failed 1), plus a check's
  // time limit, the proxy is withdrawn by name.
  service.reset();
  const auto stopped = Clock::now();
  Event closed;
  ASSERT_TRUE(server.wait_event("close_proxy", 1, 20s, &closed));
  EXPECT_LE(Clock::now() - stopped, std::chrono::seconds(kIntervalS * 1 + kTimeoutS) + kSlack);
  EXPECT_EQ(closed.str("name"), "interop");
  EXPECT_TRUE(closed.flag("found")) << closed.line;
  EXPECT_TRUE(server.wait_event("proxy_closed"));
  EXPECT_TRUE(wait_for([&] { return !tunnel.connected(); }, 5s));
  EXPECT_EQ(health_of(tunnel), "failed");
  EXPECT_EQ(remote_addr_of(tunnel), "");
  EXPECT_EQ(tunnel.error(), "local service unhealthy: connect to 127.0.0.1:" + std::to_string(local_port) +
                                " failed: Connection refused");
  EXPECT_EQ(tunnel.connect_count(), 1);

  // Back on its port: registered again on the same session, with the
  // same NewProxy, and users reach it.
  service = std::make_unique<LocalService>(LocalService::echo(), local_port);
  ASSERT_TRUE(server.wait_event("new_proxy", 2, 20s));
  ASSERT_TRUE(tunnel.wait_registered(2));
  EXPECT_EQ(health_of(tunnel), "ok");
  EXPECT_EQ(remote_addr_of(tunnel), ":" + std::to_string(server.proxy_port()));
  EXPECT_TRUE(round_trip(server.proxy_port()));
  auto bodies = server.events("new_proxy");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0]["body"] == bodies[1]["body"]) << bodies[0].line << "\n" << bodies[1].line;
  EXPECT_EQ(server.events("login").size(), 1u) << "the session was not kept";
  EXPECT_EQ(server.events("close_proxy").size(), 1u);
}

// Checks that fail while a transfer runs through the tunnel (each holds
// its connection until the time limit) leave the transfer moving: no
// round trip waits anywhere near a check's time limit.
TEST_P(InteropHealth, ATransferKeepsMovingWhileChecksTimeOut) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr int kCheckTimeoutS = 2;
  LoopbackServer server;
  std::atomic<int> held{0}, given_up{0};
  LocalService service([&](int fd) {
    std::string head = first_bytes(fd, "GET /health");
    char buf[65536];
    if (head.compare(0, 11, "GET /health") == 0) {
      ++held;
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ++given_up;
      return;
    }
    if (!send_all(fd, head)) return;
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      if (!send_all(fd, std::string(buf, static_cast<size_t>(n)))) break;
  });
  TunnelOptions o;
  o.server_port = server.port();
  o.local_port = service.port();
  o.setup = health_check("http", "/health", kIntervalS, kCheckTimeoutS, 100);
  Tunnel tunnel(o);
  ASSERT_TRUE(tunnel.wait_registered());

  UniqueFd user = connect_local(server.proxy_port());
  ASSERT_TRUE(user.valid());
  constexpr size_t kPiece = 16384;
  uint64_t offset = 0;
  auto longest = Clock::duration::zero();
  auto last = Clock::now();
  const auto give_up = Clock::now() + 30s;
  // Until two checks have timed out during the transfer.
  while (given_up.load() < 2 && before(give_up)) {
    const std::string piece = pattern(offset, kPiece, 3);
    std::string back(kPiece, '\0');
    ASSERT_TRUE(send_all(user.get(), piece));
    ASSERT_TRUE(read_all(user.get(), back.data(), back.size())) << "the echo stopped at " << offset;
    ASSERT_TRUE(back == piece) << "the echo came back changed at " << offset;
    offset += kPiece;
    const auto now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
  }
  EXPECT_GE(given_up.load(), 2) << "the checks did not time out during the transfer";
  EXPECT_LT(longest, std::chrono::seconds(kCheckTimeoutS) / 2)
      << "a round trip waited " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
      << " ms while a check ran";
  EXPECT_TRUE(tunnel.connected()) << "withdrawn before max_failed";
}

QV_MUX_MODES(InteropHealth);

TEST(InteropHealthHttp, AnAnswerOf500WithdrawsAndAnAnswerOf200RegistersAgain) {
  QV_NEED_LOOPBACK_SERVER();
  LoopbackServer server;
  std::atomic<int> code{200};
  HttpService service([&](int) { return code.load(); });
  TunnelOptions o;
  o.server_port = server.port();
  o.local_port = service.port();
  o.setup = health_check("http", "/health", kIntervalS, kTimeoutS, 1);
  Tunnel tunnel(o);
  ASSERT_TRUE(tunnel.wait_registered());
  ASSERT_TRUE(wait_for([&] { return service.checks() >= 1; }, 10s));
  EXPECT_EQ(server.events("close_proxy").size(), 0u) << "withdrawn for a 200";
  const std::string req = service.first_request();
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /health HTTP/1.1") << req;
  EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(service.port()) + "\r\n"), std::string::npos) << req;

  code = 500;
  ASSERT_TRUE(server.wait_event("close_proxy", 1, 20s));
  EXPECT_TRUE(wait_for([&] { return !tunnel.connected(); }, 5s));
  EXPECT_EQ(health_of(tunnel), "failed");
  EXPECT_EQ(tunnel.error(), "local service unhealthy: GET /health: answered HTTP/1.1 500 Internal Server Error");

  code = 200;
  ASSERT_TRUE(server.wait_event("new_proxy", 2, 20s));
  ASSERT_TRUE(tunnel.wait_registered(2));
  EXPECT_EQ(health_of(tunnel), "ok");
  EXPECT_TRUE(app_answers(server.proxy_port()));
  EXPECT_EQ(server.events("login").size(), 1u);
}

TEST(InteropHealthHttp, ACheckWithoutAnAnswerInTimeIsAFailure) {
  QV_NEED_LOOPBACK_SERVER();
  LoopbackServer server;
  std::atomic<bool> silent{false};
  HttpService service([&](int) { return silent ? 0 : 200; });
  TunnelOptions o;
  o.server_port = server.port();
  o.local_port = service.port();
  o.setup = health_check("http", "/health", kIntervalS, kTimeoutS, 1);
  Tunnel tunnel(o);
  ASSERT_TRUE(tunnel.wait_registered());
  silent = true;
  ASSERT_TRUE(server.wait_event("close_proxy", 1, 20s));
  EXPECT_GE(service.given_up(), 1) << "withdrawn before the check gave up";
  EXPECT_TRUE(wait_for([&] { return !tunnel.connected(); }, 5s));
  EXPECT_EQ(tunnel.error(), "local service unhealthy: GET /health: no answer within 1 s");
}

// max_failed 3: two failures in a row (and a pass) leave the proxy
// registered; the third in a row withdraws it. The log counts them.
TEST(InteropHealthHttp, MaxFailedThreeToleratesTwoFailuresInARow) {
  QV_NEED_LOOPBACK_SERVER();
  LoopbackServer server;
  // Checks 1 and 2 fail, 3 passes, 4 to 6 fail, then every one passes.
  HttpService service([](int n) { return n == 3 || n >= 7 ? 200 : 500; });
  qvtest::StderrCapture log;
  int closes_at_check = -1;
  {
    TunnelOptions o;
    o.server_port = server.port();
    o.local_port = service.port();
    o.setup = health_check("http", "/health", kIntervalS, kTimeoutS, 3);
    Tunnel tunnel(o);
    ASSERT_TRUE(tunnel.wait_registered());
    bool stayed = true;
    ASSERT_TRUE(wait_for(
        [&] {
          if (service.checks() < 5) stayed = stayed && tunnel.connected();
          if (closes_at_check < 0 && !server.events("close_proxy").empty()) closes_at_check = service.checks();
          return closes_at_check >= 0;
        },
        30s));
    EXPECT_TRUE(stayed) << "not registered all through the first four checks";
    ASSERT_TRUE(server.wait_event("new_proxy", 2, 20s));
    ASSERT_TRUE(tunnel.wait_registered(2));
  }
  const std::string text = log.stop();
  // The CloseProxy followed the sixth check's answer, before a seventh.
  EXPECT_EQ(closes_at_check, 6);
  const std::string failed = "[frp] proxy [interop] health check failed (";
  const std::string why = "): GET /health: answered HTTP/1.1 500 Internal Server Error\n";
  size_t at = 0;
  for (const std::string &line :
       {failed + "1 of 3" + why, failed + "2 of 3" + why, failed + "1 of 3" + why, failed + "2 of 3" + why,
        failed + "3 of 3" + why, std::string("[frp] proxy [interop] withdrawn: local service unhealthy\n"),
        std::string("[frp] proxy [interop] healthy again, registering\n"),
        std::string("[frp] proxy [interop] registered again: ")}) {
    const size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << line << "\nlog:\n" << text;
    if (found != std::string::npos) at = found + line.size();
  }
}

TEST(InteropHealthRegistration, ARefusedRegistrationKeepsTheSessionAndIsAskedAgain) {
  QV_NEED_LOOPBACK_SERVER();
  LoopbackServer server;
  // Both listeners on one chosen port, so that the second can bind while
  // the first one's connections still close.
  const int local_port = qvtest::refused_port();
  auto service = std::make_unique<LocalService>(LocalService::echo(), local_port);
  TunnelOptions o;
  o.server_port = server.port();
  o.local_port = local_port;
  o.setup = health_check("tcp", nullptr, kIntervalS, kTimeoutS, 1);
  Tunnel tunnel(o);
  ASSERT_TRUE(tunnel.wait_registered());
  service.reset();
  ASSERT_TRUE(server.wait_event("close_proxy", 1, 20s));

  ASSERT_EQ(server.command("reject-proxy no room for it"), "ok");
  service = std::make_unique<LocalService>(LocalService::echo(), local_port);
  ASSERT_TRUE(server.wait_event("proxy_rejected", 1, 20s));
  EXPECT_TRUE(wait_for([&] { return tunnel.error() == "proxy rejected: no room for it"; }, 5s)) << tunnel.error();
  EXPECT_FALSE(tunnel.connected());
  EXPECT_FALSE(tunnel.finished()) << "a refusal after a health check ended the run";

  ASSERT_EQ(server.command("reject-proxy off"), "ok");
  ASSERT_TRUE(server.wait_event("new_proxy", 2, 20s));
  ASSERT_TRUE(tunnel.wait_registered(2));
  EXPECT_TRUE(round_trip(server.proxy_port()));
  EXPECT_EQ(server.events("login").size(), 1u);
}

// A session that ends while the proxy is withdrawn: the next one registers
// as always, counts as healthy from there and checks again.
TEST(InteropHealthRegistration, ANewSessionRegistersAndChecksAfresh) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr int kSlowIntervalS = 2;
  LoopbackServer server;
  auto service = std::make_unique<LocalService>(LocalService::echo());
  TunnelOptions o;
  o.server_port = server.port();
  o.local_port = service->port();
  o.setup = health_check("tcp", nullptr, kSlowIntervalS, kTimeoutS, 1);
  Tunnel tunnel(o);
  ASSERT_TRUE(tunnel.wait_registered());
  service.reset();
  ASSERT_TRUE(server.wait_event("close_proxy", 1, 20s));

  ASSERT_EQ(server.command("close-control"), "ok");
  ASSERT_TRUE(server.wait_event("login", 2, 30s));
  bool seen_healthy = false;
  ASSERT_TRUE(wait_for(
      [&] {
        if (tunnel.connect_count() >= 2 && tunnel.connected()) seen_healthy = health_of(tunnel) == "ok";
        return seen_healthy;
      },
      20s))
      << "not registered and healthy after the new login";
  ASSERT_TRUE(server.wait_event("close_proxy", 2, 20s));
  // Withdrawn again by the new session's checker, after its registration.
  auto events = server.events();
  size_t second_register = 0, second_close = 0;
  int registers = 0, closes = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].name() == "new_proxy" && ++registers == 2) second_register = i;
    if (events[i].name() == "close_proxy" && ++closes == 2) second_close = i;
  }
  EXPECT_LT(second_register, second_close);
}

}  // namespace
