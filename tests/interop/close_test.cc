// How transfers end through the library against the loopback frp server:
// a paced download's last bytes and EOF, an early answer before a reset,
// resets passed on as resets, a GoAway amid transfers (in both
// work-connection modes), and work connections of their own that keep
// moving while a control frame is held back.
#include "interop/loopback.h"

namespace qvinterop {
namespace {

constexpr size_t kPiece = 256u << 10;
constexpr auto kPace = 10ms;  // one piece per 10 ms: about 25 MiB/s

// How a byte stream of the pattern ended for its reader.
struct Ending {
  uint64_t bytes = 0;
  uint64_t first_bad = UINT64_MAX;  // offset of the first byte off the pattern
  int err = -1;                     // 0: clean EOF, else errno of the failed recv
  bool intact() const { return first_bad == UINT64_MAX; }
  bool clean_eof() const { return err == 0; }
  bool reset() const { return err == ECONNRESET; }
};

std::ostream &operator<<(std::ostream &os, const Ending &e) {
  os << e.bytes << " bytes, then ";
  if (e.err == 0) os << "a clean EOF";
  else if (e.err == EAGAIN || e.err == EWOULDBLOCK) os << "a 30 s read time-out";
  else os << "recv failed: " << std::strerror(e.err);
  if (!e.intact()) os << "; off the pattern from offset " << e.first_bad;
  return os;
}

// Reads fd to its end, checking every byte against the pattern seed; with
// a period, at most one piece per period, as a reader that takes its time.
// progress, when given, follows the bytes read.
Ending read_pattern_to_end(int fd, uint8_t seed, std::chrono::milliseconds period = 0ms,
                           std::atomic<uint64_t> *progress = nullptr) {
  Ending e;
  std::vector<uint8_t> buf(kPiece), want(kPiece);
  auto next = Clock::now();
  for (;;) {
    if (period.count() > 0) {
      std::this_thread::sleep_until(next);
      next = std::max(next + period, Clock::now());
    }
    for (size_t in_piece = 0; in_piece < kPiece;) {
      ssize_t k = recv(fd, buf.data(), kPiece - in_piece, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        e.err = k == 0 ? 0 : errno;
        return e;
      }
      auto n = static_cast<size_t>(k);
      qvtest::fill_pattern(want.data(), n, e.bytes, seed);
      if (e.intact() && std::memcmp(buf.data(), want.data(), n) != 0) {
        size_t i = 0;
        while (buf[i] == want[i]) ++i;
        e.first_bad = e.bytes + i;
      }
      e.bytes += n;
      in_piece += n;
      if (progress) progress->store(e.bytes);
    }
  }
}

// Sends up to total bytes of the pattern seed, one piece per period (0: at
// once), until a send fails or stop is set; the bytes sent.
uint64_t send_pattern(int fd, uint64_t total, uint8_t seed, std::chrono::milliseconds period,
                      const std::atomic<bool> *stop = nullptr) {
  std::vector<uint8_t> piece(kPiece);
  auto next = Clock::now();
  uint64_t sent = 0;
  while (sent < total && !(stop && stop->load())) {
    if (period.count() > 0) {
      std::this_thread::sleep_until(next);
      next = std::max(next + period, Clock::now());
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, total - sent));
    qvtest::fill_pattern(piece.data(), n, sent, seed);
    if (!qvtest::write_all(fd, piece.data(), n)) break;
    sent += n;
  }
  return sent;
}

// Waits until value reaches at least want; false after the timeout.
bool wait_for_count(const std::atomic<uint64_t> &value, uint64_t want, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (value.load() < want) {
    if (!before(deadline)) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- the end of a download read at a modest pace ----

// The user sends a request and its end, then reads the 32 MiB answer at
// about 25 MiB/s; the local service answers and closes at once. All of it
// arrives, then a clean EOF.
class InteropPacedDownload : public MuxModesWith<std::tuple<bool, int>> {};

TEST_P(InteropPacedDownload, WholeAnswerThenCleanEof) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr size_t kAnswer = 32u << 20, kRequest = 1000;
  TlsSetup tls{{}, std::get<0>(param())};
  std::atomic<size_t> request{0};
  Rig rig(tls.server_args(), LocalService::answer_after_request(kAnswer, &request),
          [&](TunnelOptions &o) { tls.apply(o); });
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  ASSERT_TRUE(send_all(user.get(), pattern(0, kRequest, 5)));
  ASSERT_EQ(shutdown(user.get(), SHUT_WR), 0);
  Ending got = read_pattern_to_end(user.get(), 1, kPace);
  EXPECT_EQ(got.bytes, kAnswer) << got << "; client error: " << rig.tunnel->error();
  EXPECT_TRUE(got.intact()) << got;
  EXPECT_TRUE(got.clean_eof()) << got;
  EXPECT_EQ(request.load(), kRequest);
}

INSTANTIATE_TEST_SUITE_P(Tries, InteropPacedDownload,
                         ::testing::Combine(::testing::Combine(::testing::Bool(), ::testing::Range(1, 4)),
                                            ::testing::Bool()),
                         [](const auto &info) {
                           return mux_case_name(info, [](const std::tuple<bool, int> &t) {
                             return std::string(std::get<0>(t) ? "Tls" : "Plain") + "_" +
                                    std::to_string(std::get<1>(t));
                           });
                         });

// The close cases without a table of their own, in both modes.
class InteropClose : public MuxModes {};
QV_MUX_MODES(InteropClose);

// ---- an answer sent before the request has ended ----

constexpr size_t kEarlyAnswer = 5053;  // an error page, say

// Reads a little of the upload, answers and closes with the rest of the
// upload unread, so the kernel resets the connection.
void answer_early(int fd) {
  char buf[16384];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t k = recv(fd, buf, sizeof buf - got, 0);
    if (k <= 0) return;
    got += static_cast<size_t>(k);
  }
  std::string page = pattern(0, kEarlyAnswer, 41);
  qvtest::write_all(fd, page.data(), page.size());
}

struct EarlyAnswer {
  std::string answer;
  int err = -1;  // how the answer ended: 0 EOF, else errno
};

// A user that uploads 8 MiB on a thread (ignoring its failure) and reads
// what comes back until its end.
EarlyAnswer upload_and_read_answer(int port) {
  EarlyAnswer out;
  UniqueFd user = connect_local(port);
  if (!user.valid()) return out;
  std::thread uploader([&] { send_pattern(user.get(), 8u << 20, 42, 0ms); });
  char buf[65536];
  for (;;) {
    ssize_t k = recv(user.get(), buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      out.err = k == 0 ? 0 : errno;
      break;
    }
    out.answer.append(buf, static_cast<size_t>(k));
  }
  shutdown(user.get(), SHUT_RDWR);  // ends a send still waiting
  uploader.join();
  return out;
}

TEST_P(InteropClose, EarlyAnswerReachesTheUploadingUser) {
  QV_NEED_LOOPBACK_SERVER();
  Rig rig({}, answer_early);
  ASSERT_NE(rig.port, 0);
  const std::string page = pattern(0, kEarlyAnswer, 41);
  // Straight to the local service first: the reference.
  EarlyAnswer direct = upload_and_read_answer(rig.service.port());
  ASSERT_EQ(direct.answer.size(), kEarlyAnswer) << "direct path, ended with errno " << direct.err;
  ASSERT_TRUE(direct.answer == page);
  // Whether the answer or the reset reaches the client first varies from
  // one try to the next; the answer must come every time.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EarlyAnswer tunneled = upload_and_read_answer(rig.port);
    EXPECT_EQ(tunneled.answer.size(), kEarlyAnswer)
        << "try " << attempt << " through the tunnel, ended with "
        << (tunneled.err ? std::strerror(tunneled.err) : "a clean EOF")
        << "; directly: " << (direct.err ? std::strerror(direct.err) : "a clean EOF");
    EXPECT_TRUE(tunneled.answer == page) << "try " << attempt << ": the answer came changed";
    // The end itself may be a reset or an EOF, as on the direct path.
    EXPECT_TRUE(tunneled.err == 0 || tunneled.err == ECONNRESET)
        << "try " << attempt << ": " << std::strerror(tunneled.err);
  }
}

