// The privilege key: MD5 of token and decimal time stamp in lowercase hex,
// checked against RFC 1321's vectors that end in digits (the key always
// does) and against OpenSSL's MD5 for many other inputs.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "wire/auth_key.h"

namespace {

std::string key_of(const char *token, int64_t ts) {
  char out[kAuthKeySize];
  memset(out, 'x', sizeof out);
  compute_auth_key(token, ts, out);
  return std::string(out);
}

struct Case {
  const char *token;
  int64_t timestamp;
  const char *digest;
};

TEST(AuthKey, KnownAnswers) {
  const Case cases[] = {
      // RFC 1321 suite entries that end in digits, split into token and stamp.
      {"1234567890123456789012345678901234567890123456789012345678901234567890", 1234567890,
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0", 123456789,
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      // Computed with Python's hashlib.
      {"secret", 1700000000, "e37729af62f40f134311cffbc230178e"},
      {"", -5, "47c1b025fa18ea96c33fbb6718688c0f"},  // empty token: the digits alone
      {nullptr, -5, "47c1b025fa18ea96c33fbb6718688c0f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.token ? c.token : "(null)");
    EXPECT_EQ(c.digest, key_of(c.token, c.timestamp));
  }
}

TEST(AuthKey, MatchesReferenceForManyInputs) {
  const int64_t stamps[] = {0, 1, -1, 1700000000, INT64_MAX, INT64_MIN};
  std::string token;
  for (int len = 0; len < 130; len += 7) {
    token.assign(static_cast<size_t>(len), static_cast<char>('a' + len % 26));
    for (int64_t ts : stamps) {
      char digits[24];
      snprintf(digits, sizeof digits, "%" PRId64, ts);
      std::string msg = token + digits;
      unsigned char md[16];
      unsigned int n = 0;
      ASSERT_EQ(1, EVP_Digest(msg.data(), msg.size(), md, &n, EVP_md5(), nullptr));
      char hex[33];
      for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
      EXPECT_EQ(hex, key_of(token.c_str(), ts)) << msg;
    }
  }
}

}  // namespace
