// A scripted frp server on the far end of a socketpair for the session-step
// tests: it reads the frp messages the client writes on its control stream
// and answers with messages it frames (and, once the layer is on, encrypts
// with OpenSSL's AES-128-CFB under a PBKDF2 key) by itself.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/control_io.h"
#include "client/control_stream.h"
#include "wire/cipher.h"
#include "wire/frame.h"
#include "wire/yamux_peer.h"

namespace ctltest {

using wiretest::Bytes;

struct Msg {
  uint8_t type = 0;
  std::string body;
};

// One direction of AES-128-CFB128, running on across calls.
class RefCfb {
 public:
  RefCfb(const std::string &token, const uint8_t *iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    uint8_t key[16];
    EXPECT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1(token.data(), static_cast<int>(token.size()),
                                        reinterpret_cast<const unsigned char *>("frp"), 3, 64,
                                        sizeof key, key));
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key, iv, encrypt));
  }
  ~RefCfb() { EVP_CIPHER_CTX_free(ctx_); }
  RefCfb(const RefCfb &) = delete;
  RefCfb &operator=(const RefCfb &) = delete;
  Bytes run(const Bytes &in) {
    Bytes out(in.size());
    int n = 0;
    EXPECT_EQ(1, EVP_CipherUpdate(ctx_, out.data(), &n, in.data(), static_cast<int>(in.size())));
    return out;
  }

 private:
  EVP_CIPHER_CTX *ctx_;
};

// A message frame: type byte, 8-byte big-endian length, body.
inline Bytes msg_frame(uint8_t type, const std::string &body) {
  Bytes out = {type};
  for (int i = 7; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(body.size()) >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An open client whose control stream (id 1) runs over a socketpair to the
// scripted server; the client is closed at the end.
class ControlPeer {
 public:
  wiretest::Peer peer;
  qv_frp_client *c = nullptr;

  explicit ControlPeer(const qv_frp_options &o) {
    EXPECT_EQ(0, qv_frp_open(&c, &o));
    if (c) connect();
  }
  ~ControlPeer() { qv_frp_close(&c); }
  ControlPeer(const ControlPeer &) = delete;
  ControlPeer &operator=(const ControlPeer &) = delete;

  // Starts a fresh control connection on the same socketpair, as after a
  // reconnect: cipher off, a new engine, stream 1 acknowledged.
  void connect() {
    disconnect(c);
    c->sock = dup(peer.client_fd());
    peer.send(wiretest::ack(1));
    ASSERT_EQ(0, control_open(c));
    ASSERT_EQ(wiretest::hdr(1, 0x1, 1, 0), peer.read_exact(12));
    pending_.clear();
    up_.reset();
    down_.reset();
  }

  bool encrypted() const { return c->control && c->control->cipher().enabled; }

  // Switches the client's encryption layer on, as the driver does after login.
  void enable_cipher() { ASSERT_EQ(0, frp_cipher_enable(c)); }

  // The next message the client wrote, decrypted when the layer is on (the
  // client's IV is taken first). Type 0 and an empty body when it is cut.
  Msg read_msg() {
    Msg m;
    if (encrypted() && !up_) {
      Bytes iv = read_stream(16);
      if (iv.size() != 16) return m;
      up_ = std::make_unique<RefCfb>(c->token, iv.data(), false);
    }
    Bytes head = read_stream(9);
    if (head.size() != 9) return m;
    if (up_) head = up_->run(head);
    uint64_t len = 0;
    for (int i = 1; i < 9; ++i) len = len << 8 | head[i];
    EXPECT_LE(len, 1u << 20);
    if (len > (1u << 20)) return m;
    Bytes body = read_stream(len);
    if (up_) body = up_->run(body);
    m.type = head[0];
    m.body.assign(body.begin(), body.end());
    return m;
  }

  // Queues the server's reply, runs a session step that sends one message
  // of type sent_type and reads the reply, and returns the step's code
  // with the message the server received.
  int run_step(int (*step)(qv_frp_client *), uint8_t sent_type, uint8_t reply_type,
               const std::string &reply, Msg *sent = nullptr) {
    send_msg(reply_type, reply);
    int rc = step(c);
    Msg m = read_msg();
    EXPECT_EQ(sent_type, m.type);
    if (sent) *sent = m;
    return rc;
  }

  // Sends one message on stream 1, encrypted (after the server's IV) when
  // the client's layer is on.
  void send_msg(uint8_t type, const std::string &body, uint16_t flags = 0) {
    send_raw_encrypted(msg_frame(type, body), flags);
  }

  // Sends bytes (one or more message frames, or a part of one) as one data
  // frame on stream 1, continuing the server's cipher stream when the
  // client's layer is on (the server's IV goes first, once).
  void send_raw_encrypted(Bytes frame, uint16_t flags = 0) {
    if (encrypted()) {
      if (!down_) {
        Bytes iv = wiretest::pattern(16, 0x5a);
        peer.send(wiretest::data(1, iv));
        down_ = std::make_unique<RefCfb>(c->token, iv.data(), true);
      }
      frame = down_->run(frame);
    }
    peer.send(wiretest::data(1, frame, flags));
  }

 private:
  // n bytes of stream 1's data, across frames; window updates are skipped.
  Bytes read_stream(size_t n) {
    while (pending_.size() < n) {
      Bytes h = peer.read_exact(12);
      if (h.size() != 12) break;
      uint32_t id = uint32_t(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
      uint32_t len = uint32_t(h[8]) << 24 | h[9] << 16 | h[10] << 8 | h[11];
      EXPECT_EQ(1u, id) << "frame for another stream";
      if (h[1] == 1) continue;  // window update, no payload
      EXPECT_EQ(0, h[1]) << "unexpected frame type";
      Bytes payload = peer.read_exact(len);
      pending_.insert(pending_.end(), payload.begin(), payload.end());
      if (payload.size() != len) break;
    }
    size_t take = std::min(n, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(take));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
    return out;
  }

  Bytes pending_;
  std::unique_ptr<RefCfb> up_;    // client to server, decrypting
  std::unique_ptr<RefCfb> down_;  // server to client, encrypting
};

// The privilege key computed independently: MD5 of token and time stamp.
inline std::string ref_auth_key(const std::string &token, long long ts) {
  std::string msg = token + std::to_string(ts);
  unsigned char d[16];
  unsigned int n = 0;
  EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), d, &n, EVP_md5(), nullptr));
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

inline qv_frp_options base_options() {
  qv_frp_options o{};
  o.server_addr = "frp.example.test";
  o.token = "s3cret-token";
  o.proxy_name = "web";
  o.local_port = 8080;
  return o;
}

// A session step that must fail in a given way after the server's script.
template <typename Fixture>
struct StepFailure {
  const char *name;
  std::function<void(Fixture &)> script;
  int rc;
  const char *error;  // last_error afterwards
};

// Runs step on a fresh fixture of base_options() per case, after its script.
template <typename Fixture>
void expect_step_failures(int (*step)(qv_frp_client *),
                          const std::vector<StepFailure<Fixture>> &cases) {
  for (const StepFailure<Fixture> &tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(base_options());
    tc.script(f);
    EXPECT_EQ(tc.rc, step(f.c));
    EXPECT_STREQ(tc.error, qv_frp_strerror(f.c));
  }
}

}  // namespace ctltest
