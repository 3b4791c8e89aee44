// The back end's protocol primitives against published vectors: AES-128-
// CFB128 from NIST SP 800-38A (whole and cut into odd pieces), MD5 from
// RFC 1321 split at every point between its two pieces, and PBKDF2-HMAC-
// SHA1 from RFC 6070.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tls/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string &h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

struct StreamFree {
  void operator()(CfbStream *s) const { cfb_free(s); }
};
using Stream = std::unique_ptr<CfbStream, StreamFree>;

Stream stream(const Bytes &key, const Bytes &iv, bool encrypt) {
  return Stream(cfb_new(key.data(), iv.data(), encrypt));
}

// NIST SP 800-38A, F.3.13 CFB128-AES128.Encrypt and F.3.14 .Decrypt.
const Bytes kKey = unhex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = unhex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kCipher = unhex(
    "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
    "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");

struct CfbCase {
  const char *name;
  bool encrypt;
  const Bytes *in;
  const Bytes *out;
};
const CfbCase kCfbCases[] = {
    {"F.3.13 encrypt", true, &kPlain, &kCipher},
    {"F.3.14 decrypt", false, &kCipher, &kPlain},
};

// Piece lengths that run across block edges in every way; the last piece
// takes whatever is left.
const std::vector<std::vector<size_t>> kSplits = {
    {1, 15, 17, 3, 28},  // a byte short of and past a block edge
    {7, 7, 7, 7, 7, 7, 7, 7, 7},
    {0, 31, 0, 33},      // empty calls change nothing
    {16, 16, 16, 16},
    {63, 1},
    {5, 11, 16, 13, 19},
};

// Runs buf through s in the given pieces (the last one to the end).
void run_pieces(CfbStream *s, Bytes &buf, const std::vector<size_t> &pieces) {
  size_t at = 0;
  for (size_t i = 0; i < pieces.size() && at < buf.size(); ++i) {
    const size_t n = i + 1 == pieces.size() ? buf.size() - at : std::min(pieces[i], buf.size() - at);
    ASSERT_TRUE(cfb_update(s, buf.data() + at, n));
    at += n;
  }
  ASSERT_EQ(buf.size(), at);
}

TEST(Cfb, NistVectorsWhole) {
  for (const CfbCase &c : kCfbCases) {
    SCOPED_TRACE(c.name);
    Stream s = stream(kKey, kIv, c.encrypt);
    ASSERT_TRUE(s);
    Bytes buf = *c.in;
    ASSERT_TRUE(cfb_update(s.get(), buf.data(), buf.size()));
    EXPECT_EQ(*c.out, buf);
  }
}

TEST(Cfb, NistVectorsInOddPieces) {
  for (const CfbCase &c : kCfbCases) {
    for (const auto &pieces : kSplits) {
      SCOPED_TRACE(std::string(c.name) + ", first piece " + std::to_string(pieces[0]));
      Stream s = stream(kKey, kIv, c.encrypt);
      ASSERT_TRUE(s);
      Bytes buf = *c.in;
      run_pieces(s.get(), buf, pieces);
      EXPECT_EQ(*c.out, buf);
    }
  }
}

// A long stream in odd pieces equals the same stream in one call, both
// ways, with an encrypting and a decrypting stream moving on side by side.
TEST(Cfb, LongStreamInPiecesEqualsOneCall) {
  Bytes plain(40000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + i / 509);
  const Bytes key = unhex("000102030405060708090a0b0c0d0e0f");
  const Bytes iv = unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f");

  Bytes whole = plain;
  Stream one = stream(key, iv, true);
  ASSERT_TRUE(one);
  ASSERT_TRUE(cfb_update(one.get(), whole.data(), whole.size()));
  ASSERT_NE(plain, whole);

  const size_t lengths[] = {1, 3, 9, 16, 17, 300, 511, 4097, 15, 1};
  Stream enc = stream(key, iv, true), dec = stream(key, iv, false);
  ASSERT_TRUE(enc && dec);
  Bytes buf = plain;
  size_t at = 0;
  for (size_t i = 0; at < buf.size(); ++i) {
    const size_t n = std::min(lengths[i % std::size(lengths)], buf.size() - at);
    ASSERT_TRUE(cfb_update(enc.get(), buf.data() + at, n));
    ASSERT_EQ(0, memcmp(whole.data() + at, buf.data() + at, n)) << "piece at " << at;
    ASSERT_TRUE(cfb_update(dec.get(), buf.data() + at, n));
    ASSERT_EQ(0, memcmp(plain.data() + at, buf.data() + at, n)) << "piece at " << at;
    at += n;
  }
}

TEST(Cfb, NullStreamIsRefusedAndFreedHarmlessly) {
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_FALSE(cfb_update(nullptr, b, sizeof b));
  EXPECT_EQ(1, b[0]);
  cfb_free(nullptr);
}

// RFC 1321, A.5 test suite.
struct Md5Case {
  const char *msg;
  const char *digest;
};
const Md5Case kMd5Cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321VectorsSplitAtEveryPoint) {
  for (const Md5Case &c : kMd5Cases) {
    const size_t len = strlen(c.msg);
    for (size_t split = 0; split <= len; ++split) {
      SCOPED_TRACE(std::string("\"") + c.msg + "\" split at " + std::to_string(split));
      uint8_t out[kMd5Size];
      memset(out, 0xa5, sizeof out);
      ASSERT_TRUE(md5_two(c.msg, split, c.msg + split, len - split, out));
      EXPECT_EQ(unhex(c.digest), Bytes(out, out + kMd5Size));
    }
  }
}

// RFC 6070, without its 16777216-iteration case (seconds of work).
struct KdfCase {
  std::string pw;
  std::string salt;
  unsigned iterations;
  const char *key;
};
const KdfCase kKdfCases[] = {
    {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
    {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
    {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
     "56fa6aa75548099dcc37d7f03425e0c3"},
};

TEST(Pbkdf2, Rfc6070Vectors) {
  for (const KdfCase &c : kKdfCases) {
    SCOPED_TRACE(std::to_string(c.pw.size()) + "-byte password, " + std::to_string(c.iterations) +
                 " iterations");
    const Bytes want = unhex(c.key);
    Bytes out(want.size(), 0xa5);
    ASSERT_TRUE(pbkdf2_sha1(c.pw.data(), c.pw.size(), c.salt.data(), c.salt.size(), c.iterations,
                            out.data(), out.size()));
    EXPECT_EQ(want, out);
  }
}

TEST(Pbkdf2, NoIterationsIsRefused) {
  uint8_t out[16];
  EXPECT_FALSE(pbkdf2_sha1("password", 8, "salt", 4, 0, out, sizeof out));
}

TEST(SecureZero, ClearsExactlyTheRange) {
  uint8_t b[32];
  memset(b, 0xaa, sizeof b);
  secure_zero(b + 3, 20);
  for (size_t i = 0; i < sizeof b; ++i) EXPECT_EQ(i >= 3 && i < 23 ? 0 : 0xaa, b[i]) << i;
}

}  // namespace
