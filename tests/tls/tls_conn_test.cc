// A TLS connection of the back end built, driven by readiness as the
// engine drives it, against an OpenSSL test server: records cut by a full
// socket, decrypted bytes held between reads, session tickets, the two
// ways a server ends a connection, and the random bytes of a forked child.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/connect.h"
#include "client/test_peers.h"
#include "support/loopback_socket.h"
#include "tls/tls.h"
#include "util/io_result.h"

namespace {

using namespace qvtest;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A TLS connection to the test server whose script runs after the
// handshake, made by the connect phase (non-blocking from here on).
class TlsLink : public ::testing::Test {
 protected:
  void start(TlsServer::Script script) {
    server_ = std::make_unique<TlsServer>(pki_.server("server.test"), std::move(script));
    client_ = std::make_unique<ClientHandle>(server_->port(), pki_.ca_file, "server.test");
    StderrCapture quiet;
    ASSERT_EQ(connect_server(c()), 0) << (*client_)->last_error.c_str();
    fd_ = c()->sock;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    quit = true;
    client_.reset();
    server_.reset();
  }
  qv_frp_client *c() { return client_->c; }
  TlsConn *tls() { return c()->tls; }
  bool wait(short events, int ms = 5000) {
    pollfd p{fd_, events, 0};
    return poll(&p, 1, ms) == 1;
  }
  // Reads until n bytes, the end, or a failure: the bytes and the last result.
  std::pair<std::string, ssize_t> read_all(size_t n) {
    std::string got;
    char buf[4096];
    ssize_t r = 0;
    while (got.size() < n) {
      r = tls_read(tls(), buf, sizeof buf);
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r != kWouldBlock || (!tls_has_input(tls()) && !wait(POLLIN))) break;
    }
    return {got, r};
  }

  std::atomic<bool> quit{false};
  TestPki pki_;
  std::unique_ptr<TlsServer> server_;
  std::unique_ptr<ClientHandle> client_;
  int fd_ = -1;
};

TEST_F(TlsLink, DecryptedBytesLeftInARecordCountAsInput) {
  start([this](SSL *ssl, int) {
    SSL_write(ssl, "0123456789", 10);  // one record, read in two parts
    while (!quit) sleep_ms(20);
  });
  char buf[10];
  ssize_t r;
  while ((r = tls_read(tls(), buf, 4)) == kWouldBlock) ASSERT_TRUE(wait(POLLIN));
  ASSERT_EQ(4, r);
  EXPECT_TRUE(tls_has_input(tls())) << "six bytes wait while the socket is empty";
  ASSERT_EQ(6, tls_read(tls(), buf + 4, 6));
  EXPECT_EQ("0123456789", std::string(buf, 10));
  EXPECT_FALSE(tls_has_input(tls()));
  EXPECT_EQ(kWouldBlock, tls_read(tls(), buf, 1));
}

TEST_F(TlsLink, PartOfARecordIsNotInputUntilTheRestComes) {
  // The server's records go through a socketpair; only the first 9 bytes of
  // one reach the client at first, the rest after a moment. Were the part
  // counted as input, the engine's waits would never block meanwhile.
  std::atomic<bool> part{false}, rest{false};
  start([&](SSL *ssl, int fd) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    SSL_set_wfd(ssl, pair[0]);
    SSL_write(ssl, "a whole record", 14);
    uint8_t rec[256];
    const ssize_t n = read(pair[1], rec, sizeof rec);
    if (n > 9 && write(fd, rec, 9) == 9) {
      part = true;
      while (!rest) sleep_ms(10);
      (void)!write(fd, rec + 9, static_cast<size_t>(n - 9));
    }
    while (!quit) sleep_ms(20);
    close(pair[0]);
    close(pair[1]);
  });
  while (!part) sleep_ms(5);
  sleep_ms(50);  // the part (behind any session tickets) has arrived
  ASSERT_TRUE(wait(POLLIN));
  char buf[14];
  EXPECT_EQ(kWouldBlock, tls_read(tls(), buf, sizeof buf));
  EXPECT_FALSE(tls_has_input(tls()));
  rest = true;
  EXPECT_EQ("a whole record", read_all(14).first);
}

TEST_F(TlsLink, SessionTicketsAreReadPast) {
  // A TLS 1.3 server sends session tickets after the handshake.
  start([this](SSL *ssl, int) {
    SSL_write(ssl, "after tickets", 13);
    while (!quit) sleep_ms(20);
  });
  EXPECT_EQ("after tickets", read_all(13).first);
}

struct EndCase {
  const char *name;
  bool notify;  // a close-notify, or the stream just ends
};

