// The byte transport under the sessions: plain reads and writes that a
// signal does not end, bounded reads (stop flag, deadline, silence,
// non-blocking sockets) and TLS reads that wait without blocking in mbed TLS.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "client/connect.h"
#include "client/test_peers.h"
#include "wire/mbedtls_compat.h"
#include "wire/transport.h"
#include "wire/yamux_peer.h"

namespace {

using namespace wiretest;
void set_timeo(int fd, int opt, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// A SIGUSR1 handler installed the way some hosts do, without SA_RESTART, so
// that a blocked recv or send returns EINTR; restored at the end.
class InterruptingHandler {
 public:
  InterruptingHandler() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { s_hits.fetch_add(1); };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    s_hits = 0;
    sigaction(SIGUSR1, &sa, &before_);
  }
  ~InterruptingHandler() { sigaction(SIGUSR1, &before_, nullptr); }
  static int hits() { return s_hits.load(); }

 private:
  static inline std::atomic<int> s_hits{0};
  struct sigaction before_ {};
};

// Sends SIGUSR1 to thread t after ms milliseconds, on a thread of its own.
std::thread signal_later(pthread_t t, int ms) {
  return std::thread([t, ms] {
    sleep_ms(ms);
    pthread_kill(t, SIGUSR1);
  });
}

TEST(RawIoSignals, InterruptedRecvReadsOn) {
  InterruptingHandler handler;
  Peer peer;  // 5-second receive time-out, as the real sockets have one
  std::thread sig = signal_later(pthread_self(), 100);
  std::thread writer([&] {
    sleep_ms(300);
    peer.send(text("late"));
  });
  char buf[4];
  EXPECT_EQ(0, raw_io_recv(peer.client_fd(), nullptr, buf, sizeof buf));
  sig.join();
  writer.join();
  EXPECT_EQ(1, InterruptingHandler::hits());
  EXPECT_EQ("late", std::string(buf, 4));
}

TEST(RawIoSignals, InterruptedSendWritesOn) {
  InterruptingHandler handler;
  Peer peer;
  const int fd = peer.client_fd();
  set_timeo(fd, SO_SNDTIMEO, 5000);
  // Fill the socket buffer so that the next send blocks before it has sent
  // a byte; a signal then makes it return EINTR.
  std::vector<uint8_t> chunk(4096, 1);
  size_t filled = 0;
  for (;;) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  ASSERT_GT(filled, 0u);
  const Bytes tail = pattern(1000, 3);
  std::thread sig = signal_later(pthread_self(), 100);
  Bytes got;
  std::thread reader([&] {
    sleep_ms(300);
    got = peer.read_exact(filled + tail.size());
  });
  EXPECT_EQ(0, raw_io_send(fd, nullptr, tail.data(), tail.size()));
  sig.join();
  reader.join();
  EXPECT_EQ(1, InterruptingHandler::hits());
  ASSERT_EQ(filled + tail.size(), got.size());
  EXPECT_EQ(tail, Bytes(got.end() - static_cast<long>(tail.size()), got.end()));
}

TEST(RawIoSignals, InterruptedBoundedReadReadsOn) {
  InterruptingHandler handler;
  Peer peer;
  std::thread sig = signal_later(pthread_self(), 100);
  std::thread writer([&] {
    sleep_ms(300);
    peer.send(text("ok"));
  });
  char buf[2];
  EXPECT_EQ(0, raw_io_recv_bounded(peer.client_fd(), nullptr, buf, 2, nullptr, 0));
  sig.join();
  writer.join();
  EXPECT_EQ(1, InterruptingHandler::hits());
}

// ---- Bounded reads on plain sockets ----

TEST(RawIoBounded, StopIsSeenWithinASecondEvenMidRead) {
  Peer peer;
  std::atomic<uint32_t> stop{0};
  peer.send(text("half"));  // 4 of the 12 bytes wanted
  std::thread stopper([&] {
    sleep_ms(300);
    stop = 1;
  });
  const auto t0 = Clock::now();
  uint8_t buf[12];
  EXPECT_EQ(QV_FRP_ESTOPPED, raw_io_recv_bounded(peer.client_fd(), nullptr, buf, 12, &stop, 0));
  stopper.join();
  EXPECT_LT(seconds_since(t0), 1.6);
  // A stop that is already set ends the read before it waits.
  EXPECT_EQ(QV_FRP_ESTOPPED, raw_io_recv_bounded(peer.client_fd(), nullptr, buf, 1, &stop, 0));
}

TEST(RawIoBounded, DeadlineEndsATrickle) {
  Peer peer;
  std::atomic<bool> done{false};
  // One byte every 200 ms: no single wait ever reaches the receive time-out.
  std::thread writer([&] {
    for (int i = 0; i < 40 && !done; ++i) {
      peer.send(text("x"));
      sleep_ms(200);
    }
  });
  const auto t0 = Clock::now();
  uint8_t buf[100];
  EXPECT_EQ(QV_FRP_EIO, raw_io_recv_bounded(peer.client_fd(), nullptr, buf, sizeof buf, nullptr,
                                            qv_monotonic_ms() + 700));
  const double took = seconds_since(t0);
  done = true;
  writer.join();
  EXPECT_GT(took, 0.6);
  EXPECT_LT(took, 1.5);
  // A deadline already past fails even with bytes waiting.
  peer.send(text("y"));
  EXPECT_EQ(QV_FRP_EIO, raw_io_recv_bounded(peer.client_fd(), nullptr, buf, 1, nullptr,
                                            qv_monotonic_ms() - 1));
}

TEST(RawIoBounded, SilenceAsLongAsTheReceiveTimeoutFails) {
  Peer peer;
  set_timeo(peer.client_fd(), SO_RCVTIMEO, 300);
  const auto t0 = Clock::now();
  uint8_t buf[1];
  EXPECT_EQ(QV_FRP_EIO, raw_io_recv_bounded(peer.client_fd(), nullptr, buf, 1, nullptr, 0));
  EXPECT_GT(seconds_since(t0), 0.25);
  EXPECT_LT(seconds_since(t0), 1.5);
}

TEST(RawIoBounded, WorksOnANonBlockingSocket) {
  Peer peer;
  const int fd = peer.client_fd();
  ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
  const Bytes want = pattern(70000, 2);
  std::thread writer([&] {
    sleep_ms(100);
    for (size_t i = 0; i < want.size(); i += 7000) {
      peer.send(Bytes(want.begin() + static_cast<long>(i), want.begin() + static_cast<long>(i + 7000)));
      sleep_ms(5);
    }
  });
  Bytes got(want.size());
  EXPECT_EQ(0, raw_io_recv_bounded(fd, nullptr, got.data(), got.size(), nullptr, qv_monotonic_ms() + 5000));
  writer.join();
  EXPECT_EQ(want, got);
  peer.close_peer();
  EXPECT_EQ(QV_FRP_EIO, raw_io_recv_bounded(fd, nullptr, got.data(), 1, nullptr, 0));
}

// ---- TLS ----

// A TLS connection to the test server whose script runs after the
// handshake, with the client record connected.
class TlsLink : public ::testing::Test {
 protected:
  void start(qvtest::TlsServer::Script script) {
    server_ = std::make_unique<qvtest::TlsServer>(pki_.server("server.test"), std::move(script));
    client_ = std::make_unique<qvtest::ClientHandle>(server_->port(), pki_.ca_file, "server.test");
    qvtest::StderrCapture quiet;
    ASSERT_EQ(connect_server(client_->c), 0) << (*client_)->last_error.c_str();
  }
  void TearDown() override {
    quit = true;
    client_.reset();
    server_.reset();
  }
  qv_frp_client *c() { return client_->c; }

