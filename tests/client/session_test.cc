// Whole sessions through the scripted frp server: users of the public port
// reach a local service and back, with many connections, large transfers,
// half-close, slow readers, slow stream opens, heartbeats, reconnects and
// the ways the server or the local service can refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "frp_server.h"
#include "local_service.h"
#include "transfer.h"
#include "test_peers.h"

namespace {

using namespace qvtest;
using namespace std::chrono;

constexpr char kToken[] = "tunnel-token";

int fast_sleep(int) {
  std::this_thread::sleep_for(milliseconds(20));
  return 0;
}

// A client of the test server for the local service on local_port, run by
// qv_frp_run on its own thread; stopped and closed at the end.
class Tunnel {
 public:
  Tunnel(FrpServer &srv, int local_port, std::function<void(qv_frp_options &)> adjust = {},
         std::function<void(qv_frp_client *)> setup = {})
      : srv_(srv) {
    qv_frp_options o{};
    o.server_addr = "127.0.0.1";
    o.server_port = srv.port();
    o.token = kToken;
    o.proxy_name = "web";
    o.local_port = local_port;
    o.verbose = getenv("QV_TEST_VERBOSE") ? 1 : 0;  // the session's debug lines, for a failing run
    if (adjust) adjust(o);
    if (qv_frp_open(&c_, &o) != 0) throw std::runtime_error("open failed");
    c_->sleep_ms = fast_sleep;
    if (setup) setup(c_);
    result_ = std::async(std::launch::async, [this] { return qv_frp_run(c_); });
  }
  ~Tunnel() {
    stop();
    qv_frp_close(&c_);
  }
  Tunnel(const Tunnel &) = delete;
  Tunnel &operator=(const Tunnel &) = delete;

