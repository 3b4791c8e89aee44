// The encryption layer: key derivation, switching on, and AES-128-CFB128
// in place, checked against NIST vectors, PBKDF2 outputs computed with an
// independent tool, and OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "wire/cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns two hex digits into one byte, so "2b7e" gives 0x2b and 0x7e. An odd last digit is dropped,
// and std::stoi throws on a pair that doesn't begin with a hex digit.
Bytes unhex(const std::string &h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// NIST SP 800-38A, F.3.13 CFB128-AES128.Encrypt (F.3.14 is its inverse).
const Bytes kNistKey = unhex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kNistIv = unhex("000102030405060708090a0b0c0d0e0f");
// Four AES blocks, 64 bytes. CFB adds no padding, so the ciphertext below has the same length.
const Bytes kNistPlain = unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher = unhex(
    "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
    "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");

// PBKDF2-HMAC-SHA1(token, salt "frp", 64 iterations, 16 bytes), computed
// with `openssl kdf` and Python's hashlib.
struct KdfCase {
  const char *token;
  const char *key_hex;
};
const KdfCase kKdfCases[] = {
    {"", "cdc9dc4c472c37331281df4c232a8407"},
    {"secret", "8a69215e54aca50e54f738de611a87f9"},
    {"frp-token-123", "d828814ef07151ea220e8e1916702d4e"},
    {"a much longer token with spaces and punctuation!?", "072584c96158506264a5e31d4e736879"},
};

// Reference AES-128-CFB128 in one direction from OpenSSL.
Bytes openssl_cfb(const Bytes &key, const uint8_t *iv, const Bytes &in, bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // CFB works as a stream and gives one output byte for each input byte, so the update call
  // delivers everything and no final step is needed.
  Bytes out(in.size());
  int n = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv, encrypt ? 1 : 0));
  EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A state with the NIST key and both directions started with the NIST IV.
frp_cipher_state nist_state() {
  frp_cipher_state st{};
  // The start calls receive only the state and an IV, so the key has to be in the state before
  // them.
  memcpy(st.key, kNistKey.data(), 16);
  EXPECT_EQ(0, frp_cipher_start_write(&st, kNistIv.data()));
  EXPECT_EQ(0, frp_cipher_start_read(&st, kNistIv.data()));
  // Set by hand because frp_cipher_enable isn't used here: it would derive a key from a token and
  // choose its own IV, and the NIST vectors need fixed ones.
  st.enabled = 1;
  return st;
}

TEST(Cipher, NistVectorsInEverySplit) {
  // The splits run from 0 to 64 inclusive, so the two ends also try a call with length 0. A split
  // such as 5 leaves the second call to go on in the middle of a block.
  for (size_t split = 0; split <= kNistPlain.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    frp_cipher_state st = nist_state();
    Bytes buf = kNistPlain;
    const int32_t a = static_cast<int32_t>(split), b = static_cast<int32_t>(buf.size() - split);
    ASSERT_EQ(0, frp_encrypt(&st, buf.data(), a));
    ASSERT_EQ(0, frp_encrypt(&st, buf.data() + a, b));
    EXPECT_EQ(kNistCipher, buf);
    // Decryption has its own position in the stream. It begins at the IV even though encryption
    // has already moved 64 bytes on.
    ASSERT_EQ(0, frp_decrypt(&st, buf.data(), a));
    ASSERT_EQ(0, frp_decrypt(&st, buf.data() + a, b));
    EXPECT_EQ(kNistPlain, buf);
    frp_cipher_release(&st);
  }
}

TEST(Cipher, KeyDerivationMatchesReference) {
  for (const KdfCase &c : kKdfCases) {
    SCOPED_TRACE(c.token);
    uint8_t key[16];
    ASSERT_EQ(0, frp_derive_key(c.token, key));
    EXPECT_EQ(unhex(c.key_hex), Bytes(key, key + 16));
  }
  uint8_t key[16];
  // A null token must give the same key as an empty one.
  ASSERT_EQ(0, frp_derive_key(nullptr, key));
  EXPECT_EQ(unhex(kKdfCases[0].key_hex), Bytes(key, key + 16));
}

// One control stream's encryption layer, released at the end.
struct Layer {
  frp_cipher_state st{};
  ~Layer() { frp_cipher_release(&st); }
  int enable(const char *token, bool verbose = false) {
    const char *why = "";
    return frp_cipher_enable(&st, token, verbose, &why);
  }
};