class TlsEnd : public TlsLink, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TlsEnd, ServerEndingTheConnectionIsSeenAfterItsBytes) {
  const bool notify = GetParam().notify;
  start([notify](SSL *ssl, int fd) {
    SSL_write(ssl, "last words", 10);
    sleep_ms(100);
    if (notify) SSL_shutdown(ssl);
    shutdown(fd, SHUT_WR);
  });
  auto [got, last] = read_all(1000);
  EXPECT_EQ("last words", got);
  EXPECT_EQ(0, last) << "the end is reported as the end, not as a failure";
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsEnd,
                         ::testing::Values(EndCase{"CloseNotify", true}, EndCase{"EndOfStream", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Pattern byte i of a transfer, so that a lost, doubled or moved piece shows.
uint8_t pattern_at(size_t i) { return static_cast<uint8_t>((i * 131 + (i >> 12)) & 0xff); }

// 8 MiB written while the server does not read at first (a send buffer of a
// few KiB, so records are cut and the socket is full again and again), then
// 8 MiB read back, every byte checked.
TEST_F(TlsLink, RecordsCrossAFullSocketIntact) {
  constexpr size_t kTotal = 8u << 20;
  std::atomic<bool> server_intact{false};
  start([&](SSL *ssl, int) {
    sleep_ms(300);
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    bool intact = true;
    while (got < kTotal) {
      int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (r <= 0) return;
      for (int i = 0; i < r; ++i) intact = intact && buf[i] == pattern_at(got + i);
      got += static_cast<size_t>(r);
    }
    server_intact = intact;
    for (size_t off = 0; off < kTotal; off += buf.size()) {
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = pattern_at(off + i);
      if (SSL_write(ssl, buf.data(), static_cast<int>(buf.size())) <= 0) return;
    }
    while (!quit) sleep_ms(20);
  });
  int small = 4096;
  ASSERT_EQ(0, setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));

  std::vector<uint8_t> out(kTotal);
  for (size_t i = 0; i < kTotal; ++i) out[i] = pattern_at(i);
  size_t sent = 0, retry = 0;
  int full = 0;
  // The engine's write queue: bytes that would block are offered again,
  // from a moved place, with the same length.
  std::vector<uint8_t> queue;
  while (sent < kTotal) {
    const size_t n = retry ? retry : std::min<size_t>(kTotal - sent, 200000);
    queue.assign(out.begin() + static_cast<ptrdiff_t>(sent), out.begin() + static_cast<ptrdiff_t>(sent + n));
    const ssize_t r = tls_write(tls(), queue.data(), n);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      retry = 0;
      if (tls_flush(tls()) == 0) {
        ++full;
        ASSERT_TRUE(wait(POLLOUT));
      }
      continue;
    }
    ASSERT_EQ(r, kWouldBlock);
    retry = n;
    ++full;
    ASSERT_GE(tls_flush(tls()), 0);
    ASSERT_TRUE(wait(POLLOUT));
  }
  while (tls_output_size(tls()) > 0) {
    const int f = tls_flush(tls());
    ASSERT_GE(f, 0);
    if (f == 0) {
      ASSERT_TRUE(wait(POLLOUT));
    }
  }
  EXPECT_GT(full, 0);  // the socket was full, and records were cut there

  std::vector<uint8_t> in(kTotal);
  size_t got = 0;
  while (got < kTotal) {
    const ssize_t r = tls_read(tls(), in.data() + got, kTotal - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    ASSERT_EQ(r, kWouldBlock);
    if (!tls_has_input(tls())) {
      ASSERT_TRUE(wait(POLLIN));
    }
  }
  EXPECT_TRUE(in == out) << "the bytes read back differ";
  EXPECT_TRUE(server_intact.load()) << "the server received other bytes";
}

// A TLS server for `count` connections in turn with one context, so that
// a later connection may resume an earlier one's session: each gets one
// byte after its handshake and is held until the client closes it.
class ResumingServer {
 public:
  ResumingServer(const KeyCert &kc, int max_version, int count) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, kc.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, kc.key.get());
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return;
        const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1 && SSL_write(ssl, "x", 1) == 1) {
          char b;
          (void)SSL_read(ssl, &b, 1);  // until the client closes
        }
        SSL_free(ssl);
        close(fd);
      }
    });
  }
  ~ResumingServer() {
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return listener_.port(); }

 private:
  Listener listener_;
  SSL_CTX *ctx_ = nullptr;
  std::thread thread_;
};