  qv_frp_client *client() const { return c_; }
  // Waits until the proxy is registered and returns the public port.
  int up(int timeout_ms = 5000) {
    srv_.wait_until([&] { return qv_frp_state(c_) == 1; }, timeout_ms);
    return srv_.public_port(timeout_ms);
  }
  // qv_frp_run's result, or 1000 if it has not returned within the limit.
  int wait(milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return 1000;
    return result_.get();
  }
  bool running() { return result_.valid() && result_.wait_for(milliseconds(0)) != std::future_status::ready; }
  int stop() {
    if (!result_.valid()) return 0;
    qv_frp_stop(c_);
    return result_.get();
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

// A test server, a local echo service and a tunnel between them, up.
struct EchoTunnel {
  FrpServer srv;
  LocalService echo{LocalService::echo()};
  Tunnel t;
  int pub;
  explicit EchoTunnel(FrpServerConfig cfg = server_config())
      : srv(std::move(cfg)), t(srv, echo.port()), pub(t.up()) {}
};

// One echo round trip of n bytes through the public port.
bool round_trip(int port, size_t n, int timeout_ms = 5000) {
  FrpUser u(port, timeout_ms);
  std::string data(n, '\0');
  fill_pattern(reinterpret_cast<uint8_t *>(data.data()), n, 0, static_cast<uint8_t>(n));
  if (!u.send_all(data, timeout_ms)) return false;
  return u.read_exact(n, timeout_ms) == data;
}

// n users, each with one echo round trip done, so that n slots are bridging.
std::vector<std::unique_ptr<FrpUser>> bridging_users(int pub, int n) {
  std::vector<std::unique_ptr<FrpUser>> users;
  for (int i = 0; i < n; ++i) {
    users.push_back(std::make_unique<FrpUser>(pub));
    EXPECT_TRUE(users.back()->send_all("x"));
    EXPECT_EQ(users.back()->read_exact(1), "x");
  }
  return users;
}

TEST(Session, EchoThroughTheTunnel) {
  FrpServer srv(server_config());
  LocalService echo(LocalService::echo());
  Tunnel t(srv, echo.port());
  int pub = t.up();
  ASSERT_GT(pub, 0) << srv.log();
  FrpUser u(pub);
  ASSERT_TRUE(u.send_all("hello, local service"));
  EXPECT_EQ(u.read_exact(20), "hello, local service");
  EXPECT_EQ(qv_frp_connect_count(t.client()), 1);
  EXPECT_EQ(srv.stats().auth_failures, 0);
}

TEST(Session, ThirtyTwoConnectionsAtOnce) {
  EchoTunnel e;
  ASSERT_GT(e.pub, 0) << e.srv.log();
  std::vector<std::future<bool>> users;
  for (int i = 0; i < 32; ++i)
    users.push_back(std::async(std::launch::async, [pub = e.pub, i] { return round_trip(pub, 65536 + 977 * i, 15000); }));
  int ok = 0;
  for (auto &u : users) ok += u.get() ? 1 : 0;
  EXPECT_EQ(ok, 32) << e.srv.log();
}

// 64 MiB each way at once, checked by digest on both ends, over a plain
// and a TLS server connection: TLS records are gathered on both sides of
// the socket and cut wherever the socket's room ends.
class SessionTransfer : public ::testing::TestWithParam<bool> {};

TEST_P(SessionTransfer, SixtyFourMegabytesEachWayIntact) {
  const bool tls = GetParam();
  TestPki pki;
  KeyCert cert = pki.server("IP:127.0.0.1");
  FrpServerConfig cfg = server_config();
  if (tls) cfg.tls_cert = &cert;
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  Tunnel t(srv, echo.port(), [tls](qv_frp_options &o) { o.use_tls = tls ? 1 : 0; },
           [&](qv_frp_client *c) { qv_frp_set_tls_ca_file(c, pki.ca_file.c_str()); });
  const int pub = t.up(10000);
  ASSERT_GT(pub, 0) << qv_frp_strerror(t.client()) << srv.log();
  transfer_each_way(pub, 64u << 20);
  EXPECT_EQ(srv.stats().tls_connections, tls ? srv.stats().connections : 0);
}

INSTANTIATE_TEST_SUITE_P(Transport, SessionTransfer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Tls" : "Plain"; });

TEST(Session, UserHalfCloseStillGetsTheWholeAnswer) {
  FrpServerConfig cfg = server_config();
  for (bool fin_on_window_update : {false, true}) {
    SCOPED_TRACE(fin_on_window_update ? "FIN on a window update" : "FIN on a data frame");
    cfg.fin_on_window_update = fin_on_window_update;
    FrpServer srv(cfg);
    std::atomic<size_t> request{0};
    constexpr size_t kAnswer = 3u << 20;
    LocalService svc(LocalService::answer_after_request(kAnswer, &request));
    Tunnel t(srv, svc.port());
    int pub = t.up();
    ASSERT_GT(pub, 0);
    FrpUser u(pub);
    std::string req(100000, 'q');
    ASSERT_TRUE(u.send_all(req));
    ASSERT_TRUE(u.shutdown_write());
    std::string answer = u.read_to_eof(10000);
    EXPECT_TRUE(u.eof());
    EXPECT_EQ(request.load(), req.size());
    ASSERT_EQ(answer.size(), kAnswer);
    std::string expect(kAnswer, '\0');
    fill_pattern(reinterpret_cast<uint8_t *>(expect.data()), kAnswer, 0);
    EXPECT_TRUE(answer == expect);
  }
}

TEST(Session, LocalServiceClosingFirstDeliversItsLastBytes) {
  FrpServer srv(server_config());
  LocalService svc(LocalService::banner(std::string(300000, 'b') + "END"));
  Tunnel t(srv, svc.port());
  int pub = t.up();
  ASSERT_GT(pub, 0);
  FrpUser u(pub);
  std::string got = u.read_to_eof(10000);
  EXPECT_TRUE(u.eof());
  EXPECT_EQ(got.size(), 300003u);
  EXPECT_EQ(got.substr(got.size() - 3), "END");
  // The user may still send after the service ended its output.
  EXPECT_TRUE(u.send_all("late words"));
}

// The user's first bytes travel in the frame that carries StartWorkConn;
// they reach the local service first and in order.
TEST(Session, FirstBytesBesideStartWorkConnComeFirst) {
  FrpServerConfig cfg = server_config();
  cfg.coalesce_start = true;
  EchoTunnel e(cfg);
  ASSERT_GT(e.pub, 0) << e.srv.log();
  FrpUser u(e.pub);
  ASSERT_TRUE(u.send_all("first|"));
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(u.send_all("second"));
  EXPECT_EQ(u.read_exact(12), "first|second");
}

// A user reads a large echo slowly while the server pings every second: the
// session stays up, the slow connection is not cut, and another user's
// round trips stay quick throughout.
TEST(Session, SlowReaderStallsOnlyItsOwnConnection) {
  FrpServerConfig cfg = server_config();
  cfg.keepalive_ms = 1000;
  EchoTunnel e(cfg);
  ASSERT_GT(e.pub, 0) << e.srv.log();

  constexpr size_t kTotal = 24u << 20;
  FrpUser slow(e.pub);
  std::atomic<bool> done{false};
  auto writer = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(kTotal);
    fill_pattern(buf.data(), buf.size(), 0);
    size_t off = 0;
    while (off < kTotal && !done) {
      ssize_t n = send(slow.fd(), buf.data() + off, kTotal - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd p{slow.fd(), POLLOUT, 0};
      poll(&p, 1, 200);  // blocked by the slow reader's back-pressure: wait a little
    }
  });
  // 200 KiB/s for 15 s, checking every byte; a quick round trip each second.
  size_t read = 0;
  bool intact = true;
  milliseconds worst{0};
  std::vector<uint8_t> expect(1 << 16);
  const auto start = steady_clock::now();
  for (int second = 0; second < 15; ++second) {
    for (int tick = 0; tick < 10; ++tick) {
      std::string piece = slow.read_exact(20 * 1024, 2000);
      if (piece.size() != 20 * 1024 && intact) {
        ADD_FAILURE() << "short read at byte " << read << ", eof " << slow.eof() << "\n" << e.srv.log();
        intact = false;
      }
      fill_pattern(expect.data(), piece.size(), read);
      if (memcmp(piece.data(), expect.data(), piece.size()) != 0) intact = false;
      read += piece.size();
      std::this_thread::sleep_until(start + milliseconds(second * 1000 + (tick + 1) * 100));
    }
    auto t0 = steady_clock::now();
    EXPECT_TRUE(round_trip(e.pub, 65536, 5000)) << "second " << second;
    worst = std::max(worst, duration_cast<milliseconds>(steady_clock::now() - t0));
  }
  done = true;
  EXPECT_TRUE(intact);
  EXPECT_FALSE(slow.eof()) << "the slow connection was cut";
  EXPECT_LT(worst, milliseconds(1000));
  EXPECT_EQ(qv_frp_connect_count(e.t.client()), 1);
  EXPECT_EQ(e.srv.control_connections(), 1);
  EXPECT_EQ(e.srv.pings_late(), 0);
  EXPECT_GE(e.srv.pings_answered(), 10);
  writer.wait();
}

TEST(Session, TenStreamOpensAreServedTogether) {
  FrpServerConfig cfg = server_config();
  cfg.ack_delay_ms = 200;
  cfg.refill_pool = false;
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  Tunnel t(srv, echo.port());
  ASSERT_GT(t.up(), 0);
  const int before = srv.work_connections();
  auto start = steady_clock::now();
  ASSERT_TRUE(srv.send_req_work_conn(10));
  ASSERT_TRUE(srv.wait_until([&] { return srv.work_connections() >= before + 10; }, 5000));
  // One after the other they would take two seconds.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
}

TEST(Session, UnacknowledgedStreamFailsAloneAfterItsLimit) {
  FrpServerConfig cfg = server_config();
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  Tunnel t(srv, echo.port(), [](qv_frp_options &o) {
    o.heartbeat_interval = 1;
    o.heartbeat_timeout = 5;
  });
  int pub = t.up();
  ASSERT_GT(pub, 0);
  srv.set_ack_streams(false);
  ASSERT_TRUE(srv.send_req_work_conn(1));
  ASSERT_TRUE(srv.wait_until([&] { return std::string(qv_frp_strerror(t.client())) == "work conn: yamux stream open failed"; }, 15000));
  EXPECT_EQ(qv_frp_state(t.client()), 1);  // the session itself is fine
  EXPECT_EQ(qv_frp_connect_count(t.client()), 1);
  srv.set_ack_streams(true);
  EXPECT_TRUE(round_trip(pub, 1000));
}

TEST(Session, HeartbeatKeepsStateAndTheDeadServerVerdictReconnects) {
  FrpServer srv(server_config());
  LocalService echo(LocalService::echo());
  Tunnel t(srv, echo.port(), [](qv_frp_options &o) {
    o.heartbeat_interval = 1;
    o.heartbeat_timeout = 2;
  });
  ASSERT_GT(t.up(), 0);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(qv_frp_state(t.client()), 1) << "second " << i;
  }
  EXPECT_GE(srv.bodies('h').size(), 3u);
  srv.set_answer_pings(false);
  ASSERT_TRUE(srv.wait_until([&] { return srv.control_connections() >= 2; }, 8000));
  srv.set_answer_pings(true);
  ASSERT_TRUE(srv.wait_until([&] { return qv_frp_connect_count(t.client()) == 2; }, 5000));
}

TEST(Session, ReconnectAfterTheServerDropsEverythingKeepsTheRunId) {
  for (bool rst : {false, true}) {
    SCOPED_TRACE(rst ? "RST" : "FIN");
    FrpServer srv(server_config());
    LocalService echo(LocalService::echo());
    Tunnel t(srv, echo.port());
    int pub = t.up();
    ASSERT_GT(pub, 0);
    EXPECT_STREQ(qv_frp_run_id(t.client()), "srv-run-1");
    srv.drop_all(rst);
    ASSERT_TRUE(srv.wait_until([&] { return qv_frp_connect_count(t.client()) == 2; }, 10000))
        << qv_frp_strerror(t.client());
    std::vector<std::string> logins = srv.bodies('o');
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].find("\"run_id\":\"srv-run-1\""), std::string::npos);
    EXPECT_NE(logins[1].find("\"run_id\":\"srv-run-1\""), std::string::npos);
    EXPECT_TRUE(round_trip(pub, 4096));
  }
}

