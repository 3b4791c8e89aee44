// The control stream on the engine against a scripted server: its opening
// (the SYN, the acknowledgement and what may come instead), the frp
// message frames in clear and encrypted (the exact bytes, the 10240-byte
// limit, the IV in front of each direction, checked against OpenSSL's
// AES-128-CFB), and the time limit and stop of a step's wait.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/control_io.h"
#include "client/control_stream.h"
#include "control_peer.h"
#include "support/test_support.h"
#include "wire/codec.h"
#include "wire/mux.h"

namespace {

using namespace wiretest;

// One direction of OpenSSL's AES-128-CFB under the token "secret".
struct Cfb : ctltest::RefCfb {
  Cfb(const uint8_t *iv, bool encrypt) : RefCfb("secret", iv, encrypt) {}
};

Bytes frame_of(uint8_t type, const Bytes &body) {
  Bytes out = {type};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(uint64_t(body.size()) >> (8 * i)));
  return cat({out, body});
}

// A client with its control stream open on a socketpair (token "secret",
// messages limited to a second).
struct Codec : ::testing::Test {
  ctltest::ControlPeer cp{ctltest::base_options()};
  qv_frp_client *c = cp.c;
  Peer &peer = cp.peer;

  void SetUp() override {
    strcpy(c->token, "secret");
    c->heartbeat_timeout = 1;
  }
  ControlStream &cs() { return *c->control; }
  void enable() { ASSERT_EQ(0, frp_cipher_enable(c)); }
  void write(uint8_t type, const std::string &body) {
    ASSERT_TRUE(cs().send(type, body));
    ASSERT_TRUE(mux_flush(c->mux, c->monotonic_ms()));
  }
  // The next message as a step waits for it: 0 with type and body, or the
  // wait's code.
  int read(uint8_t *type, std::string *body) {
    const int rc = control_await(c, [this] { return cs().has_message(); }, frp_read_timeout_ms(c));
    if (rc != 0) return rc;
    cs().next();
    *type = cs().type();
    *body = cs().body();
    return 0;
  }
};

TEST_F(Codec, PingFrameInClear) {
  write(kFrpMsgPing, "{}");
  EXPECT_EQ(cat({hdr(0, 0, 1, 11), Bytes({0x68, 0, 0, 0, 0, 0, 0, 0, 2, 0x7B, 0x7D})}), peer.drain());
}

TEST_F(Codec, EmptyBodyBothWays) {
  write(kFrpMsgPong, "");
  EXPECT_EQ(data(1, frame_of('4', {})), peer.drain());
  peer.send(data(1, frame_of('4', {})));
  uint8_t type = 0;
  std::string body = "stale";
  ASSERT_EQ(0, read(&type, &body));
  EXPECT_EQ('4', type);
  EXPECT_EQ("", body);
}

TEST_F(Codec, BodyLimit) {
  peer.send(data(1, frame_of('r', Bytes(10240, 'a'))));
  uint8_t type = 0;
  std::string body;
  ASSERT_EQ(0, read(&type, &body));
  EXPECT_EQ(std::string(10240, 'a'), body);

  // One byte more ends the connection before the body is read.
  peer.send(data(1, frame_of('x', Bytes(10241, 'b'))));
  EXPECT_EQ(QV_FRP_EIO, read(&type, &body));
  EXPECT_STREQ(qv_frp_strerror(c), "control connection lost");
}

TEST_F(Codec, MessageAcrossFramesAndUnknownTypeWithAPingBetween) {
  const Bytes frame = frame_of('z', text(R"({"a":1})"));
  peer.send(cat({data(1, Bytes(frame.begin(), frame.begin() + 4)), ping(3),
                 data(1, Bytes(frame.begin() + 4, frame.end()))}));
  uint8_t type = 0;
  std::string body;
  ASSERT_EQ(0, read(&type, &body));
  EXPECT_EQ('z', type);
  EXPECT_EQ(R"({"a":1})", body);
  EXPECT_EQ(pong(3), peer.drain());
}

