// The base64 codec: RFC 4648's vectors both ways, random lengths against
// OpenSSL's codec as an independent reference, what strict decoding
// refuses, and every byte value at every place of a long text.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/base64.h"

#if __has_include(<openssl/evp.h>)
#include <openssl/evp.h>
#define QV_HAVE_REFERENCE 1
#endif

namespace {

std::string encode(const std::string &bytes) {
  std::string out(base64_encoded_len(bytes.size()), '?');
  const size_t n = base64_encode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), out.data());
  EXPECT_EQ(n, out.size());
  return out;
}

Base64Decode decode(const std::string &text, std::string *bytes, size_t cap = 4096) {
  std::vector<uint8_t> out(cap + 1, 0xAA);
  size_t n = 0;
  const Base64Decode rc = base64_decode(text.data(), text.size(), out.data(), cap, &n);
  EXPECT_LE(n, cap);
  EXPECT_EQ(out[cap], 0xAA) << "wrote beyond its room";
  bytes->assign(reinterpret_cast<const char *>(out.data()), n);
  return rc;
}

struct Vector {
  const char *bytes;
  const char *text;
};

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const Vector &v : {Vector{"", ""}, Vector{"f", "Zg=="}, Vector{"fo", "Zm8="}, Vector{"foo", "Zm9v"},
                          Vector{"foob", "Zm9vYg=="}, Vector{"fooba", "Zm9vYmE="},
                          Vector{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(encode(v.bytes), v.text);
    std::string got;
    EXPECT_EQ(decode(v.text, &got), Base64Decode::Ok) << v.text;
    EXPECT_EQ(got, v.bytes);
  }
}

TEST(Base64, RandomLengthsMatchTheReferenceAndComeBack) {
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 9 * 1024; len += 1 + rng() % 37) {
    std::string bytes(len, '\0');
    for (char &ch : bytes) ch = static_cast<char>(rng());
    const std::string text = encode(bytes);
#ifdef QV_HAVE_REFERENCE
    std::string ref(base64_encoded_len(len) + 1, '\0');
    const int rn = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(ref.data()),
                                   reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(len));
    ref.resize(static_cast<size_t>(rn));
    ASSERT_EQ(text, ref) << "length " << len;
#endif
    std::string back;
    ASSERT_EQ(decode(text, &back, len), Base64Decode::Ok) << "length " << len;
    ASSERT_EQ(back, bytes) << "length " << len;
  }
}

TEST(Base64, StrictDecodingRefuses) {
  struct Case {
    const char *text;
    Base64Decode want;
  };
  for (const Case &k : {Case{"Zg=", Base64Decode::Bad},        // not whole groups
                        Case{"Zm9", Base64Decode::Bad},
                        Case{"Zm9v\n", Base64Decode::Bad},     // a line break
                        Case{"Zm 9", Base64Decode::Bad},       // a space
                        Case{"Zm9v-_==", Base64Decode::Bad},   // the URL alphabet
                        Case{"Z===", Base64Decode::Bad},       // three pads
                        Case{"====", Base64Decode::Bad},
                        Case{"Zg==Zm9v", Base64Decode::Bad},   // padding in the middle
                        Case{"Z=g=", Base64Decode::Bad},
                        Case{"Zm9v\x80Zg=", Base64Decode::Bad}}) {
    std::string got;
    EXPECT_EQ(decode(k.text, &got), k.want) << k.text;
    EXPECT_TRUE(got.empty()) << k.text;
  }
}

// Every byte value at every place of a text long enough for the decoder's
// widest steps: refused exactly when it is outside the alphabet ('=' is
// padding only at the end), and otherwise read as one by one.
TEST(Base64, EveryByteAtEveryPlace) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto value = [](unsigned char ch) -> int {
    const char *p = ch ? strchr(kAlphabet, ch) : nullptr;
    return p ? static_cast<int>(p - kAlphabet) : -1;
  };
  // One character at a time, the padded last group included.
  auto by_hand = [&](const std::string &text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char ch : text) {
      if (ch == '=') break;
      acc = acc << 6 | static_cast<uint32_t>(value(ch));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>(acc >> bits));
      }
    }
    return out;
  };
  std::mt19937 rng(11);
  std::string bytes(72, '\0');
  for (char &ch : bytes) ch = static_cast<char>(rng());
  const std::string text = encode(bytes);  // 96 characters, no padding
  for (size_t at = 0; at < text.size(); ++at)
    for (int v = 0; v < 256; ++v) {
      std::string t = text;
      t[at] = static_cast<char>(v);
      const bool ok = value(static_cast<unsigned char>(v)) >= 0 || (v == '=' && at == t.size() - 1);
      std::string got;
      ASSERT_EQ(decode(t, &got), ok ? Base64Decode::Ok : Base64Decode::Bad) << "byte " << v << " at " << at;
      if (ok) {
        ASSERT_EQ(got, by_hand(t)) << "byte " << v << " at " << at;
      }
    }
}

TEST(Base64, RoomTooSmallIsToldApart) {
  std::string got;
  EXPECT_EQ(decode("Zm9vYmFy", &got, 5), Base64Decode::TooLarge);
  EXPECT_EQ(decode("Zm9vYmE=", &got, 5), Base64Decode::Ok);  // exactly the room
  EXPECT_EQ(got, "fooba");
  EXPECT_EQ(decode("Zm9vYg==", &got, 4), Base64Decode::Ok);
  EXPECT_EQ(got, "foob");
}

}  // namespace