  std::atomic<bool> quit{false};
  qvtest::TestPki pki_;
  std::unique_ptr<qvtest::TlsServer> server_;
  std::unique_ptr<qvtest::ClientHandle> client_;
};

TEST_F(TlsLink, StopIsSeenInsideAPartlyArrivedRecord) {
  // The server's records go through a socketpair; only the first 9 bytes of
  // one record reach the client, so mbed TLS holds a partial record.
  start([this](SSL *ssl, int fd) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    SSL_set_wfd(ssl, pair[0]);
    SSL_write(ssl, "a whole record", 14);
    uint8_t part[9];
    if (read(pair[1], part, sizeof part) == 9) (void)!write(fd, part, sizeof part);
    while (!quit) sleep_ms(20);
    close(pair[0]);
    close(pair[1]);
  });
  std::atomic<uint32_t> stop{0};
  std::thread stopper([&] {
    sleep_ms(300);
    stop = 1;
  });
  const auto t0 = Clock::now();
  uint8_t buf[14];
  EXPECT_EQ(QV_FRP_ESTOPPED, raw_io_recv_bounded(c()->sock, &c()->tls->ssl, buf, sizeof buf, &stop, 0));
  stopper.join();
  EXPECT_LT(seconds_since(t0), 1.6);
}

TEST_F(TlsLink, BoundedReadTakesDecryptedBytesWithoutWaiting) {
  start([this](SSL *ssl, int) {
    SSL_write(ssl, "0123456789", 10);  // one record, read in two parts
    while (!quit) sleep_ms(20);
  });
  char buf[10];
  ASSERT_EQ(0, raw_io_recv_bounded(c()->sock, &c()->tls->ssl, buf, 4, nullptr, qv_monotonic_ms() + 5000));
  EXPECT_EQ(1, qv_wait_readable(c()->sock, &c()->tls->ssl, 0));  // the socket itself is empty
  ASSERT_EQ(0, raw_io_recv_bounded(c()->sock, &c()->tls->ssl, buf + 4, 6, nullptr, qv_monotonic_ms() + 5000));
  EXPECT_EQ("0123456789", std::string(buf, 10));
  EXPECT_EQ(0, qv_wait_readable(c()->sock, &c()->tls->ssl, 50));
}