// A client connection to 127.0.0.1:port under name, offered session s,
// driven through its handshake and on until the server's byte has been
// read (and with it any session ticket): 0 or the handshake's failure code.
struct Dialled {
  int fd = -1;
  TlsConn *t = nullptr;
  int rc = kTlsErrTimeout;
  Dialled(int port, const char *name, TlsTrust *trust, const TlsSession *s) {
    fd = qvloop::dial(port);
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char err[kTlsErrorCap] = "";
    t = tls_conn_new(fd, name, trust, nullptr, err);
    if (!t) return;
    tls_conn_resume(t, s);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      rc = tls_handshake_step(t);
      if (rc != kTlsWantRead && rc != kTlsWantWrite) break;
      pollfd p{fd, static_cast<short>(rc == kTlsWantRead ? POLLIN : POLLOUT), 0};
      poll(&p, 1, 200);
    }
    char b;
    ssize_t r = kWouldBlock;
    while (rc == 0 && r == kWouldBlock && std::chrono::steady_clock::now() < until) {
      r = tls_read(t, &b, 1);
      pollfd p{fd, POLLIN, 0};
      if (r == kWouldBlock && !tls_has_input(t)) poll(&p, 1, 200);
    }
  }
  ~Dialled() {
    tls_conn_free(t, false);
    if (fd >= 0) close(fd);
  }
};

struct ResumeCase {
  const char *name;
  int max_version;
  const char *second_name;  // the name the second connection checks
  bool resumes;             // else its full handshake refuses the name
};

const ResumeCase kResumeCases[] = {
    {"SameNameTls12", TLS1_2_VERSION, "server.test", true},
    {"SameNameTls13", TLS1_3_VERSION, "server.test", true},
    {"OtherNameTls12", TLS1_2_VERSION, "other.test", false},
    {"OtherNameTls13", TLS1_3_VERSION, "other.test", false},
};

class TlsResume : public ::testing::TestWithParam<ResumeCase> {};

// A session verified for one name is resumed by a connection to the same
// name; under another name it is not offered, since a resumed handshake
// would not check the certificate against that name. (mbed TLS 2 settles
// on TLS 1.2 with either server.)
TEST_P(TlsResume, SessionIsResumedOnlyUnderTheNameItWasVerifiedFor) {
  const ResumeCase &k = GetParam();
  TestPki pki;
  ResumingServer server(pki.server("server.test"), k.max_version, 2);
  const char *paths[] = {pki.ca_file.c_str()};
  TlsTrust *trust = tls_trust_load(paths, nullptr);
  ASSERT_NE(nullptr, trust);
  TlsSession *session = nullptr;
  {
    Dialled first(server.port(), "server.test", trust, nullptr);
    ASSERT_EQ(0, first.rc);
    EXPECT_FALSE(tls_resumed(first.t));
    session = tls_session_get(first.t);
  }
  ASSERT_NE(nullptr, session);
  {
    Dialled second(server.port(), k.second_name, trust, session);
    if (k.resumes) {
      ASSERT_EQ(0, second.rc);
      EXPECT_TRUE(tls_resumed(second.t));
    } else {
      EXPECT_EQ(kTlsErrVerify, second.rc);
    }
  }
  tls_session_free(session);
  tls_trust_free(trust);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsResume, ::testing::ValuesIn(kResumeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The random field of the ClientHello that a new connection writes (its
// bytes after the first four, which TLS 1.2 clients may fill with the
// time), or "" when none came.
std::string hello_random() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "";
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  char err[kTlsErrorCap] = "";
  std::string random;
  if (TlsConn *t = tls_conn_new(pair[0], "server.test", nullptr, nullptr, err)) {
    (void)tls_handshake_step(t);  // the ClientHello goes out; no answer comes
    // The record header (5 bytes), the message header (4), the version (2).
    uint8_t hello[64];
    size_t got = 0;
    while (got < 43) {
      pollfd p{pair[1], POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      const ssize_t r = recv(pair[1], hello + got, sizeof hello - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got >= 43 && hello[0] == 0x16 && hello[5] == 0x01) random.assign(reinterpret_cast<char *>(hello) + 15, 28);
    tls_conn_free(t, false);
  }
  close(pair[0]);
  close(pair[1]);
  return random;
}

// A child made by fork after its parent's first connection must not repeat
// the parent's random bytes: its handshakes would share their randoms (and
// with them what the key exchange draws) with the parent's.
TEST(TlsRandom, ForkedChildDrawsOtherBytesThanItsParent) {
  ASSERT_EQ(28u, hello_random().size());  // the generator is seeded now
  int back[2];
  ASSERT_EQ(0, pipe(back));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string r = hello_random();
    const bool sent = write(back[1], r.data(), r.size()) == static_cast<ssize_t>(r.size());
    _exit(sent && r.size() == 28 ? 0 : 1);
  }
  close(back[1]);
  const std::string mine = hello_random();
  char buf[28];
  size_t got = 0;
  for (ssize_t r; got < sizeof buf && (r = read(back[0], buf + got, sizeof buf - got)) > 0;)
    got += static_cast<size_t>(r);
  close(back[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child made no ClientHello";
  ASSERT_EQ(sizeof buf, got);
  ASSERT_EQ(28u, mine.size());
  EXPECT_NE(mine, std::string(buf, got)) << "parent and child drew the same random bytes";
}

}  // namespace