// ---- aborts arrive as aborts ----

// A local service that reads the pattern to its end and reports how it ended.
struct RecordingSink {
  std::atomic<uint64_t> progress{0};
  std::promise<Ending> ended;
  LocalService::Handler handler(uint8_t seed) {
    return [this, seed](int fd) {
      qvloop::set_timeouts(fd, 60);
      ended.set_value(read_pattern_to_end(fd, seed, 0ms, &progress));
    };
  }
};

// The server drops every connection while a user uploads, with its RST or
// by closing them (a FIN without the stream's end, or a reset where unread
// input makes the kernel send one): either way the upload is cut, and the
// local service gets an intact prefix and then a reset, not a clean end
// that would pass for the whole upload.
class InteropServerDrop : public MuxModesWith<std::string> {};

TEST_P(InteropServerDrop, MidUploadResetsTheLocalService) {
  QV_NEED_LOOPBACK_SERVER();
  const std::string command = param();
  RecordingSink sink;
  Rig rig({}, sink.handler(51));
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  std::atomic<bool> stop{false};
  std::thread uploader([&] { send_pattern(user.get(), 4ull << 30, 51, 0ms, &stop); });
  bool moving = wait_for_count(sink.progress, 8u << 20, 30s);
  EXPECT_TRUE(moving) << "upload stalled at " << sink.progress.load() << " bytes";
  if (moving) {
    EXPECT_EQ(rig.server.command(command), "ok");
  }
  auto ended = sink.ended.get_future();
  bool over = ended.wait_for(30s) == std::future_status::ready;
  stop = true;
  shutdown(user.get(), SHUT_RDWR);
  uploader.join();
  ASSERT_TRUE(over) << "the local connection did not end within 30 s of \"" << command << "\"";
  Ending got = ended.get();
  EXPECT_GE(got.bytes, 8u << 20) << got;
  EXPECT_TRUE(got.intact()) << got;
  EXPECT_TRUE(got.reset()) << "the local service saw " << got;
}