TEST_F(Codec, ServerGoneEndsTheWaitAndTheStream) {
  peer.close_peer();
  uint8_t type = 0;
  std::string body;
  EXPECT_EQ(QV_FRP_EIO, read(&type, &body));
  EXPECT_STREQ(qv_frp_strerror(c), "control connection lost");
  EXPECT_EQ(QV_FRP_EIO, cs().result());
}

TEST_F(Codec, EncryptedWritesSendIvOnceThenOneCipherStream) {
  enable();
  c->verbose = 1;
  const Bytes m1 = frame_of('p', text(R"({"proxy_name":"web"})"));
  const Bytes m2 = frame_of('h', text("{}"));
  qvtest::StderrCapture cap;
  write('p', R"({"proxy_name":"web"})");
  write('h', "{}");
  EXPECT_EQ("[frp] crypto: sent write IV\n", cap.stop());

  Bytes stream;
  for (const Frame &f : split_frames(peer.drain())) {
    EXPECT_EQ(hdr(0, 0, 1, static_cast<uint32_t>(f.payload.size())), f.head);
    stream = cat({stream, f.payload});
  }
  ASSERT_EQ(16 + m1.size() + m2.size(), stream.size());
  const Bytes iv(stream.begin(), stream.begin() + 16);
  EXPECT_EQ(Bytes(cs().cipher().write_iv, cs().cipher().write_iv + 16), iv);
  // Both messages decrypt as one stream from the IV on the wire.
  Cfb ref(iv.data(), false);
  EXPECT_EQ(cat({m1, m2}), ref.run(Bytes(stream.begin() + 16, stream.end())));
}

