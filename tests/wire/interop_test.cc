// The yamux engine and the encrypted control stream against an independent
// implementation: a Go peer built on hashicorp yamux, Go's AES-CFB and the
// x/crypto PBKDF2, run as a child process on a loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "util/unique_fd.h"
#include "wire/codec.h"
#include "client/control_io.h"
#include "client/control_stream.h"
#include "util/monotonic.h"
#include "wire/frame.h"
#include "wire/mux.h"

extern char **environ;

namespace {

using Bytes = std::vector<uint8_t>;
using qvutil::UniqueFd;

// Bound of every wait for the peer's output, and the socket time-outs that
// bound every single read and write of the session.
constexpr int kPeerWaitMs = 20000;
constexpr int kSocketTimeoutSeconds = 10;
// The peer pings once per this many bytes in its sink and source modes.
constexpr size_t kPeerPingEvery = 256 * 1024;

#ifdef QV_YAMUX_PEER
constexpr const char *kPeerPath = QV_YAMUX_PEER;
#else
constexpr const char *kPeerPath = nullptr;  // Go or its packages missing
#endif

// Byte i of what the peer writes in source mode.
uint8_t pattern_byte(uint64_t i) { return static_cast<uint8_t>(i % 251) ^ static_cast<uint8_t>(i >> 16); }

Bytes pattern(size_t n, uint64_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = pattern_byte(from + i);
  return b;
}

// The Go peer as a child process; killed (if still running) and reaped at
// the end, so no test leaves a process behind.
class GoPeer {
 public:
  GoPeer() = default;
  GoPeer(const GoPeer &) = delete;
  GoPeer &operator=(const GoPeer &) = delete;
  ~GoPeer() { reap(true); }

  // Starts the peer with its arguments; true once it has printed its port.
  bool start(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    std::vector<std::string> all{kPeerPath};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), STDOUT_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    out_ = std::move(read_end);
    std::string line;
    while (line.find('\n') == std::string::npos)
      if (read_some(line) <= 0) return false;
    port_ = static_cast<uint16_t>(std::stoi(line));
    rest_ = line.substr(line.find('\n') + 1);
    return port_ != 0;
  }
  uint16_t port() const { return port_; }

  // Waits for the peer to end on its own (the client has closed) and
  // returns what it printed after its port.
  std::string finish() {
    int rc;
    while ((rc = read_some(rest_)) > 0) {
    }
    reap(rc < 0);
    return rest_;
  }