INSTANTIATE_TEST_SUITE_P(Drops, InteropServerDrop,
                         ::testing::Combine(::testing::Values(std::string("drop rst"), std::string("drop fin")),
                                            ::testing::Bool()),
                         [](const auto &info) {
                           return mux_case_name(info, [](const std::string &c) {
                             return c == "drop rst" ? "Rst" : "Fin";
                           });
                         });

// The local service sends 4 MiB, waits until the user has read them all
// (so nothing is left in flight), then resets its connection: the user
// gets the 4 MiB intact and then a reset, not a clean EOF.
TEST_P(InteropClose, LocalResetMidDownloadResetsTheUser) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr uint64_t kSent = 4u << 20;
  std::atomic<uint64_t> sent{0}, read{0};
  Rig rig({}, [&](int fd) {
    sent = send_pattern(fd, kSent, 52, 0ms);
    wait_for_count(read, kSent, 30s);
    linger lg{1, 0};  // close answers with RST
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  });
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  Ending got = read_pattern_to_end(user.get(), 52, 0ms, &read);
  EXPECT_EQ(sent.load(), kSent) << "the local service could not send everything";
  EXPECT_EQ(got.bytes, kSent) << got;
  EXPECT_TRUE(got.intact()) << got;
  EXPECT_TRUE(got.reset()) << "the user saw " << got;
}

// ---- a GoAway ends nothing that runs ----

