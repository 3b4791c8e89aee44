// What an operator reads of a running client: the public address the
// server named, the live traffic counters (exact for known transfers, read
// from another thread while they run, cut to a host's smaller record), and
// a rejected login ridden out with login_fail_exit off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "frp_server.h"
#include "local_service.h"
#include "test_peers.h"

namespace {

using namespace qvtest;
using namespace std::chrono;

constexpr char kToken[] = "stats-token";
constexpr size_t kUpload = 1 << 20;      // users to the local service
constexpr size_t kDownload = 3 << 20;    // the local service to users
constexpr char kEcho[] = "E1234567";     // one short echoed request

int fast_sleep(int) {
  std::this_thread::sleep_for(milliseconds(20));
  return 0;
}

// A local service that does what the first byte asks: 'U' reads kUpload
// bytes (the 'U' among them) and answers "k"; 'D' sends kDownload bytes;
// 'E' echoes. Each then waits for the user's end before closing.
void known_transfers(int fd) {
  char first = 0;
  if (recv(fd, &first, 1, MSG_WAITALL) != 1) return;
  std::vector<uint8_t> buf(65536);
  if (first == 'U') {
    size_t got = 1;
    while (got < kUpload) {
      ssize_t n = recv(fd, buf.data(), std::min(buf.size(), kUpload - got), 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    if (!write_all(fd, "k", 1)) return;
  } else if (first == 'D') {
    for (size_t sent = 0; sent < kDownload;) {
      size_t n = std::min(buf.size(), kDownload - sent);
      fill_pattern(buf.data(), n, sent);
      if (!write_all(fd, buf.data(), n)) return;
      sent += n;
    }
  } else {
    if (!write_all(fd, &first, 1)) return;
  }
  for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;)
    if (first == 'E' && !write_all(fd, buf.data(), static_cast<size_t>(n))) return;
  shutdown(fd, SHUT_WR);
}

struct Counts {
  uint64_t to_local, from_local, open, served, failed;
  bool operator==(const Counts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Counts &c) {
  return os << "{to_local " << c.to_local << ", from_local " << c.from_local << ", open " << c.open
            << ", served " << c.served << ", failed " << c.failed << "}";
}

Counts counts(qv_frp_client *c) {
  qv_frp_stats s;
  memset(&s, 0, sizeof s);
  EXPECT_EQ(qv_frp_get_stats(c, &s, sizeof s), QV_FRP_OK);
  return {s.bytes_to_local, s.bytes_from_local, s.conns_open, s.conns_served, s.conns_failed};
}

// The counters reach want within the deadline (the session thread counts a
// write a moment after the peer may have read it) and then equal it.
void expect_counts(qv_frp_client *c, const Counts &want, const char *when) {
  auto end = steady_clock::now() + seconds(10);
  while (counts(c) != want && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(counts(c), want) << when;
}

// A client of the test server run on its own thread, stopped at the end.
class RunningClient {
 public:
  RunningClient(FrpServer &srv, int local_port, bool login_fail_exit = true) {
    qv_frp_options o{};
    o.server_addr = "127.0.0.1";
    o.server_port = srv.port();
    o.token = kToken;
    o.proxy_name = "web";
    o.local_port = local_port;
    o.verbose = getenv("QV_TEST_VERBOSE") ? 1 : 0;
    if (qv_frp_open(&c_, &o) != 0) throw std::runtime_error("open failed");
    c_->sleep_ms = fast_sleep;
    EXPECT_EQ(qv_frp_set_login_fail_exit(c_, login_fail_exit ? 1 : 0), QV_FRP_OK);
    result_ = std::async(std::launch::async, [this] { return qv_frp_run(c_); });
  }
  ~RunningClient() {
    qv_frp_stop(c_);
    if (result_.valid()) result_.get();
    qv_frp_close(&c_);
  }
  qv_frp_client *c() const { return c_; }
  int stop() {
    qv_frp_stop(c_);
    return result_.get();
  }

 private:
  qv_frp_client *c_ = nullptr;
  std::future<int> result_;
};

FrpServerConfig server_config() {
  FrpServerConfig cfg;
  cfg.token = kToken;
  return cfg;
}

TEST(ClientStats, PublicAddressIsTheOneTheServerNamed) {
  FrpServer srv(server_config());
  LocalService echo(LocalService::echo());
  RunningClient rc(srv, echo.port());
  EXPECT_STREQ(qv_frp_remote_addr(nullptr), nullptr);
  ASSERT_TRUE(srv.wait_until([&] { return qv_frp_state(rc.c()) == 1; }, 10000)) << srv.log();
  const int pub = srv.public_port();
  ASSERT_GT(pub, 0);
  EXPECT_EQ(std::string(qv_frp_remote_addr(rc.c())), ":" + std::to_string(pub));
  FrpUser u(pub);
  ASSERT_TRUE(u.send_all("there"));
  EXPECT_EQ(u.read_exact(5), "there");
  // The session ends: the server closes the public end with it.
  EXPECT_EQ(rc.stop(), QV_FRP_OK);
  EXPECT_STREQ(qv_frp_remote_addr(rc.c()), "");
}

TEST(ClientStats, KnownTransfersGiveExactCountsOpenAndClosed) {
  FrpServer srv(server_config());
  auto service = std::make_unique<LocalService>(known_transfers);
  RunningClient rc(srv, service->port());
  ASSERT_TRUE(srv.wait_until([&] { return qv_frp_state(rc.c()) == 1; }, 10000)) << srv.log();
  const int pub = srv.public_port();
  qv_frp_stats at_start;
  ASSERT_EQ(qv_frp_get_stats(rc.c(), &at_start, sizeof at_start), QV_FRP_OK);
  EXPECT_GT(at_start.registered_at, 1700000000);  // wall seconds of the registration
  EXPECT_STREQ(at_start.last_failure, "");

  // Another thread reads everything an operator reads while the bytes move.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      Counts c = counts(rc.c());
      EXPECT_LE(c.to_local, kUpload + 1 + 10 * sizeof kEcho);
      (void)qv_frp_remote_addr(rc.c());
      (void)qv_frp_strerror(rc.c());
      (void)qv_frp_state(rc.c());
    }
  });

  FrpUser up(pub), down(pub);
  std::string upload(kUpload, 'u');
  upload[0] = 'U';
  ASSERT_TRUE(up.send_all(upload, 20000));
  ASSERT_EQ(up.read_exact(1, 20000), "k");
  ASSERT_TRUE(down.send_all("D"));
  ASSERT_EQ(down.read_exact(kDownload, 20000).size(), kDownload);
  expect_counts(rc.c(), {kUpload + 1, 1 + kDownload, 2, 0, 0}, "both transfers done, still open");

  up.close();
  down.close();
  expect_counts(rc.c(), {kUpload + 1, 1 + kDownload, 0, 2, 0}, "both closed");

  const size_t echo_len = strlen(kEcho);
  for (int i = 0; i < 10; ++i) {
    FrpUser u(pub);
    ASSERT_TRUE(u.send_all(kEcho));
    ASSERT_EQ(u.read_exact(echo_len), kEcho) << i;
  }
  expect_counts(rc.c(), {kUpload + 1 + 10 * echo_len, 1 + kDownload + 10 * echo_len, 0, 12, 0},
                "ten short connections");

  // The local service is gone: the next user's connection fails locally.
  service.reset();
  FrpUser refused(pub);
  EXPECT_EQ(refused.read_to_eof(10000), "");
  expect_counts(rc.c(), {kUpload + 1 + 10 * echo_len, 1 + kDownload + 10 * echo_len, 0, 12, 1},
                "one refused by the local service");
  qv_frp_stats s;
  ASSERT_EQ(qv_frp_get_stats(rc.c(), &s, sizeof s), QV_FRP_OK);
  EXPECT_STREQ(s.last_failure, "local connect failed");
  done = true;
  reader.join();
}

// A local service that takes its time (half a second before it reads)
// and one that reads a PROXY protocol header first: the bytes the client
// had to hold back, and those after the header, count once each, the
// header not at all.
TEST(ClientStats, HeldBackBytesAndProxyHeaderCountAsWritten) {
  constexpr size_t kBig = 8 << 20;  // more than the socket buffers take at once
  FrpServerConfig cfg = server_config();
  cfg.coalesce_start = true;  // the user's first bytes arrive with StartWorkConn: they go with the header
  FrpServer srv(cfg);
  std::atomic<size_t> header_len{0};
  LocalService slow([&](int fd) {
    std::this_thread::sleep_for(milliseconds(500));
    std::vector<uint8_t> buf(65536);
    std::string head;
    while (head.find("\r\n") == std::string::npos) {  // the PROXY v1 line
      char ch;
      if (recv(fd, &ch, 1, 0) != 1) return;
      head += ch;
    }
    header_len = head.size();
    for (size_t got = 0; got < kBig;) {
      ssize_t n = recv(fd, buf.data(), std::min(buf.size(), kBig - got), 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    write_all(fd, "k", 1);
    for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) {
    }
  });
  qv_frp_options o{};
  o.server_addr = "127.0.0.1";
  o.server_port = srv.port();
  o.token = kToken;
  o.proxy_name = "web";
  o.local_port = slow.port();
  ClientHandle c(o);
  c->sleep_ms = fast_sleep;
  ASSERT_EQ(qv_frp_set_proxy_protocol(c.c, "v1"), QV_FRP_OK);
  auto run = std::async(std::launch::async, [&] { return qv_frp_run(c.c); });
  ASSERT_TRUE(srv.wait_until([&] { return qv_frp_state(c.c) == 1; }, 10000)) << srv.log();
  {
    FrpUser u(srv.public_port());
    std::string data(kBig, 'x');
    EXPECT_TRUE(u.send_all(data, 30000));
    EXPECT_EQ(u.read_exact(1, 30000), "k");
    EXPECT_GT(header_len.load(), 10u);
    expect_counts(c.c, {kBig, 1, 1, 0, 0}, "a slow reader and a PROXY header");
  }
  expect_counts(c.c, {kBig, 1, 0, 1, 0}, "closed");
  qv_frp_stop(c.c);
  EXPECT_EQ(run.get(), QV_FRP_OK);
}

TEST(ClientStats, SmallerRecordGetsTheMembersThatFitWhole) {
  qv_frp_options o{};
  o.server_addr = "127.0.0.1";
  o.proxy_name = "web";
  o.local_port = 1;
  ClientHandle c(o);
  c->stats.bytes_to_local = 11;
  c->stats.bytes_from_local = 22;
  c->stats.conns_open = 33;
  c->stats.conns_failed = 44;
  c->stats.last_failure.set("why");
  struct {
    size_t size;       // what the host passes
    size_t filled;     // what the library fills and reports
  } cases[] = {
      {sizeof(size_t), sizeof(size_t)},
      {offsetof(qv_frp_stats, conns_open), offsetof(qv_frp_stats, conns_open)},
      {offsetof(qv_frp_stats, conns_open) + 4, offsetof(qv_frp_stats, conns_open)},  // half a member
      {offsetof(qv_frp_stats, last_failure) + 100, offsetof(qv_frp_stats, last_failure)},
      {sizeof(qv_frp_stats), sizeof(qv_frp_stats)},
      {sizeof(qv_frp_stats) + 64, sizeof(qv_frp_stats)},  // a host built with a later, longer record
  };
  for (const auto &k : cases) {
    std::vector<unsigned char> buf(sizeof(qv_frp_stats) + 64, 0xAB);
    auto *out = reinterpret_cast<qv_frp_stats *>(buf.data());
    ASSERT_EQ(qv_frp_get_stats(c.c, out, k.size), QV_FRP_OK) << k.size;
    EXPECT_EQ(out->size, k.filled) << k.size;
    for (size_t i = k.filled; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0xAB) << "byte " << i << " written for size " << k.size;
    if (k.filled > offsetof(qv_frp_stats, bytes_from_local)) {
      EXPECT_EQ(out->bytes_from_local, 22u);
    }
    if (k.filled == sizeof(qv_frp_stats)) {
      EXPECT_EQ(out->conns_failed, 44u);
      EXPECT_STREQ(out->last_failure, "why");
    }
  }
  qv_frp_stats s;
  EXPECT_EQ(qv_frp_get_stats(c.c, &s, sizeof(size_t) - 1), QV_FRP_EINVAL);
  EXPECT_EQ(qv_frp_get_stats(c.c, nullptr, sizeof s), QV_FRP_EINVAL);
  EXPECT_EQ(qv_frp_get_stats(nullptr, &s, sizeof s), QV_FRP_EINVAL);
}

TEST(ClientStats, LoginRefusedTwiceIsRiddenOutWithLoginFailExitOff) {
  FrpServerConfig cfg = server_config();
  cfg.reject_logins = 2;
  FrpServer srv(cfg);
  LocalService echo(LocalService::echo());
  StderrCapture err;
  RunningClient rc(srv, echo.port(), /*login_fail_exit=*/false);
  ASSERT_TRUE(srv.wait_until([&] { return qv_frp_state(rc.c()) == 1; }, 20000)) << srv.log();
  EXPECT_EQ(srv.stats().control_connections, 3);
  EXPECT_EQ(qv_frp_connect_count(rc.c()), 1);
  FrpUser u(srv.public_port());
  ASSERT_TRUE(u.send_all("up"));
  EXPECT_EQ(u.read_exact(2), "up");
  EXPECT_EQ(rc.stop(), QV_FRP_OK);
  std::string log = err.stop();
  EXPECT_NE(log.find("[frp] login failed: login rejected: server busy, try later"), std::string::npos) << log;
  // Two waits of the usual back-off: 5 and 10 seconds, each with its extra.
  std::vector<double> waits;
  std::regex line(R"(\[frp\] reconnecting in (\d+\.\d) seconds)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    waits.push_back(std::stod((*it)[1]));
  ASSERT_EQ(waits.size(), 2u) << log;
  EXPECT_GE(waits[0], 5.0);
  EXPECT_LE(waits[0], 6.0);
  EXPECT_GE(waits[1], 10.0);
  EXPECT_LE(waits[1], 12.0);
}

TEST(ClientStats, LoginRefusedEndsTheRunByDefault) {
  FrpServerConfig cfg = server_config();
  cfg.reject_logins = 1;
  FrpServer srv(cfg);
  qv_frp_options o{};
  o.server_addr = "127.0.0.1";
  o.server_port = srv.port();
  o.token = kToken;
  o.proxy_name = "web";
  o.local_port = 1;
  ClientHandle c(o);
  c->sleep_ms = fast_sleep;
  StderrCapture err;
  EXPECT_EQ(qv_frp_run(c.c), QV_FRP_ELOGIN);
  err.stop();
  EXPECT_STREQ(qv_frp_strerror(c.c), "login rejected: server busy, try later");
  EXPECT_EQ(srv.stats().control_connections, 1);
}

}  // namespace
