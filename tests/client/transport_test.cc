// The byte transport: exact-length reads over plain sockets and TLS, the
// limit on want-read results in a row, peers that close early, and the TLS
// socket callbacks (no send may raise SIGPIPE).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/connect.h"
#include "test_peers.h"
#include "wire/mbedtls_compat.h"

namespace {

using namespace qvtest;

void set_rcvtimeo_ms(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw std::runtime_error("socketpair");
    a = sv[0];
    b = sv[1];
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void close_b() {
    close(b);
    b = -1;
  }
};

// ---- Plain sockets ----

TEST(RawIoRecvPlain, ReadsExactlyNAcrossPieces) {
  SocketPair sp;
  std::thread writer([&] {
    for (const char *piece : {"abc", "defg", "hij"}) {
      ASSERT_GT(send(sp.b, piece, strlen(piece), MSG_NOSIGNAL), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  char buf[8] = {};
  ASSERT_EQ(raw_io_recv(sp.a, nullptr, buf, 6), 0);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  ASSERT_EQ(raw_io_recv(sp.a, nullptr, buf, 4), 0);  // nothing of it was read ahead
  EXPECT_EQ(std::string(buf, 4), "ghij");
  writer.join();
}

TEST(RawIoRecvPlain, FailsWhenThePeerClosesEarlyOrStaysSilent) {
  {
    SocketPair sp;
    ASSERT_EQ(send(sp.b, "abc", 3, MSG_NOSIGNAL), 3);
    sp.close_b();
    char buf[5];
    EXPECT_EQ(raw_io_recv(sp.a, nullptr, buf, 5), QV_FRP_EIO);
  }
  {
    SocketPair sp;
    set_rcvtimeo_ms(sp.a, 50);
    char buf[1];
    EXPECT_EQ(raw_io_recv(sp.a, nullptr, buf, 1), QV_FRP_EIO);
  }
}

TEST(RawIoSendPlain, PeerGoneFailsWithoutSigpipe) {
  SocketPair sp;
  sp.close_b();
  std::string data(4096, 'x');
  EXPECT_EQ(raw_io_send(sp.a, nullptr, data.data(), data.size()), QV_FRP_EIO);
}

// ---- The TLS callbacks ----

TEST(TlsCallbacks, MapSocketResultsToMbedTlsCodes) {
  unsigned char buf[16];
  {
    SocketPair sp;  // nothing to read within the receive time-out
    set_rcvtimeo_ms(sp.a, 50);
    EXPECT_EQ(qv_mbedtls_recv(&sp.a, buf, sizeof buf), MBEDTLS_ERR_SSL_WANT_READ);
  }
  {
    SocketPair sp;
    ASSERT_EQ(send(sp.b, "hi", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(qv_mbedtls_recv(&sp.a, buf, sizeof buf), 2);
    sp.close_b();
    EXPECT_EQ(qv_mbedtls_recv(&sp.a, buf, sizeof buf), MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY);
    // The peer is gone: the send fails instead of raising SIGPIPE.
    EXPECT_EQ(qv_mbedtls_send(&sp.a, buf, sizeof buf), MBEDTLS_ERR_NET_SEND_FAILED);
  }
  {
    SocketPair sp;  // a full send buffer within the send time-out
    timeval tv{0, 50000};
    setsockopt(sp.a, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<unsigned char> big(1 << 20, 0);
    int r;
    while ((r = qv_mbedtls_send(&sp.a, big.data(), big.size())) > 0) {
    }
    EXPECT_EQ(r, MBEDTLS_ERR_SSL_WANT_WRITE);
  }
  int bad = -1;
  EXPECT_EQ(qv_mbedtls_recv(&bad, buf, sizeof buf), MBEDTLS_ERR_NET_RECV_FAILED);
  EXPECT_EQ(qv_mbedtls_send(&bad, buf, sizeof buf), MBEDTLS_ERR_NET_SEND_FAILED);
}

// ---- Over TLS ----

// Receive callback that counts its calls and can answer want-read instead
// of reading: for the first `leading` calls, and with `alternate` on every
// odd call.
struct ScriptedBio {
  int fd;
  int leading = 0;
  bool alternate = false;
  int calls = 0;
  int injected = 0;

  static int recv(void *ctx, unsigned char *buf, size_t len) {
    auto *s = static_cast<ScriptedBio *>(ctx);
    ++s->calls;
    if (s->calls <= s->leading || (s->alternate && s->calls % 2 == 1)) {
      ++s->injected;
      return MBEDTLS_ERR_SSL_WANT_READ;
    }
    return qv_mbedtls_recv(&s->fd, buf, len);
  }
};

const std::vector<size_t> kRecordSizes = {100, 5000, 16000, 4000};
const size_t kStreamSize = 25100;

// A TLS connection to a test server that runs the given script after the
// handshake; the client side is a connected client record.
class TlsStream : public ::testing::Test {
 protected:
  void start(TlsServer::Script script) {
    server_ = std::make_unique<TlsServer>(pki_.server("server.test"), std::move(script));
    client_ = std::make_unique<ClientHandle>(server_->port(), pki_.ca_file, "server.test");
    StderrCapture quiet;
    ASSERT_EQ(connect_server(client_->c), 0) << (*client_)->last_error.c_str();
  }
  // The server writes the pattern in records of kRecordSizes, then waits.
  void start_with_records() {
    start([this](SSL *ssl, int fd) {
      std::string data = pattern(kStreamSize);
      size_t at = 0;
      for (size_t n : kRecordSizes) {
        SSL_write(ssl, data.data() + at, static_cast<int>(n));
        at += n;
      }
      server_->wait_for_close(fd);
    });
  }
  qv_frp_client *c() { return client_->c; }
  // Puts a fresh scripted callback under the client's TLS context.
  ScriptedBio &script_bio(int leading = 0, bool alternate = false) {
    bio_ = ScriptedBio{c()->sock, leading, alternate};
    mbedtls_ssl_set_bio(&c()->tls->ssl, &bio_, scripted_send, ScriptedBio::recv, nullptr);
    return bio_;
  }
  static int scripted_send(void *ctx, const unsigned char *buf, size_t len) {
    return qv_mbedtls_send(&static_cast<ScriptedBio *>(ctx)->fd, buf, len);
  }

  TestPki pki_;
  ScriptedBio bio_{-1};
  std::unique_ptr<TlsServer> server_;
  std::unique_ptr<ClientHandle> client_;
};

TEST_F(TlsStream, ReadsExactlyNAcrossRecords) {
  start_with_records();
  std::string got;
  for (size_t n : {size_t{1}, size_t{99}, size_t{7000}, size_t{18000}}) {
    std::string part(n, '\0');
    ASSERT_EQ(raw_io_recv(c()->sock, &c()->tls->ssl, part.data(), n), 0);
    got += part;
  }
  EXPECT_EQ(got, pattern(kStreamSize));
}

TEST_F(TlsStream, WantReadsInARow) {
  start_with_records();
  struct Case {
    int leading;
    bool alternate;
    size_t read;
    int expect;
  } cases[] = {
      {4, false, 100, 0},               // four in a row are tolerated
      {0, true, kStreamSize - 100, 0},  // many in all, never five in a row
  };
  for (const Case &tc : cases) {
    ScriptedBio &bio = script_bio(tc.leading, tc.alternate);
    std::string buf(tc.read, '\0');
    EXPECT_EQ(raw_io_recv(c()->sock, &c()->tls->ssl, buf.data(), tc.read), tc.expect);
    EXPECT_GT(bio.injected, tc.alternate ? 4 : 3);
  }
}

TEST_F(TlsStream, FifthWantReadInARowFails) {
  start_with_records();
  ScriptedBio &bio = script_bio(100);
  char buf[1];
  EXPECT_EQ(raw_io_recv(c()->sock, &c()->tls->ssl, buf, 1), QV_FRP_EIO);
  EXPECT_EQ(bio.calls, 5);
}

TEST_F(TlsStream, SilentServerEndsAfterFiveReceiveTimeouts) {
  start(nullptr);  // handshake, then silence
  set_rcvtimeo_ms(c()->sock, 30);
  ScriptedBio &bio = script_bio();  // counts only
  char buf[1];
  EXPECT_EQ(raw_io_recv(c()->sock, &c()->tls->ssl, buf, 1), QV_FRP_EIO);
  EXPECT_EQ(bio.calls, 5);
  EXPECT_EQ(bio.injected, 0);
}

TEST_F(TlsStream, PeerClosingEarlyFails) {
  for (bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "with close-notify" : "without close-notify");
    start([close_notify](SSL *ssl, int) {
      SSL_write(ssl, "abc", 3);
      if (close_notify) SSL_shutdown(ssl);
    });
    char buf[10];
    EXPECT_EQ(raw_io_recv(c()->sock, &c()->tls->ssl, buf, sizeof buf), QV_FRP_EIO);
    client_.reset();
    server_.reset();
  }
}

TEST_F(TlsStream, SendToAServerThatNeverReadsGivesUp) {
  start([this](SSL *, int) { server_->wait_for_quit(); });
  timeval tv{0, 30000};
  setsockopt(c()->sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::vector<unsigned char> big(64 << 20, 1);
  EXPECT_EQ(raw_io_send(c()->sock, &c()->tls->ssl, big.data(), big.size()), QV_FRP_EIO);
}

}  // namespace
