// The client-side bandwidth limit against the loopback frp server, in both
// work-connection modes: 1 MiB at "256KB" takes its 4 s each way, two
// connections at once share the one rate, the server mode leaves the
// bytes alone, and a udp proxy's datagrams keep to the rate; every byte
// arrives intact.
#include "interop/loopback.h"
#include "support/udp_echo.h"

namespace qvinterop {
namespace {

constexpr size_t kMiB = 1u << 20;
constexpr const char *kLimit = "256KB";
constexpr double kRate = 256.0 * 1024;  // bytes per second
constexpr uint8_t kSeed = 7;

// Upload: the user's bytes, written to the local service. Download: the
// local service's, read from it.
enum class Way { Upload, Download };
const char *way_name(Way w) { return w == Way::Upload ? "Upload" : "Download"; }

// One connection's transfer as its receiver saw it.
struct Moved {
  uint64_t bytes = 0;
  bool intact = true;
};

// Reads fd to its end, checking the bytes against the pattern.
Moved read_checked(int fd) {
  Moved m;
  std::vector<uint8_t> buf(65536), want(65536);
  for (;;) {
    ssize_t k = recv(fd, buf.data(), buf.size(), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k < 0) m.intact = false;  // a reset or a time-out, not an end
      return m;
    }
    const auto n = static_cast<size_t>(k);
    qvtest::fill_pattern(want.data(), n, m.bytes, kSeed);
    if (std::memcmp(buf.data(), want.data(), n) != 0) m.intact = false;
    m.bytes += n;
  }
}

bool write_pattern(int fd, size_t total) {
  std::vector<uint8_t> piece(65536);
  for (size_t sent = 0; sent < total;) {
    const size_t n = std::min(piece.size(), total - sent);
    qvtest::fill_pattern(piece.data(), n, sent, kSeed);
    if (!qvtest::write_all(fd, piece.data(), n)) return false;
    sent += n;
  }
  return true;
}

// The local service of a way: for uploads it reads each connection to its
// end and keeps what came; for downloads it sends `size` bytes and ends.
class Service {
 public:
  Service(Way way, size_t size) : way_(way), size_(size) {}

  LocalService::Handler handler() {
    if (way_ == Way::Download)
      return [this](int fd) {
        write_pattern(fd, size_);
        shutdown(fd, SHUT_WR);
        char b[256];
        while (recv(fd, b, sizeof b, 0) > 0) {
        }
      };
    return [this](int fd) {
      Moved m = read_checked(fd);
      {
        std::lock_guard<std::mutex> g(mu_);
        got_.push_back(m);
      }
      shutdown(fd, SHUT_WR);  // the user's sign that everything came
    };
  }

  std::vector<Moved> received() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }

 private:
  Way way_;
  size_t size_;
  std::mutex mu_;
  std::vector<Moved> got_;
};

// One user's transfer: seconds from its connect to the end (for an upload,
// the service's end, which follows its last byte), and what the user
// received on a download.
struct UserRun {
  double seconds = -1;
  Moved got;
  bool ok = false;
};

