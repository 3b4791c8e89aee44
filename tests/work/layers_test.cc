// A work connection's layers on their own: our bytes as the server reads
// them (the IV in clear, then AES-128-CFB keyed from the token, checked
// with OpenSSL; the snappy framing decoded by a decoder of its own), the
// server's bytes taken in pieces split anywhere (inside the IV too), the
// compressor holding a burst until its flush, encryption in place equal
// to the copying path, and a corrupt stream refused with its reason.
#include <openssl/evp.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/snappy_frame.h"
#include "work/work_layers.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char *kToken = "frp-token-123";
// PBKDF2-HMAC-SHA1 of kToken, salt "frp", 64 iterations (as the control
// stream's key; computed with `openssl kdf`).
const uint8_t kKey[16] = {0xd8, 0x28, 0x81, 0x4e, 0xf0, 0x71, 0x51, 0xea,
                          0x22, 0x0e, 0x8e, 0x19, 0x16, 0x70, 0x2d, 0x4e};

Bytes openssl_cfb(const uint8_t *iv, const uint8_t *in, size_t n, bool encrypt) {
  Bytes out(n);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, kKey, iv, encrypt ? 1 : 0));
  EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(n)));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Log-like lines: text that compresses well.
std::string text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i)
    s += "line " + std::to_string(i) + ": GET /index.html 200 bytes=" + std::to_string(i * 37 % 9000) + "\n";
  s.resize(n);
  return s;
}

// Bytes of no pattern a compressor could use.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto &ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

std::string take_wire(WorkLayers &l) {
  std::string out(reinterpret_cast<const char *>(l.wire()), l.wire_len());
  l.wire_taken(l.wire_len());
  return out;
}

// What a server reads from our wire bytes: the IV, then the decrypted rest.
std::string server_reads(const std::string &wire, bool encrypted) {
  if (!encrypted) return wire;
  EXPECT_GE(wire.size(), 16u);
  Bytes plain = openssl_cfb(u8(wire), u8(wire) + 16, wire.size() - 16, false);
  return std::string(plain.begin(), plain.end());
}

std::string unframe(const std::string &framed) {
  SnappyFrameDecoder d;
  std::string out;
  EXPECT_TRUE(d.feed(framed.data(), framed.size(), out)) << d.error();
  EXPECT_TRUE(d.at_boundary());
  return out;
}

struct Kind {
  const char *name;
  bool encrypt;
  bool compress;
};
void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

class LayersKinds : public ::testing::TestWithParam<Kind> {};

// Our direction: several bursts, each flushed, read back as a server does.
TEST_P(LayersKinds, OurBytesAsTheServerReadsThem) {
  const Kind k = GetParam();
  auto l = WorkLayers::make(kToken, k.encrypt, k.compress);
  ASSERT_TRUE(l);
  const std::string bursts[] = {"hello", text(200000), noise(70000), std::string(1, 'x')};
  std::string sent, wire;
  for (const auto &b : bursts) {
    ASSERT_TRUE(l->put(u8(b), b.size()));
    ASSERT_TRUE(l->flush());
    EXPECT_EQ(l->held(), 0u);
    sent += b;
    wire += take_wire(*l);
  }
  std::string inner = server_reads(wire, k.encrypt);
  EXPECT_EQ(k.compress ? unframe(inner) : inner, sent);
  if (k.compress) {
    EXPECT_LT(wire.size(), sent.size()) << "the text should have compressed";
  } else {
    EXPECT_EQ(wire.size(), sent.size() + (k.encrypt ? 16 : 0));
  }
}