TEST(Session, StopWhileThirtyTwoConnectionsBridgeEndsQuickly) {
  EchoTunnel e;
  ASSERT_GT(e.pub, 0) << e.srv.log();
  auto users = bridging_users(e.pub, 32);
  ASSERT_FALSE(HasFailure());
  const int fds_before_stop = open_fd_count();
  auto asked = steady_clock::now();
  EXPECT_EQ(e.t.stop(), 0);
  EXPECT_LT(steady_clock::now() - asked, milliseconds(2000));
  EXPECT_LE(open_fd_count(), fds_before_stop);
  for (auto &u : users) {
    u->read_to_eof(3000);
    EXPECT_TRUE(u->eof());
  }
}

// More connections than the old fixed table of 32 held: every user is
// served and nothing is refused.
TEST(Session, FortyConnectionsHeldAtOnceAreAllServed) {
  FrpServerConfig cfg = server_config();
  cfg.refill_pool = false;
  EchoTunnel e(cfg);
  ASSERT_GT(e.pub, 0) << e.srv.log();
  auto users = bridging_users(e.pub, 40);
  ASSERT_FALSE(HasFailure());
  for (auto &u : users) {
    ASSERT_TRUE(u->send_all("again"));
    EXPECT_EQ(u->read_exact(5), "again");
  }
  EXPECT_STRNE(qv_frp_strerror(e.t.client()), "too many work connections");
  EXPECT_EQ(qv_frp_connect_count(e.t.client()), 1);
}