TEST_F(TlsLink, SessionTicketsOfTls13AreReadPast) {
  // A TLS 1.3 server sends session tickets after the handshake; mbed TLS 3
  // reports each one from its read. 2.x negotiates TLS 1.2 here.
  start([this](SSL *ssl, int) {
    SSL_write(ssl, "after tickets", 13);
    while (!quit) sleep_ms(20);
  });
  char buf[13];
  EXPECT_EQ(0, raw_io_recv(c()->sock, &c()->tls->ssl, buf, sizeof buf));
  EXPECT_EQ("after tickets", std::string(buf, sizeof buf));
}

}  // namespace

namespace {

// Pattern byte i of a transfer, so that a lost, doubled or moved piece shows.
uint8_t pattern_at(size_t i) { return static_cast<uint8_t>((i * 131 + (i >> 12)) & 0xff); }

// The buffered socket under a non-blocking TLS connection, the way work
// connections drive it: 8 MiB written while the server does not read at
// first (a send buffer of a few KiB, so records are cut and the socket is
// full again and again), then 8 MiB read back, every byte checked.
TEST_F(TlsLink, BufferedSocketCarriesRecordsThroughAFullSocket) {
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
  const int fd = c()->sock;
  int small = 4096;
  ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto bio = std::make_unique<qv_tls_bio>();
  qv_tls_bio_reset(bio.get(), fd);
  qv_tls_bio_attach(&c()->tls->ssl, bio.get());
  // The client's own callbacks are back before bio goes (its close-notify).
  struct Restore {
    mbedtls_ssl_context *ssl;
    int32_t *fd;
    ~Restore() { mbedtls_ssl_set_bio(ssl, fd, qv_mbedtls_send, qv_mbedtls_recv, nullptr); }
  } restore{&c()->tls->ssl, &c()->bio_fd};
  auto wait_for = [&](short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 5000) == 1;
  };

  std::vector<uint8_t> out(kTotal);
  for (size_t i = 0; i < kTotal; ++i) out[i] = pattern_at(i);
  size_t sent = 0, retry = 0;
  int full = 0;
  const auto t0 = Clock::now();
  while (sent < kTotal && seconds_since(t0) < 30) {
    size_t n = retry ? retry : std::min<size_t>(kTotal - sent, 200000);
    int r = mbedtls_ssl_write(&c()->tls->ssl, out.data() + sent, n);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      retry = 0;
      if (qv_tls_bio_flush(bio.get()) == 0) {
        ++full;
        ASSERT_TRUE(wait_for(POLLOUT));
      }
      continue;
    }
    ASSERT_EQ(r, MBEDTLS_ERR_SSL_WANT_WRITE);
    retry = n;  // the same record is offered again
    ++full;
    ASSERT_TRUE(wait_for(POLLOUT));
  }
  while (qv_tls_bio_has_output(*bio) && seconds_since(t0) < 30) {
    int f = qv_tls_bio_flush(bio.get());
    ASSERT_GE(f, 0);
    if (f == 0) {
      ASSERT_TRUE(wait_for(POLLOUT));
    }
  }
  EXPECT_EQ(sent, kTotal);
  EXPECT_GT(full, 0);  // the socket was full, and records were cut there

  std::vector<uint8_t> in(kTotal);
  size_t got = 0;
  while (got < kTotal && seconds_since(t0) < 30) {
    int r = qv_tls_read(&c()->tls->ssl, in.data() + got, kTotal - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    ASSERT_EQ(r, MBEDTLS_ERR_SSL_WANT_READ);
    if (!qv_tls_bio_has_input(*bio)) {
      ASSERT_TRUE(wait_for(POLLIN));
    }
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(in == out) << "the bytes read back differ";
  EXPECT_TRUE(server_intact.load()) << "the server received other bytes";
}

}  // namespace