UserRun run_user(int port, Way way, size_t size) {
  UserRun r;
  const auto t0 = Clock::now();
  UniqueFd fd = connect_local(port);
  if (!fd.valid()) return r;
  if (way == Way::Upload) {
    if (!write_pattern(fd.get(), size) || shutdown(fd.get(), SHUT_WR) != 0) return r;
    bool eof = false;
    r.ok = read_to_eof(fd.get(), &eof).empty() && eof;
  } else {
    r.got = read_checked(fd.get());
    r.ok = r.got.intact && r.got.bytes == size;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

// Users at once, each moving size bytes.
std::vector<UserRun> run_users(int port, Way way, size_t size, int users) {
  std::vector<std::future<UserRun>> runs;
  for (int i = 0; i < users; ++i)
    runs.push_back(std::async(std::launch::async, [=] { return run_user(port, way, size); }));
  std::vector<UserRun> out;
  for (auto &f : runs) out.push_back(f.get());
  return out;
}

class InteropBandwidth : public MuxModesWith<Way> {
 protected:
  // A rig for the case's way whose tunnel holds the limit in mode (empty:
  // the default, the client).
  std::unique_ptr<Rig> rig(Service &service, const std::string &mode = "", bool layers = false) {
    return std::make_unique<Rig>(std::vector<std::string>{}, service.handler(), [&](TunnelOptions &o) {
      o.bandwidth = kLimit;
      o.bandwidth_mode = mode;
      o.use_encryption = o.use_compression = layers;
    });
  }

  // Every connection's bytes reached the receiver whole.
  void expect_intact(Service &service, const std::vector<UserRun> &runs, size_t size) {
    for (const UserRun &r : runs) EXPECT_TRUE(r.ok) << "a user's transfer failed";
    if (param() == Way::Download) {
      for (const UserRun &r : runs) {
        EXPECT_EQ(r.got.bytes, size);
        EXPECT_TRUE(r.got.intact);
      }
      return;
    }
    auto got = service.received();
    ASSERT_EQ(got.size(), runs.size());
    for (const Moved &m : got) {
      EXPECT_EQ(m.bytes, size);
      EXPECT_TRUE(m.intact);
    }
  }

  void one_mebibyte_in_its_time(bool layers);
};

// One user's mebibyte, intact and within a quarter of the time the rate
// gives it, with or without encryption and compression on the way.
void InteropBandwidth::one_mebibyte_in_its_time(bool layers) {
  Service service(param(), kMiB);
  auto r = rig(service, "", layers);
  ASSERT_NE(r->port, 0);
  auto runs = run_users(r->port, param(), kMiB, 1);
  expect_intact(service, runs, kMiB);
  EXPECT_NEAR(runs[0].seconds, kMiB / kRate, 0.25 * kMiB / kRate);
  RecordProperty("seconds", std::to_string(runs[0].seconds));
}

TEST_P(InteropBandwidth, OneMebibyteTakesFourSeconds) {
  QV_NEED_LOOPBACK_SERVER();
  one_mebibyte_in_its_time(false);
}

// Through encryption and compression the user's bytes keep to the rate
// all the same.
TEST_P(InteropBandwidth, OneMebibyteThroughTheLayersTakesFourSeconds) {
  QV_NEED_LOOPBACK_SERVER();
  one_mebibyte_in_its_time(true);
}

TEST_P(InteropBandwidth, TwoConnectionsShareTheRate) {
  QV_NEED_LOOPBACK_SERVER();
  Service service(param(), kMiB);
  auto r = rig(service);
  ASSERT_NE(r->port, 0);
  auto runs = run_users(r->port, param(), kMiB, 2);
  expect_intact(service, runs, kMiB);
  // Together they move at the rate, and each gets its share to the end:
  // neither finishes in the time it would take alone, nor waits far
  // beyond the other.
  const double both = 2 * kMiB / kRate;
  for (const UserRun &u : runs) EXPECT_NEAR(u.seconds, both, 0.25 * both);
  RecordProperty("seconds", std::to_string(runs[0].seconds) + " " + std::to_string(runs[1].seconds));
}

TEST_P(InteropBandwidth, ServerModeLeavesTheTrafficAlone) {
  QV_NEED_LOOPBACK_SERVER();
  Service service(param(), kMiB);
  auto r = rig(service, "server");
  ASSERT_NE(r->port, 0);
  auto runs = run_users(r->port, param(), kMiB, 1);
  expect_intact(service, runs, kMiB);
  // This server holds no limit, so nothing does: far below the 4 s.
  EXPECT_LT(runs[0].seconds, 0.25 * kMiB / kRate);
  RecordProperty("seconds", std::to_string(runs[0].seconds));
  // The server was told the limit and who holds it.
  Event np;
  ASSERT_TRUE(r->server.wait_event("new_proxy", 1, 5s, &np));
  const rapidjson::Value &body = np["body"];
  ASSERT_TRUE(body.IsObject()) << np.line;
  ASSERT_TRUE(body.HasMember("bandwidth_limit") && body.HasMember("bandwidth_limit_mode")) << np.line;
  EXPECT_STREQ(body["bandwidth_limit"].GetString(), kLimit);
  EXPECT_STREQ(body["bandwidth_limit_mode"].GetString(), "server");
}

INSTANTIATE_TEST_SUITE_P(Ways, InteropBandwidth,
                         ::testing::Combine(::testing::Values(Way::Upload, Way::Download), ::testing::Bool()),
                         [](const auto &info) { return mux_case_name(info, way_name); });

// ---- udp ----

// Users keep datagrams in flight through a limited udp proxy to an echo
// for a few seconds: the answers' payload stays below the rate (the stream
// also carries each datagram's message framing) and near it, and every
// answer is the datagram sent.
TEST(InteropBandwidthUdp, DatagramsKeepToTheRate) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr const char *kUdpLimit = "64KB";
  constexpr double kUdpRate = 64.0 * 1024;
  constexpr size_t kSize = 1000;
  constexpr int kInFlight = 8;
  constexpr auto kRun = 4s;
  LoopbackServer server;
  qvtest::UdpEcho echo;
  TunnelOptions o;
  o.server_port = server.port();
  o.local_port = echo.port();
  o.proxy_type = "udp";
  o.bandwidth = kUdpLimit;
  Tunnel tunnel(o);
  ASSERT_TRUE(tunnel.wait_registered());
  const int port = server.proxy_port();
  ASSERT_NE(port, 0);

  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = qvloop::loopback(port);
  ASSERT_EQ(0, connect(sock.get(), reinterpret_cast<sockaddr *>(&to), sizeof to));
  auto datagram = [&](uint64_t k) {
    std::string d = pattern(k * kSize, kSize, kSeed);
    std::memcpy(d.data(), &k, sizeof k);
    return d;
  };
  uint64_t next = 0, answered = 0, wrong = 0;
  auto send_one = [&] {
    const std::string d = datagram(next++);
    ASSERT_EQ(static_cast<ssize_t>(d.size()), send(sock.get(), d.data(), d.size(), 0));
  };
  for (int i = 0; i < kInFlight; ++i) send_one();
  const auto t0 = Clock::now();
  auto last_answer = t0;
  std::vector<char> buf(65536);
  while (Clock::now() - t0 < kRun) {
    pollfd p{sock.get(), POLLIN, 0};
    if (poll(&p, 1, 100) != 1) {
      // A datagram lost on the way (UDP may drop): one more keeps the loop full.
      if (Clock::now() - last_answer > 1s) {
        send_one();
        last_answer = Clock::now();
      }
      continue;
    }
    const ssize_t n = recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    uint64_t k = 0;
    std::memcpy(&k, buf.data(), sizeof k);
    if (static_cast<size_t>(n) != kSize || k >= next || std::string(buf.data(), kSize) != datagram(k))
      ++wrong;
    ++answered;
    last_answer = Clock::now();
    send_one();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double payload_rate = static_cast<double>(answered * kSize) / seconds;
  EXPECT_EQ(wrong, 0u);
  EXPECT_LE(payload_rate, kUdpRate) << answered << " answers in " << seconds << " s";
  EXPECT_GE(payload_rate, 0.4 * kUdpRate) << answered << " answers in " << seconds << " s";
  RecordProperty("payload_bytes_per_s", std::to_string(payload_rate));
}

}  // namespace
}  // namespace qvinterop