TEST(Session, RefusedWorkConnectionsLeaveTheTunnelUp) {
  struct Case {
    const char *name;
    std::string start_error;
    bool local_refuses;
  } cases[] = {
      {"StartWorkConn with an error", "no such proxy", false},
      {"local service refuses", "", true},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    FrpServerConfig cfg = server_config();
    cfg.start_error = tc.start_error;
    FrpServer srv(cfg);
    LocalService echo(LocalService::echo());
    Tunnel t(srv, tc.local_refuses ? refused_port() : echo.port());
    int pub = t.up();
    ASSERT_GT(pub, 0);
    FrpUser u(pub);
    u.send_all("hi");
    u.read_to_eof(5000);
    EXPECT_TRUE(u.eof()) << "the user is closed";
    EXPECT_EQ(echo.accepted(), 0);
    EXPECT_EQ(qv_frp_state(t.client()), 1);
    EXPECT_EQ(qv_frp_connect_count(t.client()), 1);
  }
}

TEST(Session, RejectionsEndTheRun) {
  struct Case {
    const char *name;
    std::string login_error, proxy_error;
    int expect;
    const char *text;
  } cases[] = {
      {"login", "invalid token", "", QV_FRP_ELOGIN, "login rejected: invalid token"},
      {"proxy", "", "port already used", QV_FRP_EPROXY, "proxy rejected: port already used"},
      // Control characters from the server never reach a log line or text raw.
      {"login with a terminal escape", "bad\x1b[2J\ntoken", "", QV_FRP_ELOGIN,
       "login rejected: bad\\x1b[2J\\x0atoken"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    FrpServerConfig cfg = server_config();
    cfg.login_error = tc.login_error;
    cfg.proxy_error = tc.proxy_error;
    FrpServer srv(cfg);
    StderrCapture err;
    Tunnel t(srv, 1);
    EXPECT_EQ(t.wait(milliseconds(5000)), tc.expect);
    EXPECT_EQ(err.stop().find('\x1b'), std::string::npos);
    EXPECT_STREQ(qv_frp_strerror(t.client()), tc.text);
    EXPECT_EQ(srv.control_connections(), 1);
  }
}

TEST(Session, NoReconnectReturnsWhenTheSessionEnds) {
  FrpServer srv(server_config());
  LocalService echo(LocalService::echo());
  Tunnel t(srv, echo.port(), [](qv_frp_options &o) { o.no_reconnect = 1; });
  ASSERT_GT(t.up(), 0);
  srv.drop_all(false);
  EXPECT_EQ(t.wait(milliseconds(5000)), QV_FRP_OK);
  EXPECT_EQ(srv.control_connections(), 1);
}

// With 2000 descriptors already open, every socket of the tunnel has a
// number above 1023; poll() serves them like any other.
TEST(Session, HostWithManyOpenDescriptorsStillTunnels) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2200 && lim.rlim_max >= 2200) {
    lim.rlim_cur = 2200;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2200) GTEST_SKIP() << "cannot open 2000 descriptors here";
  std::vector<qvutil::UniqueFd> filler;
  for (int i = 0; i < 2000; ++i) filler.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(filler.back().valid());
  EchoTunnel e;
  ASSERT_GT(e.pub, 0) << e.srv.log();
  EXPECT_GT(e.t.client()->sock, 1023);
  EXPECT_TRUE(round_trip(e.pub, 200000));
  filler.clear();  // the tunnel's own descriptors stay as they are
  EXPECT_TRUE(round_trip(e.pub, 1000));
}