 private:
  // Appends what the peer prints next: 1, or 0 at its end, -1 when nothing
  // came within the wait.
  int read_some(std::string &to) {
    pollfd p{out_.get(), POLLIN, 0};
    if (poll(&p, 1, kPeerWaitMs) <= 0) return -1;
    char buf[256];
    ssize_t n = read(out_.get(), buf, sizeof buf);
    if (n < 0) return -1;
    to.append(buf, static_cast<size_t>(n));
    return n > 0 ? 1 : 0;
  }
  // Waits for the peer's exit; one that is stuck is killed first.
  void reap(bool kill_first) {
    if (pid_ <= 0) return;
    if (kill_first) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  UniqueFd out_;
  uint16_t port_ = 0;
  std::string rest_;
};

UniqueFd connect_loopback(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{kSocketTimeoutSeconds, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// One stream of the engine as a test drives it: the bytes that arrived,
// the windows, the peer's FIN.
struct TestStream final : MuxHandler {
  MuxConn *m;
  uint32_t id;
  Bytes in;
  int32_t send_window = kYamuxInitialWindow;
  uint32_t unacked = 0;  // bytes taken since the last window update
  bool acked = false, fin = false, reset = false;
  TestStream(MuxConn *conn, uint32_t sid) : m(conn), id(sid) {}
  bool on_header(const yamux_header &h) override {
    if (h.flags & kYamuxFlagAck) acked = true;
    if (h.flags & kYamuxFlagRst) reset = true;
    if (h.type == kYamuxTypeWindowUpdate) {
      send_window += static_cast<int32_t>(h.length);
      if (h.flags & kYamuxFlagFin) fin = true;
    }
    return true;
  }
  bool on_payload(const uint8_t *p, size_t n) override {
    in.insert(in.end(), p, p + n);
    unacked += static_cast<uint32_t>(n);
    // Taken at once: the window goes back once half of it is used.
    if (unacked >= kYamuxInitialWindow / 2 &&
        mux_queue_frame(m, kYamuxTypeWindowUpdate, 0, id, unacked))
      unacked = 0;
    return true;
  }
  bool on_fin() override {
    fin = true;
    return true;
  }
  bool on_goaway(uint32_t) override { return true; }
  bool on_parsed() override { return true; }
  void on_conn_end(bool) override { reset = true; }
};

// A client record whose control connection runs to a Go peer, on the engine.
struct Interop : ::testing::Test {
  GoPeer peer;
  qv_frp_client *c = nullptr;
  MuxConn *m = nullptr;
  std::vector<std::unique_ptr<TestStream>> streams;

  void SetUp() override {
    if (!kPeerPath)
      GTEST_SKIP() << "the Go yamux peer was not built (needs golang-go, "
                      "golang-github-hashicorp-yamux-dev and golang-golang-x-crypto-dev)";
    qv_frp_options o{};
    o.server_addr = "127.0.0.1";
    o.proxy_name = "interop";
    o.local_port = 1;
    ASSERT_EQ(0, qv_frp_open(&c, &o));
  }
  void TearDown() override {
    streams.clear();
    if (c && c->mux == m) m = nullptr;  // the client's own, freed with it
    if (m) mux_free(m);
    qv_frp_close(&c);
  }

  // Starts the peer and connects to it.
  void start(const std::vector<std::string> &args) {
    ASSERT_TRUE(peer.start(args)) << "the peer did not start";
    UniqueFd sock = connect_loopback(peer.port());
    ASSERT_TRUE(sock.valid()) << strerror(errno);
    c->sock = sock.release();
  }
  MuxConn *engine() {
    if (!m) m = mux_new(c->sock, nullptr, false);
    return m;
  }
  // One round: what can be written, what has arrived. false once the
  // connection has ended or nothing happened within the wait.
  bool pump() {
    MuxConn *e = engine();
    if (e->gone) return false;
    pollfd p{e->fd, mux_events(e), 0};
    if (poll(&p, 1, kPeerWaitMs) <= 0) return false;
    if ((p.revents & POLLOUT) && !mux_flush(e, qv_monotonic_ms())) return false;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (mux_read(e, 1 << 20) != 0) return false;
      if (mux_up_waiting(e)) (void)mux_flush(e, qv_monotonic_ms());
    }
    return true;
  }
  TestStream &stream(uint32_t id) {
    for (auto &st : streams)
      if (st->id == id) return *st;
    ADD_FAILURE() << "no stream " << id;
    return *streams.front();
  }
  uint32_t open_stream() {
    MuxConn *e = engine();
    streams.push_back(std::make_unique<TestStream>(e, mux_next_id(e)));
    TestStream &st = *streams.back();
    EXPECT_TRUE(mux_add_stream(e, st.id, &st));
    EXPECT_TRUE(mux_queue_frame(e, kYamuxTypeWindowUpdate, kYamuxFlagSyn, st.id, 0));
    while (!st.acked && !st.reset && pump()) {
    }
    EXPECT_TRUE(st.acked);
    return st.id;
  }
  // Sends within the peer's window, waiting for window as it is used.
  bool send_data(uint32_t id, const uint8_t *p, size_t n) {
    TestStream &st = stream(id);
    while (n > 0) {
      if (st.send_window <= 0 || !mux_has_room(m)) {
        if (!pump()) return false;
        continue;
      }
      const size_t k = std::min({n, static_cast<size_t>(st.send_window), size_t{kYamuxMaxFramePayload}});
      if (!mux_queue_data(m, id, 0, p, k)) {
        if (!pump()) return false;
        continue;
      }
      st.send_window -= static_cast<int32_t>(k);
      p += k;
      n -= k;
    }
    while (mux_up_waiting(m))
      if (!pump()) return false;
    return true;
  }
  bool send_data(uint32_t id, const Bytes &b) { return send_data(id, b.data(), b.size()); }
  bool send_fin(uint32_t id) {
    if (!mux_queue_frame(m, kYamuxTypeWindowUpdate, kYamuxFlagFin, id, 0)) return false;
    while (mux_up_waiting(m))
      if (!pump()) return false;
    return true;
  }
  Bytes recv(uint32_t id, size_t n) {
    TestStream &st = stream(id);
    while (st.in.size() < n && !st.fin && pump()) {
    }
    EXPECT_GE(st.in.size(), n);
    const size_t k = std::min(n, st.in.size());
    Bytes out(st.in.begin(), st.in.begin() + static_cast<long>(k));
    st.in.erase(st.in.begin(), st.in.begin() + static_cast<long>(k));
    return out;
  }
  // The peer has ended the stream with its FIN, after every byte.
  void expect_peer_fin(uint32_t id) {
    TestStream &st = stream(id);
    while (!st.fin && pump()) {
    }
    EXPECT_TRUE(st.fin) << "the peer's FIN was not seen";
    EXPECT_TRUE(st.in.empty()) << st.in.size() << " bytes more than expected";
  }
  // Closes the connection and returns the peer's closing report.
  std::string close_connection() {
    streams.clear();
    if (m) mux_free(m);
    m = nullptr;
    close(c->sock);
    c->sock = -1;
    return peer.finish();
  }
};

// ---- Echo: both directions, the window far exceeded, FIN both ways ----

struct InteropEcho : Interop, ::testing::WithParamInterface<size_t> {};

TEST_P(InteropEcho, PayloadComesBackWholeThenThePeersFin) {
  ASSERT_NO_FATAL_FAILURE(start({"-mode", "echo"}));
  const uint32_t id = open_stream();
  ASSERT_EQ(1u, id);
  const Bytes sent = pattern(GetParam(), 7);
  ASSERT_TRUE(send_data(id, sent));
  ASSERT_TRUE(send_fin(id));
  EXPECT_EQ(sent, recv(id, sent.size()));
  expect_peer_fin(id);
  EXPECT_EQ("pings 0\n", close_connection());
}

// Around one data frame, the window and its half, and far beyond the window.
INSTANTIATE_TEST_SUITE_P(Sizes, InteropEcho,
                         ::testing::Values(1, 65535, 65536, 131073, 262144, 262145,
                                           3 * 1024 * 1024 + 7));

TEST_F(Interop, ManyRoundTripsOnOneStream) {
  ASSERT_NO_FATAL_FAILURE(start({"-mode", "echo"}));
  const uint32_t id = open_stream();
  uint64_t offset = 0;
  for (size_t i = 0; i < 150; ++i) {
    const Bytes msg = pattern(1 + (i * 7919) % 70000, offset);
    offset += msg.size();
    ASSERT_TRUE(send_data(id, msg));
    ASSERT_EQ(msg, recv(id, msg.size())) << "round trip " << i;
  }
  // Much more than a window went each way: every update was granted.
  ASSERT_GT(offset, 4u * kYamuxInitialWindow);
  ASSERT_TRUE(send_fin(id));
  expect_peer_fin(id);
}

TEST_F(Interop, TwoStreamsReadOutOfOrder) {
  ASSERT_NO_FATAL_FAILURE(start({"-mode", "echo"}));
  const uint32_t one = open_stream(), three = open_stream();
  ASSERT_EQ(1u, one);
  ASSERT_EQ(3u, three);
  const Bytes a = pattern(100000, 1), b = pattern(150000, 2);
  ASSERT_TRUE(send_data(one, a));
  ASSERT_TRUE(send_data(three, b));
  ASSERT_TRUE(send_fin(one));
  ASSERT_TRUE(send_fin(three));
  // Stream 1's echo arrives first and is put aside while stream 3 is read.
  EXPECT_EQ(b, recv(three, b.size()));
  EXPECT_EQ(a, recv(one, a.size()));
  expect_peer_fin(three);
  expect_peer_fin(one);
}

// ---- Sink and source: long one-way transfers with the peer's pings ----

TEST_F(Interop, SinkReceivesEveryByteAndPingsAreAnsweredWhileSending) {
  ASSERT_NO_FATAL_FAILURE(start({"-mode", "sink"}));
  const uint32_t id = open_stream();
  const Bytes sent = pattern(8 * 1024 * 1024 + 5, 3);
  // Sends of varied sizes; the peer stops reading at each ping until the
  // client, waiting for window, answers it.
  const size_t pieces[] = {1, 9, 65535, 65536, 300000, 1 << 20};
  size_t off = 0;
  for (size_t i = 0; off < sent.size(); ++i) {
    size_t n = std::min(pieces[i % std::size(pieces)], sent.size() - off);
    ASSERT_TRUE(send_data(id, sent.data() + off, n)) << "at byte " << off;
    off += n;
  }
  ASSERT_TRUE(send_fin(id));
  std::array<uint8_t, SHA256_DIGEST_LENGTH> want{};
  SHA256(sent.data(), sent.size(), want.data());
  const Bytes got = recv(id, want.size());
  EXPECT_EQ(Bytes(want.begin(), want.end()), got);
  expect_peer_fin(id);
  EXPECT_EQ("pings " + std::to_string(sent.size() / kPeerPingEvery) + "\n", close_connection());
}

TEST_F(Interop, SourceArrivesInOrderReadInAnyPieces) {
  const size_t total = 5 * 1024 * 1024 + 333;
  ASSERT_NO_FATAL_FAILURE(start({"-mode", "source", "-bytes", std::to_string(total)}));
  const uint32_t id = open_stream();
  const size_t pieces[] = {1, 4096, 65536, 300000, 9, 262144};
  size_t off = 0;
  for (size_t i = 0; off < total; ++i) {
    size_t n = std::min(pieces[i % std::size(pieces)], total - off);
    ASSERT_EQ(pattern(n, off), recv(id, n)) << "at byte " << off;
    off += n;
  }
  expect_peer_fin(id);
  const size_t pings = (total + kPeerPingEvery - 1) / kPeerPingEvery;
  EXPECT_EQ("pings " + std::to_string(pings) + "\n", close_connection());
}

// ---- The frp control stream: plain login, then AES-128-CFB both ways ----

struct InteropControl : Interop {
  void start_control(const char *client_token, const char *peer_token) {
    ASSERT_NO_FATAL_FAILURE(start({"-mode", "frp-control", "-token", peer_token}));
    snprintf(c->token, sizeof c->token, "%s", client_token);
    ASSERT_EQ(0, control_open(c));
    ASSERT_EQ(1u, c->control->id());
  }
  void write(uint8_t type, const std::string &body) {
    ASSERT_TRUE(c->control->send(type, body));
    ASSERT_TRUE(mux_flush(c->mux, qv_monotonic_ms()));
  }
  int read(uint8_t *type, std::string *body) {
    ControlStream &cs = *c->control;
    const int rc = control_await(c, [&cs] { return cs.has_message(); }, kPeerWaitMs);
    if (rc != 0) return rc;
    cs.next();
    *type = cs.type();
    *body = cs.body();
    return 0;
  }
  void expect_read(uint8_t want_type, const std::string &want_body) {
    uint8_t type = 0;
    std::string body;
    ASSERT_EQ(0, read(&type, &body));
    EXPECT_EQ(want_type, type);
    EXPECT_EQ(want_body, body);
  }
  void login() {
    const std::string body = R"({"version":"0.1","user":"interop"})";
    ASSERT_NO_FATAL_FAILURE(write(kFrpMsgLogin, body));
    ASSERT_NO_FATAL_FAILURE(expect_read(kFrpMsgLoginResp, body));
    ASSERT_EQ(0, frp_cipher_enable(c));
  }
};

TEST_F(InteropControl, EncryptedMessagesBothWaysAcrossManyFrames) {
  ASSERT_NO_FATAL_FAILURE(start_control("interop-token", "interop-token"));
  ASSERT_NO_FATAL_FAILURE(login());
  const std::string proxy = R"({"proxy_name":"web","proxy_type":"tcp","remote_port":6000})";
  ASSERT_NO_FATAL_FAILURE(write(kFrpMsgNewProxy, proxy));
  ASSERT_NO_FATAL_FAILURE(expect_read(kFrpMsgNewProxyResp, proxy));
  // Several messages in a row before any answer is read; the cipher
  // streams run on across all of them in both directions.
  std::vector<std::string> pings;
  for (int i = 0; i < 5; ++i) {
    pings.push_back(R"({"privilege_key":"k)" + std::to_string(i) + R"(","timestamp":)" +
                    std::to_string(1700000000 + i) + "}");
    ASSERT_NO_FATAL_FAILURE(write(kFrpMsgPing, pings.back()));
  }
  for (const std::string &p : pings) ASSERT_NO_FATAL_FAILURE(expect_read(kFrpMsgPong, p));
  // Bodies beyond the cipher's stack scratch, up to the largest accepted;
  // an empty JSON string, and one message of an unknown type.
  for (size_t n : {600, 10000, 10238}) {
    const std::string big = "\"" + std::string(n, 'x') + "\"";
    ASSERT_NO_FATAL_FAILURE(write('z', big));
    ASSERT_NO_FATAL_FAILURE(expect_read('z', big));
  }
  ASSERT_NO_FATAL_FAILURE(write('z', "\"\""));
  ASSERT_NO_FATAL_FAILURE(expect_read('z', "\"\""));
}

TEST_F(InteropControl, PeerWithAnotherTokenCannotDecrypt) {
  ASSERT_NO_FATAL_FAILURE(start_control("client-token", "server-token"));
  ASSERT_NO_FATAL_FAILURE(login());
  ASSERT_NO_FATAL_FAILURE(write(kFrpMsgNewProxy, R"({"proxy_name":"web"})"));
  // The peer finds no valid frame and closes the session instead of answering.
  uint8_t type = 0;
  std::string body;
  const int rc = read(&type, &body);
  EXPECT_TRUE(rc == QV_FRP_EPROTO || rc == QV_FRP_EIO) << rc;
}

}  // namespace
