// Fuzzes the control stream's message reader on the engine, as a step's
// wait takes its messages from a socketpair server: raw server bytes, or a message stream that the
// harness frames (and encrypts, after the server's IV) and then checks
// message by message against what it sent.
#include <cstdint>
#include <cstring>
#include <string>

#include "client/client.h"
#include "client/control_io.h"
#include "fuzz_support.h"
#include "wire/cipher.h"
#include "wire/codec.h"
#include "client/control_stream.h"

using namespace qvfuzz;

namespace {

constexpr int kMaxMessages = 32;

enum class Noise : uint8_t { None, Pings, WindowUpdates, OtherStream, EmptyFrames };

// Cuts the stream into data frames of piece bytes on stream id, with a
// frame of the chosen noise in front of each.
std::string frames(const std::string &stream, size_t piece, uint32_t id, Noise noise) {
  std::string out;
  for (size_t at = 0; at < stream.size(); at += piece) {
    switch (noise) {
      case Noise::Pings: out += yamux_hdr(2, 0x1, 0, static_cast<uint32_t>(at)); break;
      case Noise::WindowUpdates: out += yamux_hdr(1, 0, id, 7); break;
      case Noise::OtherStream: out += yamux_data(id + 2, "zz"); break;
      case Noise::EmptyFrames: out += yamux_data(id, ""); break;
      case Noise::None: break;
    }
    out += yamux_data(id, stream.substr(at, piece));
  }
  return out;
}

// Reads messages until one fails. With the plain text of the stream, each
// result must be what that text holds at that point.
void read_all(qv_frp_client *c, const std::string *plain) {
  ControlStream &cs = *c->control;
  size_t pos = 0;
  for (int i = 0; i < kMaxMessages; ++i) {
    const int rc = control_await(c, [&cs] { return cs.has_message(); }, 2000);
    uint8_t type = 0;
    size_t len = 0;
    const char *buf = nullptr;
    if (rc == 0) {
      cs.next();
      type = cs.type();
      len = cs.body().size();
      buf = cs.body().data();
      QV_FUZZ_CHECK(len <= kFrpMaxBody);
    } else {
      QV_FUZZ_CHECK(rc == QV_FRP_EPROTO || rc == QV_FRP_EIO || rc == QV_FRP_ENOMEM);
    }
    if (plain) {
      const size_t left = plain->size() - pos;
      if (left < kFrpMsgHeaderSize) {
        QV_FUZZ_CHECK(rc != 0);
      } else {
        uint64_t body = 0;
        for (size_t k = 1; k < kFrpMsgHeaderSize; ++k)
          body = body << 8 | static_cast<uint8_t>((*plain)[pos + k]);
        if (body > kFrpMaxBody) {
          QV_FUZZ_CHECK(rc == QV_FRP_EIO);
        } else if (left - kFrpMsgHeaderSize < body) {
          QV_FUZZ_CHECK(rc != 0);
        } else {
          QV_FUZZ_CHECK(rc == 0);
          QV_FUZZ_CHECK(type == static_cast<uint8_t>((*plain)[pos]) && len == body);
          QV_FUZZ_CHECK(memcmp(buf, plain->data() + pos + kFrpMsgHeaderSize, len) == 0);
          pos += kFrpMsgHeaderSize + len;
        }
      }
    }
    if (rc != 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quiet_logs();
  return 0;
}

// Input: mode (0 raw server bytes, 1 framed plain messages, 2 framed
// encrypted messages; bit 2 verbose), piece size less one, noise kind, then
// the bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  const uint8_t mode = in.byte();
  const size_t piece = 1 + in.byte();
  const auto noise = static_cast<Noise>(in.byte() % 5);
  const std::string bytes = in.rest();

  Connected conn(mode & 4, true);
  qv_frp_client *c = conn.c;
  Pair &pair = conn.pair;
  const uint32_t id = c->control->id();

  switch (mode % 3) {
    case 0:
      if (!pair.send(bytes)) return 0;
      pair.end();
      read_all(c, nullptr);
      break;
    case 1:
      if (!pair.send(frames(bytes, piece, id, noise))) return 0;
      pair.end();
      read_all(c, &bytes);
      break;
    default: {
      if (frp_cipher_enable(c) != 0) abort();
      // The server's IV in clear, then its messages encrypted under it.
      std::string wire = bytes.substr(0, kFrpCipherIvSize);
      std::string plain;
      if (bytes.size() > kFrpCipherIvSize) {
        plain = bytes.substr(kFrpCipherIvSize);
        frp_cipher_state server{};
        memcpy(server.key, c->control->cipher().key, sizeof server.key);
        server.enabled = 1;
        if (frp_cipher_start_write(&server, reinterpret_cast<const uint8_t *>(wire.data())) != 0) abort();
        std::string sealed = plain;
        auto *seal = reinterpret_cast<uint8_t *>(sealed.data());
        if (frp_encrypt(&server, seal, static_cast<int32_t>(sealed.size())) != 0) abort();
        frp_cipher_release(&server);
        wire += sealed;
      }
      if (!pair.send(frames(wire, piece, id, noise))) return 0;
      pair.end();
      read_all(c, &plain);
      break;
    }
  }
  return 0;
}
