// The frp message codec on the control stream, in clear and encrypted: the
// exact bytes written, the 10240-byte limit, and the IV in front of each
// direction, checked against OpenSSL's AES-128-CFB.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/test_support.h"
#include "wire/codec.h"
#include "wire/test_client.h"
#include "wire/yamux_peer.h"

namespace {

using namespace wiretest;

// PBKDF2 key of the token "secret" (see the cipher tests).
const uint8_t kSecretKey[16] = {0x8a, 0x69, 0x21, 0x5e, 0x54, 0xac, 0xa5, 0x0e,
                                0x54, 0xf7, 0x38, 0xde, 0x61, 0x1a, 0x87, 0xf9};

// One direction of AES-128-CFB128 from OpenSSL, running on across calls.
class RefCfb {
 public:
  // The context holds the position in the key stream. One object therefore serves one direction
  // from one IV, and a direction that starts again needs a new object.
  RefCfb(const uint8_t *iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, kSecretKey, iv, encrypt));
  }
  ~RefCfb() { EVP_CIPHER_CTX_free(ctx_); }
  // Encrypts or decrypts as chosen in the constructor, and the output is as long as the input.
  Bytes run(const Bytes &in) {
    Bytes out(in.size());
    int n = 0;
    EXPECT_EQ(1, EVP_CipherUpdate(ctx_, out.data(), &n, in.data(), static_cast<int>(in.size())));
    return out;
  }

 private:
  EVP_CIPHER_CTX *ctx_;
};

// Builds the expected frame: the type, the body length as eight bytes with the highest first, then
// the body. A length of 10241 ends in 0x28 0x01. The size is widened to 64 bits first, since a
// shift by 56 needs a type that wide.
Bytes msg_frame(uint8_t type, const Bytes &body) {
  Bytes out = {type};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(uint64_t(body.size()) >> (8 * i)));
  return cat({out, body});
}

// The client under test and the scripted peer talk over one connection on stream 1. The read
// results live here so that every test can pass them to frp_read_msg.
struct Codec : ::testing::Test {
  Peer peer;
  TestClient c;
  char buf[kFrpMsgBufSize];
  uint8_t type = 0;
  size_t len = 0;

  void SetUp() override { connect(); }
  // Sets the control connection up afresh, as after a reconnect.
  void connect() {
    // Cipher state from an earlier connection must go first, or its streams and IV flags would
    // carry over to the new one.
    frp_cipher_release(&c->cipher);
    yamux_session_init(&c->session, peer.client_fd(), nullptr, c->verbose);
    // One thread plays both sides, so the acknowledgement is sent ahead of the open; nobody could
    // answer once the open is running.
    peer.send(ack(1));
    ASSERT_EQ(0, yamux_open_stream(&c->session, &c->control_stream_id));
    // Taking the 12-byte opening frame off the connection also leaves drain() with only what the
    // test itself causes.
    ASSERT_EQ(hdr(1, 0x1, 1, 0), peer.read_exact(12));
  }
  void enable() {
    strcpy(c->token, "secret");
    ASSERT_EQ(0, frp_cipher_enable(c.c));
  }
  // Uses the reported length rather than the terminator, so a wrong len shows up in the
  // comparison.
  std::string body() const { return std::string(buf, len); }
};

TEST_F(Codec, PingFrameInClear) {
  ASSERT_EQ(0, frp_write_msg(c.c, kFrpMsgPing, "{}", 2));
  // The yamux length of 11 is one type byte, eight length bytes and the two bytes of "{}". 0x68 is
  // 'h', the ping type.
  EXPECT_EQ(cat({hdr(0, 0, 1, 11), Bytes({0x68, 0, 0, 0, 0, 0, 0, 0, 2, 0x7B, 0x7D})}), peer.drain());
}

