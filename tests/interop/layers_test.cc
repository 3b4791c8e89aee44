// A proxy's layers on its work connections against the loopback frp
// server, which decodes them itself: use_encryption, use_compression and
// both, plain and over TLS, in both work-connection modes. A MiB each way
// arrives intact with the wire bytes as the layers make them; early ends
// from either side and a reader that takes its time still get every byte
// and a clean end (an early answer before a reset: that answer); a
// spoilt compressed stream from the server ends only
// its own connection.
#include "interop/loopback.h"

namespace qvinterop {
namespace {

struct LayerCase {
  const char *name;
  bool encrypt;
  bool compress;
  bool tls;
};

// Log-like lines from line `from` on: text that compresses well.
std::string text(size_t n, int from = 0) {
  std::string s;
  for (int i = from; s.size() < n; ++i)
    s += "line " + std::to_string(i) + ": GET /static/app.js 200 bytes=" + std::to_string(i * 37 % 9000) +
         " agent=interop\n";
  s.resize(n);
  return s;
}

// Half text, half the (incompressible) pattern.
std::string mixed(size_t n, uint8_t seed) { return text(n / 2) + pattern(0, n - n / 2, seed); }

class InteropLayers : public MuxModesWith<LayerCase> {
 protected:
  void SetUp() override {
    MuxModesWith<LayerCase>::SetUp();
    tls_.reset(new TlsSetup{{}, param().tls});
  }
  std::vector<std::string> server_args() const { return tls_->server_args(); }
  // The case's layers and TLS on a tunnel's options.
  std::function<void(TunnelOptions &)> tweak(bool verbose = false) const {
    return [this, verbose](TunnelOptions &o) {
      tls_->apply(o);
      o.use_encryption = param().encrypt;
      o.use_compression = param().compress;
      o.verbose = verbose;
    };
  }
  // The server bridged the connection with the case's layers.
  void expect_layered(const Rig &rig) const {
    Event start;
    ASSERT_TRUE(rig.server.wait_event("start_work_conn", 1, 5s, &start));
    EXPECT_EQ(start.flag("encryption"), param().encrypt) << start.line;
    EXPECT_EQ(start.flag("compression"), param().compress) << start.line;
  }
  qv_frp_stats stats(const Rig &rig) const {
    qv_frp_stats s{};
    EXPECT_EQ(qv_frp_get_stats(rig.tunnel->get(), &s, sizeof s), 0);
    return s;
  }