TEST(Cipher, SwitchingOnDerivesKeyAndFreshIv) {
  Layer layer;
  ASSERT_EQ(0, layer.enable("secret"));
  const frp_cipher_state &st = layer.st;
  EXPECT_EQ(unhex("8a69215e54aca50e54f738de611a87f9"), Bytes(st.key, st.key + 16));
  EXPECT_EQ(1u, st.enabled);
  EXPECT_EQ(1u, st.write_ready);
  EXPECT_NE(nullptr, st.write_ctx);
  EXPECT_EQ(0u, st.read_ready);
  EXPECT_EQ(nullptr, st.read_ctx);
  EXPECT_EQ(0u, st.write_iv_sent);
  EXPECT_EQ(0u, st.read_iv_received);
  const Bytes first_iv(st.write_iv, st.write_iv + 16);

  qvtest::StderrCapture cap;
  ASSERT_EQ(0, layer.enable("secret", true));  // a new connection
  EXPECT_EQ("[frp] crypto layer initialized (AES-128-CFB)\n", cap.stop());
  EXPECT_EQ(unhex("8a69215e54aca50e54f738de611a87f9"), Bytes(st.key, st.key + 16));
  EXPECT_NE(first_iv, Bytes(st.write_iv, st.write_iv + 16));
}

TEST(Cipher, EncryptionRunsOnAcrossCallsLikeOpenSsl) {
  Layer layer;
  ASSERT_EQ(0, layer.enable("frp-token-123"));
  frp_cipher_state *st = &layer.st;
  const Bytes key(st->key, st->key + 16);
  // 5 bytes, 7 bytes, then a long frame.
  Bytes plain(5 + 7 + 5000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
  Bytes buf = plain;
  ASSERT_EQ(0, frp_encrypt(st, buf.data(), 5));
  ASSERT_EQ(0, frp_encrypt(st, buf.data() + 5, 7));
  ASSERT_EQ(0, frp_encrypt(st, buf.data() + 12, 5000));
  EXPECT_EQ(openssl_cfb(key, st->write_iv, plain, true), buf);

  // Reading: a 9-byte header and a 300-byte body in two calls equal one call.
  const uint8_t server_iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  Bytes msg(309);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  Bytes wire = openssl_cfb(key, server_iv, msg, true);
  ASSERT_EQ(0, frp_cipher_start_read(st, server_iv));
  EXPECT_EQ(1u, st->read_ready);
  EXPECT_EQ(1u, st->read_iv_received);
  ASSERT_EQ(0, frp_decrypt(st, wire.data(), 9));
  ASSERT_EQ(0, frp_decrypt(st, wire.data() + 9, 300));
  EXPECT_EQ(msg, wire);
}

TEST(Cipher, OperationsFailWhenNotReady) {
  Layer layer;
  Bytes buf = {1, 2, 3, 4};
  EXPECT_EQ(-4, frp_encrypt(&layer.st, buf.data(), 4));
  EXPECT_EQ(-4, frp_decrypt(&layer.st, buf.data(), 4));
  EXPECT_EQ(Bytes({1, 2, 3, 4}), buf);

  ASSERT_EQ(0, layer.enable("secret"));
  EXPECT_EQ(-4, frp_decrypt(&layer.st, buf.data(), 4));  // server IV not read yet
  EXPECT_EQ(Bytes({1, 2, 3, 4}), buf);
  EXPECT_EQ(-4, frp_encrypt(&layer.st, buf.data(), -1));

  frp_cipher_release(&layer.st);
  EXPECT_EQ(0u, layer.st.enabled);
  EXPECT_EQ(0u, layer.st.write_ready);
  EXPECT_EQ(nullptr, layer.st.write_ctx);
  EXPECT_EQ(-4, frp_encrypt(&layer.st, buf.data(), 4));
  EXPECT_EQ(Bytes({1, 2, 3, 4}), buf);
  frp_cipher_release(&layer.st);  // twice is harmless
}

TEST(Cipher, RandomBytesVary) {
  uint8_t a[16] = {}, b[16] = {};
  frp_random_bytes(a, sizeof a);
  frp_random_bytes(b, sizeof b);
  // Two independent 16-byte draws match by chance once in 2^128, so equal buffers mean the bytes
  // don't vary.
  EXPECT_NE(0, memcmp(a, b, sizeof a));
}

}  // namespace
