// The protocol's primitives on OpenSSL 3's EVP interface: AES-128-CFB128 as
// an EVP cipher context (a stream mode, so any split of the input gives the
// same bytes), MD5 through a digest context and PBKDF2 with HMAC-SHA1.
#include "tls/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <new>

struct CfbStream {
  EVP_CIPHER_CTX *ctx;
};

namespace {

// EVP counts in int: longer buffers go through in pieces of this size.
constexpr size_t kEvpPiece = size_t{1} << 30;

}  // namespace

CfbStream *cfb_new(const uint8_t key[kAesKeySize], const uint8_t iv[kAesBlockSize], bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  auto *s = new (std::nothrow) CfbStream{ctx};
  if (!s) EVP_CIPHER_CTX_free(ctx);
  return s;
}

bool cfb_update(CfbStream *s, uint8_t *buf, size_t n) {
  if (!s) return false;
  // In place is allowed: CFB keeps no partial block of input back.
  while (n > 0) {
    const size_t piece = n < kEvpPiece ? n : kEvpPiece;
    int out = 0;
    if (EVP_CipherUpdate(s->ctx, buf, &out, buf, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(out) != piece)
      return false;
    buf += piece;
    n -= piece;
  }
  return true;
}

void cfb_free(CfbStream *s) {
  if (!s) return;
  EVP_CIPHER_CTX_free(s->ctx);  // clears the key schedule
  delete s;
}

bool md5_two(const void *a, size_t a_len, const void *b, size_t b_len, uint8_t out[kMd5Size]) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned int len = 0;
  const bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a, a_len) == 1 && EVP_DigestUpdate(ctx, b, b_len) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == kMd5Size;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool pbkdf2_sha1(const void *pw, size_t pw_len, const void *salt, size_t salt_len,
                 unsigned iterations, uint8_t *out, size_t out_len) {
  static const unsigned char kNone = 0;
  if (iterations == 0 || iterations > INT_MAX || pw_len > INT_MAX || salt_len > INT_MAX ||
      out_len > INT_MAX)
    return false;
  const auto *p = pw_len > 0 ? static_cast<const char *>(pw) : reinterpret_cast<const char *>(&kNone);
  const auto *s = salt_len > 0 ? static_cast<const unsigned char *>(salt) : &kNone;
  return PKCS5_PBKDF2_HMAC(p, static_cast<int>(pw_len), s, static_cast<int>(salt_len),
                           static_cast<int>(iterations), EVP_sha1(), static_cast<int>(out_len),
                           out) == 1;
}

void secure_zero(void *p, size_t n) { OPENSSL_cleanse(p, n); }