  std::unique_ptr<TlsSetup> tls_;
};

TEST_P(InteropLayers, MiBEachWayIntact) {
  QV_NEED_LOOPBACK_SERVER();
  Rig rig(server_args(), LocalService::echo(), tweak());
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  constexpr size_t kTotal = 1u << 20;
  const std::string data = mixed(kTotal, 21);
  std::thread sender([&] { send_all(user.get(), data); });
  std::string back(kTotal, '\0');
  const bool all = read_all(user.get(), back.data(), kTotal);
  sender.join();
  ASSERT_TRUE(all) << "echo incomplete; client error: " << rig.tunnel->error();
  EXPECT_TRUE(back == data) << "the echo came back changed";
  ASSERT_EQ(shutdown(user.get(), SHUT_WR), 0);
  bool eof = false;
  EXPECT_EQ(read_to_eof(user.get(), &eof), "");
  EXPECT_TRUE(eof);
  expect_layered(rig);

  Event closed;
  ASSERT_TRUE(rig.server.wait_event("user_conn_closed", 1, 10s, &closed));
  EXPECT_EQ(closed.num("from_user"), static_cast<int64_t>(kTotal)) << closed.line;
  EXPECT_EQ(closed.num("to_user"), static_cast<int64_t>(kTotal)) << closed.line;
  EXPECT_EQ(closed.str("error"), "") << closed.line;
  // On the wire: exactly the bytes and an IV each way with encryption
  // alone; well below them with compression (half of it is text).
  const int64_t from_client = closed.num("wire_from_client"), to_client = closed.num("wire_to_client");
  if (param().compress) {
    EXPECT_LT(from_client, static_cast<int64_t>(kTotal) * 3 / 4) << closed.line;
    EXPECT_LT(to_client, static_cast<int64_t>(kTotal) * 3 / 4) << closed.line;
  } else {
    EXPECT_EQ(from_client, static_cast<int64_t>(kTotal + 16)) << closed.line;
    EXPECT_EQ(to_client, static_cast<int64_t>(kTotal + 16)) << closed.line;
  }
  // The live counters count the user's bytes, not the wire's.
  const qv_frp_stats s = stats(rig);
  EXPECT_EQ(s.bytes_to_local, kTotal);
  EXPECT_EQ(s.bytes_from_local, kTotal);
}

// Small exchanges one after the other: every burst is flushed through the
// compressor at once, so each answer comes without more being sent.
TEST_P(InteropLayers, InteractiveBurstsAreNotHeld) {
  QV_NEED_LOOPBACK_SERVER();
  Rig rig(server_args(), LocalService::echo(), tweak());
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  for (int i = 0; i < 50; ++i) {
    const std::string line = text(20 + static_cast<size_t>(i) * 13, i);
    ASSERT_TRUE(send_all(user.get(), line));
    std::string back(line.size(), '\0');
    ASSERT_TRUE(read_all(user.get(), back.data(), back.size())) << "exchange " << i;
    ASSERT_EQ(back, line) << "exchange " << i;
  }
}

// The local service sends its banner and ends its output before reading:
// the banner's last chunk reaches the user before the end, and what the
// user says afterwards still reaches the service.
TEST_P(InteropLayers, LocalServiceEndingFirstStillHearsTheUser) {
  QV_NEED_LOOPBACK_SERVER();
  const std::string banner = mixed(700u << 10, 9), late = text(100u << 10, 5000);
  std::promise<std::string> heard;
  auto heard_f = heard.get_future();
  Rig rig(server_args(),
          [&](int fd) {
            send_all(fd, banner);
            shutdown(fd, SHUT_WR);
            bool eof = false;
            std::string rest = read_to_eof(fd, &eof);
            heard.set_value(eof ? rest : "no EOF after " + std::to_string(rest.size()) + " bytes");
          },
          tweak());
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  bool eof = false;
  const std::string got = read_to_eof(user.get(), &eof);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(got == banner) << "banner of " << got.size() << " bytes";
  ASSERT_TRUE(send_all(user.get(), late));
  shutdown(user.get(), SHUT_WR);
  ASSERT_EQ(heard_f.wait_for(20s), std::future_status::ready) << "the service never saw the user's end";
  const std::string rest = heard_f.get();
  EXPECT_EQ(rest.size(), late.size()) << rest.substr(0, 80);
  EXPECT_TRUE(rest == late);
}

// The user sends its request and ends at once; the whole answer follows
// and ends cleanly. Then a user that goes away without reading leaves the
// tunnel serving the next one.
TEST_P(InteropLayers, UserEndingEarlyGetsTheWholeAnswer) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr size_t kRequest = 3000, kAnswer = 3u << 20;
  std::atomic<size_t> request{0};
  Rig rig(server_args(), LocalService::answer_after_request(kAnswer, &request), tweak());
  ASSERT_NE(rig.port, 0);
  {
    UniqueFd user = connect_local(rig.port);
    ASSERT_TRUE(user.valid());
    ASSERT_TRUE(send_all(user.get(), text(kRequest)));
    ASSERT_EQ(shutdown(user.get(), SHUT_WR), 0);
    bool eof = false;
    const std::string answer = read_to_eof(user.get(), &eof);
    EXPECT_TRUE(eof) << "the answer did not end with a clean EOF";
    EXPECT_EQ(answer.size(), kAnswer) << "client error: " << rig.tunnel->error();
    EXPECT_TRUE(answer == pattern(0, kAnswer, 1)) << "the answer came back changed";
    EXPECT_EQ(request.load(), kRequest);
  }
  {
    UniqueFd gone = connect_local(rig.port);
    ASSERT_TRUE(gone.valid());
    ASSERT_TRUE(send_all(gone.get(), text(kRequest)));
    ASSERT_EQ(shutdown(gone.get(), SHUT_WR), 0);
    ASSERT_TRUE(rig.server.wait_event("start_work_conn", 2, 10s));
  }
  ASSERT_TRUE(rig.server.wait_event("user_conn_closed", 2, 20s));
  UniqueFd next = connect_local(rig.port);
  ASSERT_TRUE(next.valid());
  ASSERT_TRUE(send_all(next.get(), text(kRequest)));
  ASSERT_EQ(shutdown(next.get(), SHUT_WR), 0);
  bool eof = false;
  EXPECT_EQ(read_to_eof(next.get(), &eof).size(), kAnswer);
  EXPECT_TRUE(eof);
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
}

// The local service answers a little of an 8 MiB upload and closes with
// the rest unread, so its kernel resets the connection: the answer still
// reaches the user through the layers, before the end (an EOF or a reset).
TEST_P(InteropLayers, EarlyAnswerBeforeAResetReachesTheUser) {
  QV_NEED_LOOPBACK_SERVER();
  const std::string page = text(5053, 77);
  Rig rig(server_args(),
          [&](int fd) {
            char buf[16384];
            for (size_t got = 0; got < sizeof buf;) {
              ssize_t k = recv(fd, buf, sizeof buf - got, 0);
              if (k <= 0) return;
              got += static_cast<size_t>(k);
            }
            send_all(fd, page);
          },
          tweak());
  ASSERT_NE(rig.port, 0);
  const std::string upload = mixed(8u << 20, 42);
  // Whether the answer or the reset reaches the client first varies.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    UniqueFd user = connect_local(rig.port);
    ASSERT_TRUE(user.valid());
    std::thread uploader([&] { send_all(user.get(), upload); });
    std::string answer;
    int err = -1;
    char buf[65536];
    for (;;) {
      ssize_t k = recv(user.get(), buf, sizeof buf, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        err = k == 0 ? 0 : errno;
        break;
      }
      answer.append(buf, static_cast<size_t>(k));
    }
    shutdown(user.get(), SHUT_RDWR);  // ends a send still waiting
    uploader.join();
    EXPECT_TRUE(answer == page) << "try " << attempt << ": " << answer.size() << " bytes, then "
                                << (err ? std::strerror(err) : "a clean EOF");
    EXPECT_TRUE(err == 0 || err == ECONNRESET) << "try " << attempt << ": " << std::strerror(err);
  }
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
}