TEST_F(Codec, EmptyBodyBothWays) {
  ASSERT_EQ(0, frp_write_msg(c.c, kFrpMsgPong, nullptr, 0));
  EXPECT_EQ(data(1, msg_frame('4', {})), peer.drain());
  peer.send(data(1, msg_frame('4', {})));
  // The fill shows that the terminator checked below was written by the read, even with no body to
  // copy.
  memset(buf, 'x', sizeof buf);
  ASSERT_EQ(0, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ('4', type);
  EXPECT_EQ(0u, len);
  EXPECT_EQ('\0', buf[0]);
}

TEST_F(Codec, BodyLimit) {
  const Bytes max_body(10240, 'a');
  peer.send(data(1, msg_frame('r', max_body)));
  ASSERT_EQ(0, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ(10240u, len);
  // The terminator sits just after the longest body, so the buffer needs one byte more than the
  // limit.
  EXPECT_EQ('\0', buf[10240]);
  EXPECT_EQ(std::string(10240, 'a'), body());

  // One byte more is refused before the body is read; the type is stored.
  peer.send(data(1, msg_frame('x', Bytes(10241, 'b'))));
  // A marker value: the refused read must leave len as it was.
  len = 99;
  EXPECT_EQ(-4, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ('x', type);
  EXPECT_EQ(99u, len);
}

TEST_F(Codec, MessageAcrossFramesAndUnknownType) {
  const Bytes frame = msg_frame('z', text(R"({"a":1})"));
  // The first cut falls after 4 of the 9 header bytes, and a yamux ping comes between the parts.
  // The read has to answer the ping with the same value and then go on collecting the message.
  peer.send(cat({data(1, Bytes(frame.begin(), frame.begin() + 4)), ping(3),
                 data(1, Bytes(frame.begin() + 4, frame.end()))}));
  ASSERT_EQ(0, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ('z', type);
  EXPECT_EQ(R"({"a":1})", body());
  EXPECT_EQ(pong(3), peer.drain());
}

TEST_F(Codec, IoFailuresAreReturned) {
  peer.close_peer();
  EXPECT_EQ(-6, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ(-6, frp_write_msg(c.c, kFrpMsgPing, "{}", 2));
}

TEST_F(Codec, EncryptedWritesSendIvOnceThenOneCipherStream) {
  enable();
  c->verbose = 1;
  const Bytes m1 = msg_frame('p', text(R"({"proxy_name":"web"})"));
  const Bytes m2 = msg_frame('h', text("{}"));
  qvtest::StderrCapture cap;
  // The third argument is the body's byte count: {"proxy_name":"web"} is 20 bytes, so its frame
  // has 9 + 20 = 29.
  ASSERT_EQ(0, frp_write_msg(c.c, 'p', R"({"proxy_name":"web"})", 20));
  ASSERT_EQ(0, frp_write_msg(c.c, 'h', "{}", 2));
  EXPECT_EQ("[frp] crypto: sent write IV\n", cap.stop());
  EXPECT_EQ(1u, c->cipher.write_iv_sent);

  std::vector<Frame> frames = split_frames(peer.drain());
  // The IV travels alone in a 16-byte frame before the first message. The second message adds one
  // frame, not two, because the IV is already sent.
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ(hdr(0, 0, 1, 16), frames[0].head);
  EXPECT_EQ(Bytes(c->cipher.write_iv, c->cipher.write_iv + 16), frames[0].payload);
  EXPECT_EQ(hdr(0, 0, 1, static_cast<uint32_t>(m1.size())), frames[1].head);
  EXPECT_EQ(hdr(0, 0, 1, static_cast<uint32_t>(m2.size())), frames[2].head);
  // Both frames decrypt as one stream from the IV on the wire.
  RefCfb ref(frames[0].payload.data(), false);
  // A single context decrypts both payloads. Had the second message begun again from the IV, it
  // would come out garbled here.
  EXPECT_EQ(cat({m1, m2}), ref.run(cat({frames[1].payload, frames[2].payload})));
}

TEST_F(Codec, EncryptedReadsTakeServerIvFirst) {
  enable();
  c->verbose = 1;
  const uint8_t iv[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  RefCfb ref(iv, true);
  // The messages are 9 + 31, 9 and 9 + 2 bytes, 60 in all, encrypted as one stream. The cuts at 5
  // and 44 fall inside the first and second message headers, so frame borders and message borders
  // don't coincide.
  const Bytes wire = ref.run(cat({msg_frame('2', text(R"({"proxy_name":"web","error":""})")),
                                  msg_frame('4', {}), msg_frame('r', text("{}"))}));
  // The IV, then the ciphertext split across frames at odd places.
  peer.send(cat({data(1, Bytes(iv, iv + 16)), data(1, Bytes(wire.begin(), wire.begin() + 5)),
                 data(1, Bytes(wire.begin() + 5, wire.begin() + 44)),
                 data(1, Bytes(wire.begin() + 44, wire.end()))}));
  qvtest::StderrCapture cap;
  ASSERT_EQ(0, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ('2', type);
  EXPECT_EQ(R"({"proxy_name":"web","error":""})", body());
  ASSERT_EQ(0, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ('4', type);
  EXPECT_EQ(0u, len);
  ASSERT_EQ(0, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ('r', type);
  EXPECT_EQ("{}", body());
  // Three reads log this once: the IV is taken before the first message only.
  EXPECT_EQ("[frp] crypto: received server IV\n", cap.stop());
}

TEST_F(Codec, ReconnectStartsBothDirectionsAgain) {
  enable();
  ASSERT_EQ(0, frp_write_msg(c.c, 'h', "{}", 2));
  const Bytes first_iv(c->cipher.write_iv, c->cipher.write_iv + 16);
  const uint8_t iv1[16] = {1};
  peer.send(cat({data(1, Bytes(iv1, iv1 + 16)), data(1, RefCfb(iv1, true).run(msg_frame('4', {})))}));
  ASSERT_EQ(0, frp_read_msg(c.c, &type, buf, &len));
  // Discards the first connection's IV and message, so that connect() and the frame count below
  // see only new output.
  peer.drain();

  connect();
  enable();
  ASSERT_EQ(0, frp_write_msg(c.c, 'h', "{}", 2));
  std::vector<Frame> frames = split_frames(peer.drain());
  // A fresh IV frame and the message. If the flag for the sent IV had survived the reconnect,
  // there would be just one frame.
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(16u, frames[0].payload.size());
  EXPECT_NE(first_iv, frames[0].payload);
  EXPECT_EQ(msg_frame('h', text("{}")), RefCfb(frames[0].payload.data(), false).run(frames[1].payload));
  const uint8_t iv2[16] = {2};
  // The server starts again too, with another IV and a new reference stream; reading goes wrong if
  // the old read state is still in use.
  peer.send(cat({data(1, Bytes(iv2, iv2 + 16)), data(1, RefCfb(iv2, true).run(msg_frame('4', text("x"))))}));
  ASSERT_EQ(0, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ('4', type);
  EXPECT_EQ("x", body());
}

TEST_F(Codec, OverlongEncryptedLengthIsRefused) {
  enable();
  const uint8_t iv[16] = {7};
  // The length can be known only after the 9-byte header is decrypted. 20000 is over the limit of
  // 10240, so the read fails, but the type is already stored.
  peer.send(cat({data(1, Bytes(iv, iv + 16)), data(1, RefCfb(iv, true).run(msg_frame('4', Bytes(20000, 'q'))))}));
  EXPECT_EQ(-4, frp_read_msg(c.c, &type, buf, &len));
  EXPECT_EQ('4', type);
}

}  // namespace