TEST_F(Codec, EncryptedReadsTakeServerIvFirst) {
  enable();
  c->verbose = 1;
  const uint8_t iv[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Cfb ref(iv, true);
  const Bytes wire = ref.run(cat({frame_of('2', text(R"({"proxy_name":"web","error":""})")),
                                  frame_of('4', {}), frame_of('r', text("{}"))}));
  // The IV, then the ciphertext split across frames at odd places.
  peer.send(cat({data(1, Bytes(iv, iv + 10)), data(1, Bytes(iv + 10, iv + 16)),
                 data(1, Bytes(wire.begin(), wire.begin() + 5)),
                 data(1, Bytes(wire.begin() + 5, wire.begin() + 44)),
                 data(1, Bytes(wire.begin() + 44, wire.end()))}));
  qvtest::StderrCapture cap;
  uint8_t type = 0;
  std::string body;
  ASSERT_EQ(0, read(&type, &body));
  EXPECT_EQ('2', type);
  EXPECT_EQ(R"({"proxy_name":"web","error":""})", body);
  ASSERT_EQ(0, read(&type, &body));
  EXPECT_EQ('4', type);
  EXPECT_EQ("", body);
  ASSERT_EQ(0, read(&type, &body));
  EXPECT_EQ('r', type);
  EXPECT_EQ("{}", body);
  EXPECT_EQ("[frp] crypto: received server IV\n", cap.stop());
}

TEST_F(Codec, ReconnectStartsBothDirectionsAgain) {
  enable();
  write('h', "{}");
  const Bytes first_iv(cs().cipher().write_iv, cs().cipher().write_iv + 16);
  const uint8_t iv1[16] = {1};
  peer.send(cat({data(1, Bytes(iv1, iv1 + 16)), data(1, Cfb(iv1, true).run(frame_of('4', {})))}));
  uint8_t type = 0;
  std::string body;
  ASSERT_EQ(0, read(&type, &body));
  peer.drain();

  cp.connect();
  enable();
  write('h', "{}");
  Bytes stream;
  for (const Frame &f : split_frames(peer.drain())) stream = cat({stream, f.payload});
  ASSERT_EQ(16 + frame_of('h', text("{}")).size(), stream.size());
  const Bytes iv(stream.begin(), stream.begin() + 16);
  EXPECT_NE(first_iv, iv);
  EXPECT_EQ(frame_of('h', text("{}")), Cfb(iv.data(), false).run(Bytes(stream.begin() + 16, stream.end())));
  const uint8_t iv2[16] = {2};
  peer.send(cat({data(1, Bytes(iv2, iv2 + 16)), data(1, Cfb(iv2, true).run(frame_of('4', text("x"))))}));
  ASSERT_EQ(0, read(&type, &body));
  EXPECT_EQ('4', type);
  EXPECT_EQ("x", body);
}

TEST_F(Codec, OverlongEncryptedLengthIsRefused) {
  enable();
  const uint8_t iv[16] = {7};
  peer.send(cat({data(1, Bytes(iv, iv + 16)), data(1, Cfb(iv, true).run(frame_of('4', Bytes(20000, 'q'))))}));
  uint8_t type = 0;
  std::string body;
  EXPECT_EQ(QV_FRP_EIO, read(&type, &body));
}

// A message whose rest does not come ends the wait at the message limit,
// however the server keeps the connection busy meanwhile.
TEST_F(Codec, WholeMessageMustArriveWithinTheLimit) {
  const Bytes frame = frame_of('4', text("{}"));
  peer.send(data(1, Bytes(frame.begin(), frame.begin() + 5)));
  std::thread pinger([this] {
    for (int i = 0; i < 8; ++i) {
      peer.send(ping(static_cast<uint32_t>(i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  uint8_t type = 0;
  std::string body;
  const int rc = read(&type, &body);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  pinger.join();
  EXPECT_NE(0, rc);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
}

TEST_F(Codec, StopRequestEndsTheWait) {
  c->heartbeat_timeout = 30;
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    qv_frp_stop(c);
  });
  uint8_t type = 0;
  std::string body;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(QV_FRP_ESTOPPED, read(&type, &body));
  stopper.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
}

// Opening the control stream: what the server sends first, and the outcome.
TEST(ControlOpen, WhatComesInsteadOfTheAcknowledgement) {
  struct Case {
    const char *name;
    Bytes script;
    int rc;
    bool answered_pings;
    bool message;       // a message came with the acknowledgement
    const char *error;  // last_error after a failure
  } cases[] = {
      {"pings first, then the acknowledgement", cat({ping(7), ping(8), ack(1)}), 0, true, false, ""},
      {"an acknowledgement with window", window_update(1, 1000, 0x2), 0, false, false, ""},
      {"a data frame carrying the acknowledgement", data(1, frame_of('4', {}), 0x2), 0, false, true, ""},
      {"a reset", window_update(1, 0, 0x8), QV_FRP_EIO, false, false, "control stream reset by the server"},
      {"a FIN", window_update(1, 0, 0x4), QV_FRP_EIO, false, false, "yamux handshake failed"},
      {"a SYN with a FIN, then the server's end", cat({window_update(1, 0, 0x25), Bytes({0, 3, 0})}),
       QV_FRP_EIO, false, false, "yamux handshake failed"},
      {"a GoAway", go_away(1), QV_FRP_EPROTO, false, false, "yamux GoAway received"},
      {"a frame of another version", Bytes({1, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}), QV_FRP_EPROTO,
       false, false, "yamux protocol error: frame version is not 0"},
      {"nothing at all", {}, QV_FRP_ETIMEOUT, false, false, "yamux handshake failed"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    ctltest::ControlPeer cp(ctltest::base_options());
    qv_frp_client *c = cp.c;
    c->heartbeat_timeout = 1;
    disconnect(c);
    c->sock = dup(cp.peer.client_fd());
    if (!tc.script.empty()) cp.peer.send(tc.script);
    EXPECT_EQ(tc.rc, control_open(c));
    if (tc.rc != 0) {
      EXPECT_STREQ(tc.error, qv_frp_strerror(c));
    }
    const Bytes wrote = cp.peer.drain();
    ASSERT_GE(wrote.size(), 12u);
    EXPECT_EQ(hdr(1, 0x1, 1, 0), Bytes(wrote.begin(), wrote.begin() + 12)) << "the SYN of stream 1";
    if (tc.answered_pings) {
      EXPECT_EQ(cat({hdr(1, 0x1, 1, 0), pong(7), pong(8)}), wrote);
    }
    if (tc.message) {
      // The payload that came with the acknowledgement is the first message.
      ASSERT_TRUE(c->control->has_message());
      c->control->next();
      EXPECT_EQ('4', c->control->type());
    }
  }
}

}  // namespace