// A user that reads a 12 MiB answer at about 6 MiB/s: the local service
// has long finished and closed, the layers hold its tail behind the
// window, and every byte still arrives before a clean EOF.
TEST_P(InteropLayers, PacedReaderGetsEveryByteThenCleanEof) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr size_t kAnswer = 12u << 20, kPiece = 64u << 10;
  const std::string answer = mixed(kAnswer, 33);
  Rig rig(server_args(),
          [&](int fd) {
            char b[256];
            (void)recv(fd, b, sizeof b, 0);
            send_all(fd, answer);
          },
          tweak());
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  ASSERT_TRUE(send_all(user.get(), "GET\n"));
  std::string got;
  std::vector<char> buf(kPiece);
  auto next = Clock::now();
  int err = -1;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += 10ms;
    ssize_t k = recv(user.get(), buf.data(), buf.size(), 0);
    if (k <= 0) {
      err = k == 0 ? 0 : errno;
      break;
    }
    got.append(buf.data(), static_cast<size_t>(k));
  }
  EXPECT_EQ(err, 0) << "no clean EOF: " << std::strerror(err);
  EXPECT_EQ(got.size(), kAnswer) << "client error: " << rig.tunnel->error();
  EXPECT_TRUE(got == answer) << "the answer came back changed";
}

// The cases with compression: a spoilt byte can be told there.
class InteropSpoiltLayers : public InteropLayers {};

// The server spoils what it sends on a compressed connection: that
// connection ends, its local service sees a reset rather than the
// user's bytes, the debug log says why, and the next connection is fine.
TEST_P(InteropSpoiltLayers, SpoiltCompressedStreamEndsOnlyItsConnection) {
  QV_NEED_LOOPBACK_SERVER();
  struct Seen {
    size_t bytes = 0;
    int err = -1;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  Rig rig(server_args(),
          [&](int fd) {
            Seen s;
            char b[65536];
            for (;;) {
              ssize_t k = recv(fd, b, sizeof b, 0);
              if (k <= 0) {
                s.err = k == 0 ? 0 : errno;
                break;
              }
              s.bytes += static_cast<size_t>(k);
              send_all(fd, std::string(b, static_cast<size_t>(k)));
            }
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back(s);
          },
          tweak(true));
  ASSERT_NE(rig.port, 0);
  ASSERT_EQ(rig.server.command("corrupt-work on"), "ok");
  const std::string data = text(256u << 10);
  std::string log;
  {
    qvtest::StderrCapture capture;
    UniqueFd user = connect_local(rig.port);
    ASSERT_TRUE(user.valid());
    send_all(user.get(), data);
    bool eof = false;
    const std::string back = read_to_eof(user.get(), &eof);
    EXPECT_LT(back.size(), data.size());
    ASSERT_TRUE(rig.server.wait_event("user_conn_closed", 1, 10s));
    const auto deadline = Clock::now() + 10s;
    while (before(deadline)) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!seen.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    log = capture.stop();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].err, ECONNRESET) << "the local service should see a reset";
    EXPECT_LT(seen[0].bytes, data.size());
  }
  EXPECT_NE(log.find("): corrupt compressed stream from the server: snappy stream: "), std::string::npos) << log;
  EXPECT_NE(log.find("[frp] work conn aborted (slot "), std::string::npos) << log;

  ASSERT_EQ(rig.server.command("corrupt-work off"), "ok");
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  ASSERT_TRUE(send_all(user.get(), data));
  std::string back(data.size(), '\0');
  ASSERT_TRUE(read_all(user.get(), back.data(), back.size()));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
  EXPECT_TRUE(rig.tunnel->connected());
}

const LayerCase kCases[] = {
    {"Encryption", true, false, false},
    {"Compression", false, true, false},
    {"Both", true, true, false},
    {"BothTls", true, true, true},
};

const LayerCase kCompressedCases[] = {
    {"Compression", false, true, false},
    {"Both", true, true, false},
    {"BothTls", true, true, true},
};

const auto kCaseName = [](const auto &info) {
  return mux_case_name(info, [](const LayerCase &c) { return c.name; });
};

INSTANTIATE_TEST_SUITE_P(Layers, InteropLayers, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         kCaseName);
INSTANTIATE_TEST_SUITE_P(Layers, InteropSpoiltLayers,
                         ::testing::Combine(::testing::ValuesIn(kCompressedCases), ::testing::Bool()), kCaseName);

}  // namespace
}  // namespace qvinterop