TEST(Session, TlsTunnel) {
  TestPki pki;
  KeyCert cert = pki.server("IP:127.0.0.1");
  FrpServerConfig cfg = server_config();
  cfg.tls_cert = &cert;
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  Tunnel t(srv, echo.port(), [](qv_frp_options &o) { o.use_tls = 1; },
           [&](qv_frp_client *c) { qv_frp_set_tls_ca_file(c, pki.ca_file.c_str()); });
  int pub = t.up(10000);
  ASSERT_GT(pub, 0) << qv_frp_strerror(t.client());
  EXPECT_TRUE(round_trip(pub, 300000));
  FrpServerStats st = srv.stats();
  EXPECT_GE(st.tls_connections, 2);  // control and work connections alike
  // A pool connection just accepted has its marker byte read a moment later.
  EXPECT_TRUE(srv.wait_until([&] { return srv.stats().tls_connections == srv.stats().connections; }, 5000))
      << srv.stats().tls_connections << " of " << srv.stats().connections << " connections with TLS";
  // Work connections resume the control connection's verified session
  // instead of a full handshake each (the pool's next one may still be in
  // its handshake for a moment).
  EXPECT_TRUE(srv.wait_until(
      [&] { return srv.tls_resumed() == srv.stats().tls_connections - 1; }, 5000))
      << srv.tls_resumed() << " of " << srv.stats().tls_connections << " resumed";
}

// Sessions that last 2 s: once the control connection's has expired, the
// work connections opened meanwhile make full handshakes, and those opened
// after them resume their sessions (or the tickets that later ones got)
// instead of each making a full handshake for as long as the control
// connection stands.
TEST(Session, TlsWorkConnectionsResumeAFreshSessionOnceTheFirstHasExpired) {
  TestPki pki;
  KeyCert cert = pki.server("IP:127.0.0.1");
  FrpServerConfig cfg = server_config();
  cfg.tls_cert = &cert;
  cfg.tls_session_seconds = 2;
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  Tunnel t(srv, echo.port(), [](qv_frp_options &o) { o.use_tls = 1; },
           [&](qv_frp_client *c) { qv_frp_set_tls_ca_file(c, pki.ca_file.c_str()); });
  const int pub = t.up(10000);
  ASSERT_GT(pub, 0) << qv_frp_strerror(t.client());
  ASSERT_TRUE(round_trip(pub, 1000));
  std::this_thread::sleep_for(milliseconds(3000));
  // Users one after the other: the first connections after the expiry.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(round_trip(pub, 1000 + i)) << "user " << i;
  auto settled = [&] { return srv.stats().tls_connections == srv.stats().connections; };
  ASSERT_TRUE(srv.wait_until(settled, 5000));
  std::this_thread::sleep_for(milliseconds(200));  // the pool's next handshake
  const int conns_before = srv.stats().tls_connections, resumed_before = srv.tls_resumed();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(round_trip(pub, 2000 + i)) << "user " << i;
  // The pool's next connection may still be in its handshake for a moment.
  EXPECT_TRUE(srv.wait_until(
      [&] {
        const int made = srv.stats().tls_connections - conns_before;
        return settled() && made >= 4 && srv.tls_resumed() - resumed_before == made;
      },
      5000))
      << srv.tls_resumed() - resumed_before << " of " << srv.stats().tls_connections - conns_before
      << " later connections resumed";
}

}  // namespace

