// Bounds and failures of a session's reads and writes: the stop flag and the
// read deadline against servers that keep a read going, the deadline of one
// control message, and the broken mark after a failed write.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "client/connect.h"
#include "client/test_peers.h"
#include "wire/codec.h"
#include "wire/session.h"
#include "wire/test_client.h"
#include "wire/transport.h"
#include "wire/yamux_peer.h"

namespace {

using namespace wiretest;
// Server behaviours that never let a read finish: each writes one piece
// every period_ms until told to end (or 8 s have passed).
struct Stall {
  const char *name;
  int period_ms;
  Bytes piece;
};
const Stall kStalls[] = {
    {"a ping every 100 ms", 100, ping(7)},
    {"one-byte frames for another stream", 100, data(3, text("z"))},
    {"one byte of the stream every 300 ms", 300, text("b")},  // inside one big frame
    {"silence after half a header", 0, Bytes{0, 0, 0}},
};

class StallingServer {
 public:
  StallingServer(Peer &peer, const Stall &st) : thread_([&peer, &st, this] {
      if (st.period_ms == 0) {
        peer.send(st.piece);
        return;
      }
      const auto end = Clock::now() + std::chrono::seconds(8);
      while (!done_ && Clock::now() < end) {
        peer.send(st.piece);
        sleep_ms(st.period_ms);
        peer.drain();  // pongs
      }
    }) {}
  ~StallingServer() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct SessionBounds : SessionFixture {
  std::atomic<uint32_t> stop{0};
  void SetUp() override {
    SessionFixture::SetUp();
    s.stop = &stop;
    open_stream();  // 1
    open_stream();  // 3
  }
  // A fresh session with streams 1 and 3 on the same peer for the next case;
  // the trickling case reads inside one big data frame of stream 1.
  void start_case(const Stall &st) {
    stop = 0;
    peer.drain();
    yamux_session_init(&s, peer.client_fd(), nullptr, false, &stop);
    open_stream();
    open_stream();
    if (st.piece == text("b")) peer.send(hdr(0, 0, 1, 1000));
  }
  // Throws away what the server of the last case left on the wire.
  void drop_leftovers() {
    sleep_ms(50);
    uint8_t junk[65536];
    while (recv(peer.client_fd(), junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
  }
};

// Each stalling server against each way of ending the read: the deadline
// (800 ms) or a stop request (after 300 ms).
TEST_F(SessionBounds, EveryStalledReadEnds) {
  struct Ender {
    const char *name;
    bool use_stop;
    int rc;
    double at_least, at_most;
  } enders[] = {{"deadline", false, QV_FRP_EIO, 0.7, 2.0}, {"stop", true, QV_FRP_ESTOPPED, 0.2, 1.6}};
  for (const Ender &e : enders) {
    for (const Stall &st : kStalls) {
      SCOPED_TRACE(std::string(e.name) + ", " + st.name);
      start_case(st);
      const auto t0 = Clock::now();
      double took = 0;
      {
        StallingServer server(peer, st);
        std::thread stopper;
        if (e.use_stop)
          stopper = std::thread([&] {
            sleep_ms(300);
            stop = 1;
          });
        else
          yamux_set_deadline(&s, 800);
        uint8_t buf[100];
        EXPECT_EQ(e.rc, yamux_recv_data(&s, 1, buf, sizeof buf));
        took = seconds_since(t0);
        if (stopper.joinable()) stopper.join();
      }
      EXPECT_GT(took, e.at_least);
      EXPECT_LT(took, e.at_most);
      EXPECT_EQ(1, s.broken);  // the read stopped inside a frame or a header
      yamux_clear_deadline(&s);
      EXPECT_EQ(0, s.deadline_ms);
      drop_leftovers();
    }
  }
}

TEST_F(SessionBounds, WindowWaitSeesStopAndDeadline) {
  struct Case {
    const char *name;
    bool use_stop;
    int rc;
  } cases[] = {{"stop", true, QV_FRP_ESTOPPED}, {"deadline", false, QV_FRP_EIO}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start_case(kStalls[0]);
    stream(1)->send_window = 0;
    {
      StallingServer server(peer, kStalls[0]);  // pings keep arriving
      std::thread stopper;
      if (c.use_stop)
        stopper = std::thread([&] {
          sleep_ms(300);
          stop = 1;
        });
      else
        yamux_set_deadline(&s, 500);
      const auto t0 = Clock::now();
      EXPECT_EQ(c.rc, yamux_send_data(&s, 1, "x", 1));
      EXPECT_LT(seconds_since(t0), 1.6);
      if (stopper.joinable()) stopper.join();
    }
    drop_leftovers();
  }
}

TEST_F(SessionBounds, ReadsWithinTheDeadlineAreUntouched) {
  yamux_set_deadline(&s, 5000);
  peer.send(cat({ping(1), data(1, text("in time"))}));
  char buf[7];
  ASSERT_EQ(0, yamux_recv_data(&s, 1, buf, sizeof buf));
  EXPECT_EQ("in time", std::string(buf, 7));
  EXPECT_EQ(0, s.broken);
  // A deadline set to now (or before) has already passed.
  yamux_set_deadline(&s, 0);
  peer.send(data(1, text("x")));
  EXPECT_EQ(QV_FRP_EIO, yamux_recv_data(&s, 1, buf, 1));
}

// ---- One control message ----

struct MessageBounds : ::testing::Test {
  Peer peer;
  TestClient c;
  char buf[kFrpMsgBufSize];
  uint8_t type = 0;
  size_t len = 0;
  void SetUp() override {
    yamux_session_init(&c->session, peer.client_fd(), nullptr, false);
    peer.send(ack(1));
    ASSERT_EQ(0, yamux_open_stream(&c->session, &c->control_stream_id));
    peer.drain();
  }
};

TEST_F(MessageBounds, WholeMessageMustArriveWithinTheHeartbeatTimeout) {
  c->heartbeat_timeout = 1;
  // A message header, then only pings.
  peer.send(data(1, Bytes{'4', 0, 0, 0, 0, 0, 0, 0, 5}));
  const auto t0 = Clock::now();
  {
    StallingServer server(peer, kStalls[0]);
    EXPECT_EQ(QV_FRP_EIO, frp_read_msg(c.c, &type, buf, &len));
  }
  EXPECT_GT(seconds_since(t0), 0.9);
  EXPECT_LT(seconds_since(t0), 2.5);
  EXPECT_EQ(0, c->session.deadline_ms);  // disarmed again
}

TEST_F(MessageBounds, DeadlineIsArmedPerMessageAndAnEarlierOneKept) {
  EXPECT_EQ(90000, frp_read_timeout_ms(c.c));
  c->heartbeat_timeout = 30;
  EXPECT_EQ(30000, frp_read_timeout_ms(c.c));
  peer.send(data(1, Bytes{'4', 0, 0, 0, 0, 0, 0, 0, 2, '{', '}'}));
  ASSERT_EQ(0, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ("{}", std::string(buf, len));
  EXPECT_EQ(0, c->session.deadline_ms);
  // The caller's own, earlier deadline bounds the message and stays armed.
  yamux_set_deadline(&c->session, 300);
  const int64_t outer = c->session.deadline_ms;
  const auto t0 = Clock::now();
  EXPECT_EQ(QV_FRP_EIO, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_LT(seconds_since(t0), 1.5);
  EXPECT_EQ(outer, c->session.deadline_ms);
}

TEST_F(MessageBounds, StopRequestEndsTheRead) {
  peer.send(data(1, Bytes{'4', 0, 0}));  // a third of a message header
  std::thread stopper([&] {
    sleep_ms(300);
    c->stop_requested = 1;
  });
  const auto t0 = Clock::now();
  EXPECT_EQ(QV_FRP_ESTOPPED, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_LT(seconds_since(t0), 1.6);
  stopper.join();
}

// ---- A failed write breaks the session ----

// Bytes waiting unread on the client end.
size_t unread(int fd) {
  uint8_t b[64];
  ssize_t n = recv(fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// After a failed write nothing more is read or written on the session.
void expect_broken(yamux_session &s, Peer &peer) {
  EXPECT_EQ(1, s.broken);
  peer.send(data(1, text("after")));
  sleep_ms(20);
  char buf[5];
  EXPECT_EQ(QV_FRP_EIO, yamux_recv_data(&s, 1, buf, sizeof buf));
  EXPECT_EQ(17u, unread(peer.client_fd()));  // the frame is still there
  EXPECT_EQ(QV_FRP_EIO, yamux_send_fin(&s, 1));
  EXPECT_EQ(QV_FRP_EIO, yamux_send_data(&s, 1, "x", 1));
  yamux_header h{};
  EXPECT_EQ(QV_FRP_EIO, yamux_read_header(&s, &h));
  EXPECT_EQ(17u, unread(peer.client_fd()));
}

using BrokenSession = SessionFixture;

TEST_F(BrokenSession, FrameCutBySendTimeout) {
  open_stream();
  const int fd = peer.client_fd();
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The peer reads nothing: the header goes out, the payload is cut.
  const Bytes payload = pattern(200000, 1);
  yamux_header h{0, 0, 0, 1, static_cast<uint32_t>(payload.size())};
  EXPECT_EQ(QV_FRP_EIO, yamux_send_frame(&s, &h, payload.data(), payload.size()));
  const Bytes sent = peer.drain();
  ASSERT_GE(sent.size(), 12u);
  EXPECT_LT(sent.size(), 12 + payload.size());
  expect_broken(s, peer);
  EXPECT_EQ(Bytes{}, peer.drain());  // nothing followed the cut frame
}

TEST_F(BrokenSession, UnansweredPingAndWindowUpdate) {
  struct Case {
    const char *name;
    std::function<int(yamux_session &)> op;
  } cases[] = {
      {"pong", [](yamux_session &ss) {
         yamux_header h{0, kYamuxTypePing, kYamuxFlagSyn, 0, 5};
         return yamux_handle_control_frame(&ss, &h);
       }},
      {"window update at intake", [](yamux_session &ss) {
         yamux_header h{0, kYamuxTypeData, 0, 1, 200000};
         return yamux_data_intake(&ss, &h);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OpenedSession os;
    ASSERT_EQ(0, shutdown(os.peer.client_fd(), SHUT_WR));  // every write fails now
    EXPECT_EQ(QV_FRP_EIO, c.op(os.s));
    expect_broken(os.s, os.peer);
  }
}

// TLS: a send callback that reports want-write every time, as a server that
// stops reading does; mbed TLS then keeps the record half sent.
struct StuckBio {
  int fd;
  int sends = 0;
  static int send(void *ctx, const unsigned char *, size_t) {
    ++static_cast<StuckBio *>(ctx)->sends;
    return MBEDTLS_ERR_SSL_WANT_WRITE;
  }
  static int recv(void *ctx, unsigned char *buf, size_t len) {
    return qv_mbedtls_recv(&static_cast<StuckBio *>(ctx)->fd, buf, len);
  }
};

TEST(BrokenTlsSession, FiveWantWritesBreakTheSession) {
  qvtest::TestPki pki;
  std::atomic<bool> quit{false};
  qvtest::TlsServer server(pki.server("server.test"), [&](SSL *, int) {
    while (!quit) sleep_ms(20);
  });
  qvtest::ClientHandle client(server.port(), pki.ca_file, "server.test");
  {
    qvtest::StderrCapture quiet;
    ASSERT_EQ(connect_server(client.c), 0) << client->last_error.c_str();
  }
  yamux_session s{};
  yamux_session_init(&s, client->sock, &client->tls->ssl, false);
  StuckBio bio{client->sock};
  mbedtls_ssl_set_bio(&client->tls->ssl, &bio, StuckBio::send, StuckBio::recv, nullptr);
  yamux_header h{0, kYamuxTypeWindowUpdate, kYamuxFlagSyn, 1, 0};
  EXPECT_EQ(QV_FRP_EIO, yamux_send_frame(&s, &h, nullptr, 0));
  EXPECT_EQ(5, bio.sends);
  EXPECT_EQ(1, s.broken);
  // Another frame would make mbed TLS flush the old record and report the
  // new bytes as written: nothing may reach it.
  EXPECT_EQ(QV_FRP_EIO, yamux_send_frame(&s, &h, nullptr, 0));
  EXPECT_EQ(QV_FRP_EIO, yamux_read_header(&s, &h));
  EXPECT_EQ(5, bio.sends);
  mbedtls_ssl_set_bio(&client->tls->ssl, &client->bio_fd, qv_mbedtls_send, qv_mbedtls_recv, nullptr);
  yamux_session_reset(&s);
  quit = true;
}

}  // namespace