// The server's direction: its IV and stream fed in pieces of every size,
// so splits fall inside the IV, a chunk header and a body.
TEST_P(LayersKinds, ServerBytesSplitAnywhere) {
  const Kind k = GetParam();
  const std::string plain = text(100000) + noise(30000);
  // The server's side is played by a second record: its wire is what a
  // peer with the same token and layers sends.
  auto peer = WorkLayers::make(kToken, k.encrypt, k.compress);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->put(u8(plain), plain.size()));
  ASSERT_TRUE(peer->flush());
  const std::string wire = take_wire(*peer);
  for (size_t piece : {1, 7, 15, 16, 17, 4096, 100000}) {
    auto l = WorkLayers::make(kToken, k.encrypt, k.compress);
    ASSERT_TRUE(l);
    std::string buf = wire, got;
    size_t iv_total = 0;
    for (size_t at = 0; at < buf.size(); at += piece) {
      const size_t n = std::min(piece, buf.size() - at);
      auto *p = reinterpret_cast<uint8_t *>(&buf[at]);
      size_t iv = 0;
      ASSERT_TRUE(l->open(p, n, &iv)) << l->error();
      iv_total += iv;
      if (!k.compress) {
        got.append(reinterpret_cast<char *>(p + iv), n - iv);
        continue;
      }
      ASSERT_TRUE(l->inflate(p + iv, n - iv)) << l->error();
      got.append(reinterpret_cast<const char *>(l->plain()), l->plain_len());
      l->plain_taken(l->plain_len());
    }
    EXPECT_EQ(iv_total, k.encrypt ? 16u : 0u) << "pieces of " << piece;
    EXPECT_TRUE(got == plain) << "pieces of " << piece << ": " << got.size() << " bytes";
    EXPECT_TRUE(l->inflate_at_boundary());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LayersKinds,
                         ::testing::Values(Kind{"Encryption", true, false}, Kind{"Compression", false, true},
                                           Kind{"Both", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A burst below a chunk stays in the compressor until its flush: nothing
// goes out, not even our IV, and the flush sends all of it.
TEST(Layers, CompressorHoldsABurstUntilItsFlush) {
  auto l = WorkLayers::make(kToken, true, true);
  ASSERT_TRUE(l);
  const std::string burst = text(5000);
  ASSERT_TRUE(l->put(u8(burst), burst.size()));
  EXPECT_EQ(l->wire_len(), 0u);
  EXPECT_EQ(l->held(), burst.size());
  ASSERT_TRUE(l->flush());
  EXPECT_EQ(l->held(), 0u);
  EXPECT_EQ(unframe(server_reads(take_wire(*l), true)), burst);
  // A flush with nothing held sends nothing.
  ASSERT_TRUE(l->flush());
  EXPECT_EQ(l->wire_len(), 0u);
}

// Encryption in place, over pieces as the frame places give them: the IV
// written in front by lead, then the same cipher stream as put's.
TEST(Layers, SealInPlaceContinuesOneStream) {
  auto l = WorkLayers::make(kToken, true, false);
  ASSERT_TRUE(l);
  const std::string a = noise(300), b = text(5000);
  std::string place(16 + a.size(), '\0');
  auto *at = reinterpret_cast<uint8_t *>(place.data());
  EXPECT_EQ(l->lead(at, 16), 0u) << "no room behind the IV: it waits";
  ASSERT_EQ(l->lead(at, place.size()), 16u);
  memcpy(at + 16, a.data(), a.size());
  // Two pieces, as a read spread over two frame places.
  iovec pieces[2] = {{at + 16, 100}, {at + 116, a.size() - 100}};
  ASSERT_TRUE(l->seal(pieces, 2, a.size(), true));
  EXPECT_EQ(l->lead(at, place.size()), 0u) << "the IV goes once";
  ASSERT_TRUE(l->put(u8(b), b.size()));
  const std::string wire = place + take_wire(*l);
  EXPECT_EQ(server_reads(wire, true), a + b);
}

// A spoilt byte in the server's compressed stream is refused with the
// decoder's reason; a stream cut inside a chunk is not at a boundary.
TEST(Layers, CorruptOrCutCompressedStreamIsRefused) {
  auto peer = WorkLayers::make(kToken, false, true);
  ASSERT_TRUE(peer);
  const std::string plain = text(50000);
  ASSERT_TRUE(peer->put(u8(plain), plain.size()));
  ASSERT_TRUE(peer->flush());
  const std::string wire = take_wire(*peer);

  std::string spoilt = wire;
  spoilt[spoilt.size() / 2] ^= 0x5a;
  auto l = WorkLayers::make(kToken, false, true);
  EXPECT_FALSE(l->inflate(u8(spoilt), spoilt.size()));
  EXPECT_NE(std::string(l->error()).find("corrupt compressed stream from the server: snappy stream: "),
            std::string::npos)
      << l->error();
  EXPECT_FALSE(l->inflate(u8(wire), wire.size())) << "a refused stream stays refused";

  auto cut = WorkLayers::make(kToken, false, true);
  ASSERT_TRUE(cut->inflate(u8(wire), wire.size() - 10));
  EXPECT_FALSE(cut->inflate_at_boundary());
}

}  // namespace