namespace {

// Mutual TLS through the whole session: a server that requires a client
// certificate of its CA takes the control connection and every work
// connection (each on a connection of its own, resuming the control
// connection's session) of a tunnel that presents one, and a tunnel
// without one ends with the text that says what is missing. (The interop
// suite runs both with tcp_mux as well.)
TEST(SessionMutualTls, EveryServerConnectionPresentsTheCertificate) {
  TestPki pki;
  KeyCert cert = pki.server("IP:127.0.0.1");
  const PemPair client = pki.write("client", pki.client("tunnel client"));
  FrpServerConfig cfg = server_config();
  cfg.tls_cert = &cert;
  cfg.tls_client_ca = &pki.ca;
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  Tunnel t(srv, echo.port(), [](qv_frp_options &o) { o.use_tls = 1; }, [&](qv_frp_client *c) {
    qv_frp_set_tls_ca_file(c, pki.ca_file.c_str());
    EXPECT_EQ(qv_frp_set_tls_client_cert(c, client.cert.c_str(), client.key.c_str()), QV_FRP_OK)
        << c->last_error.c_str();
  });
  const int pub = t.up(10000);
  ASSERT_GT(pub, 0) << qv_frp_strerror(t.client()) << srv.log();
  // Three users at once, so that three work connections serve them.
  std::vector<std::future<bool>> users;
  for (int i = 0; i < 3; ++i)
    users.push_back(std::async(std::launch::async, [pub, i] { return round_trip(pub, 100000 + i); }));
  for (auto &u : users) EXPECT_TRUE(u.get());
  EXPECT_GE(srv.work_connections(), 3);
  EXPECT_GE(srv.stats().tls_connections, 4);
  EXPECT_GE(srv.tls_resumed(), 1);
  // A pool connection just accepted may still be in its handshake.
  EXPECT_TRUE(srv.wait_until(
      [&] {
        return srv.tls_client_certs() == srv.stats().tls_connections &&
               srv.stats().tls_connections == srv.stats().connections;
      },
      5000))
      << srv.tls_client_certs() << " client certificates on " << srv.stats().tls_connections
      << " TLS connections of " << srv.stats().connections;
}

TEST(SessionMutualTls, WithoutACertificateTheRunEndsSayingWhatIsMissing) {
  TestPki pki;
  KeyCert cert = pki.server("IP:127.0.0.1");
  FrpServerConfig cfg = server_config();
  cfg.tls_cert = &cert;
  cfg.tls_client_ca = &pki.ca;
  FrpServer srv(cfg);
  StderrCapture err;
  Tunnel t(srv, 1, [](qv_frp_options &o) {
    o.use_tls = 1;
    o.no_reconnect = 1;
  }, [&](qv_frp_client *c) { qv_frp_set_tls_ca_file(c, pki.ca_file.c_str()); });
  EXPECT_EQ(t.wait(seconds(20)), 0);
  const std::string log = err.stop();
  const std::string text =
      "TLS handshake failed: -0x7580 (the server asks for a client certificate; set tls_cert_file "
      "and tls_key_file)";
  EXPECT_EQ(qv_frp_strerror(t.client()), text);
  EXPECT_NE(log.find("[frp] TLS handshake failed: " + text + "\n"), std::string::npos) << log;
  EXPECT_EQ(srv.logins(), 0);
  EXPECT_EQ(srv.tls_client_certs(), 0);
}

}  // namespace