// One local service for both directions: 'U' starts an upload that it
// reads to its end and reports, 'D' a download of size bytes after the
// request's end, 'E' an echo.
struct TwoWayService {
  RecordingSink upload;
  LocalService::Handler handler(size_t size) {
    return [this, size](int fd) {
      char kind = 0;
      if (recv(fd, &kind, 1, MSG_WAITALL) != 1) return;
      if (kind == 'U') {
        upload.handler(61)(fd);
        shutdown(fd, SHUT_WR);
      } else if (kind == 'D') {
        char b[256];
        while (recv(fd, b, sizeof b, 0) > 0) {
        }
        send_pattern(fd, size, 62, 0ms);
      } else if (kind == 'E') {
        LocalService::echo()(fd);
      }
    };
  }
};

TEST_P(InteropClose, GoAwayLetsRunningTransfersFinish) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr size_t kSize = 32u << 20;
  TwoWayService two;
  Rig rig({}, two.handler(kSize));
  ASSERT_NE(rig.port, 0);
  UniqueFd up = connect_local(rig.port), down = connect_local(rig.port);
  ASSERT_TRUE(up.valid() && down.valid());

  // Both at about 25 MiB/s, so that they are under way at the GoAway.
  std::promise<Ending> up_end;
  std::thread uploader([&] {
    uint64_t n = send_all(up.get(), "U") ? send_pattern(up.get(), kSize, 61, kPace) : 0;
    if (n == kSize) shutdown(up.get(), SHUT_WR);
    Ending e = read_pattern_to_end(up.get(), 0);  // nothing comes back but the end
    up_end.set_value(e);
  });
  std::atomic<uint64_t> down_progress{0};
  std::promise<Ending> down_end;
  std::thread downloader([&] {
    if (send_all(down.get(), "D")) shutdown(down.get(), SHUT_WR);
    down_end.set_value(read_pattern_to_end(down.get(), 62, kPace, &down_progress));
  });

  bool moving = wait_for_count(two.upload.progress, 4u << 20, 30s) && wait_for_count(down_progress, 4u << 20, 30s);
  EXPECT_TRUE(moving) << "upload at " << two.upload.progress.load() << ", download at " << down_progress.load();
  if (moving) {
    EXPECT_EQ(rig.server.command("goaway"), "ok");
  }
  uploader.join();
  downloader.join();
  Ending down_got = down_end.get_future().get(), up_back = up_end.get_future().get();

  EXPECT_EQ(down_got.bytes, kSize) << "download: " << down_got;
  EXPECT_TRUE(down_got.intact()) << "download: " << down_got;
  EXPECT_TRUE(down_got.clean_eof()) << "download: " << down_got;
  auto up_f = two.upload.ended.get_future();
  ASSERT_EQ(up_f.wait_for(30s), std::future_status::ready) << "the upload never ended at the local service";
  Ending up_got = up_f.get();
  EXPECT_EQ(up_got.bytes, kSize) << "upload: " << up_got;
  EXPECT_TRUE(up_got.intact()) << "upload: " << up_got;
  EXPECT_TRUE(up_got.clean_eof()) << "upload: " << up_got;
  EXPECT_TRUE(up_back.clean_eof() && up_back.bytes == 0) << "the uploading user's end: " << up_back;

  // The GoAway still moves the tunnel to a new control connection.
  ASSERT_TRUE(rig.tunnel->wait_registered(2, 40s));
  UniqueFd again = connect_local(rig.server.proxy_port());
  ASSERT_TRUE(again.valid());
  std::string hello = "Ehello", back(5, '\0');
  EXPECT_TRUE(send_all(again.get(), hello) && read_all(again.get(), back.data(), back.size()) && back == "hello");
}

// ---- a finished connection ends without the server's last window ----

// hashicorp yamux gives window back only once half of it has been read, so
// after an answer the server keeps up to half the window for ever. Each
// echo round trip's connection must still end as soon as the server has
// read it, not after the longest wait for a slow server's window: five
// round trips in a row leave nothing open within a few seconds.
class InteropFinished : public MuxModesWith<size_t> {};

TEST_P(InteropFinished, EachRoundTripEndsSoonAfterItsUser) {
  QV_NEED_LOOPBACK_SERVER();
  Rig rig({}, echo_handler);
  ASSERT_NE(rig.port, 0);
  constexpr int kRounds = 5;
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(round_trip(rig.port, param(), static_cast<uint8_t>(i)));
  qv_frp_stats st{};
  auto ended = [&] {
    EXPECT_EQ(qv_frp_get_stats(rig.tunnel->get(), &st, sizeof st), 0);
    return st.conns_served == kRounds && st.conns_open == 0;
  };
  auto deadline = Clock::now() + 3s;
  while (!ended() && before(deadline)) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ended()) << st.conns_served << " of " << kRounds << " ended, " << st.conns_open << " still open";
  EXPECT_EQ(st.conns_failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, InteropFinished,
                         ::testing::Combine(::testing::Values(size_t{4} << 10, size_t{256} << 10, size_t{1} << 20),
                                            ::testing::Bool()),
                         [](const auto &info) {
                           return mux_case_name(info, [](size_t n) { return std::to_string(n >> 10) + "KiB"; });
                         });

// ---- a held control frame holds up no work connection ----
// (Only for work connections of their own: with tcp_mux the work streams
// travel on the held connection itself.)

// Every frame the server writes on the control connection comes as its
// first byte and, 1.5 s later, the rest (as after a lost segment), while
// Pongs keep coming each second. An echo round trip on a bridged work
// connection, started while such a frame is held, is back before the
// server lets the frame's rest go.
TEST(InteropControlHold, HeldControlFrameHoldsUpNoWorkConnection) {
  QV_NEED_LOOPBACK_SERVER();
  Rig rig({}, LocalService::echo(), [](TunnelOptions &o) { o.heartbeat_interval = 1; });
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  auto echo = [&](uint64_t offset) {
    constexpr size_t kN = 16u << 10;
    std::string data = pattern(offset, kN, 71), back(kN, '\0');
    return send_all(user.get(), data) && read_all(user.get(), back.data(), kN) && back == data;
  };
  ASSERT_TRUE(echo(0));  // the work connection is bridging before any hold
  ASSERT_EQ(rig.server.command("control-delay 1500ms"), "ok");

  auto released = [&](const Event &held) {
    for (auto &e : rig.server.events("frame_released"))
      if (e.num("conn") == held.num("conn") && e.num("n") == held.num("n")) return true;
    return false;
  };
  int samples = 0;
  for (int k = 1; k <= 8 && samples < 3; ++k) {
    Event held;
    if (!rig.server.wait_event("frame_held", k, 20s, &held)) break;
    if (released(held)) continue;  // seen too late: the next hold follows at once
    ++samples;
    ASSERT_TRUE(echo(static_cast<uint64_t>(k) << 20)) << "echo failed during hold " << k;
    EXPECT_FALSE(released(held)) << "the echo came back only after the held control frame's rest: "
                                 << held.line;
  }
  EXPECT_EQ(samples, 3) << "round trips started while a control frame was held";
  ASSERT_EQ(rig.server.command("control-delay off"), "ok");
  // Once the frames flow again the tunnel is as it was.
  auto held_count = static_cast<int>(rig.server.events("frame_held").size());
  EXPECT_TRUE(rig.server.wait_event("frame_released", held_count, 30s));
  EXPECT_TRUE(echo(100u << 20));
  EXPECT_TRUE(round_trip(rig.port, 100000, 72));
  EXPECT_EQ(rig.tunnel->connect_count(), 1) << rig.tunnel->error();
}

}  // namespace
}  // namespace qvinterop
