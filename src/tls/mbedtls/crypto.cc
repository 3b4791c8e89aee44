// The protocol's primitives on mbed TLS (2.28, and 3.x where a call
// differs): AES-128-CFB128 straight on the AES module, which keeps the
// stream's position between calls and works in place, MD5 through the
// generic digest interface and PBKDF2 with HMAC-SHA1.
#include "tls/crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/version.h>

#include <new>

// 3.3 and later derive PBKDF2 from a digest type; older versions want an
// HMAC context prepared by the caller.
#if MBEDTLS_VERSION_NUMBER >= 0x03030000
#define QV_MBEDTLS_PBKDF2_EXT 1
#else
#define QV_MBEDTLS_PBKDF2_EXT 0
#endif

struct CfbStream {
  mbedtls_aes_context aes;
  unsigned char iv[kAesBlockSize];  // the feedback block, moved on by every call
  size_t off;                       // bytes of the current block already used
  int mode;                         // MBEDTLS_AES_ENCRYPT or MBEDTLS_AES_DECRYPT
};

CfbStream *cfb_new(const uint8_t key[kAesKeySize], const uint8_t iv[kAesBlockSize], bool encrypt) {
  auto *s = new (std::nothrow) CfbStream;
  if (!s) return nullptr;
  mbedtls_aes_init(&s->aes);
  // CFB runs the block cipher forwards in both directions.
  if (mbedtls_aes_setkey_enc(&s->aes, key, static_cast<unsigned>(kAesKeySize * 8)) != 0) {
    cfb_free(s);
    return nullptr;
  }
  for (size_t i = 0; i < kAesBlockSize; ++i) s->iv[i] = iv[i];
  s->off = 0;
  s->mode = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
  return s;
}

bool cfb_update(CfbStream *s, uint8_t *buf, size_t n) {
  if (!s) return false;
  if (n == 0) return true;
  // Each input byte is read before its output byte is written, so the
  // buffer can be both.
  return mbedtls_aes_crypt_cfb128(&s->aes, s->mode, n, &s->off, s->iv, buf, buf) == 0;
}

void cfb_free(CfbStream *s) {
  if (!s) return;
  mbedtls_aes_free(&s->aes);  // zeroes the key schedule
  mbedtls_platform_zeroize(s->iv, sizeof s->iv);
  delete s;
}

bool md5_two(const void *a, size_t a_len, const void *b, size_t b_len, uint8_t out[kMd5Size]) {
  const mbedtls_md_info_t *md5 = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
  if (!md5) return false;
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  const bool ok = mbedtls_md_setup(&ctx, md5, 0) == 0 && mbedtls_md_starts(&ctx) == 0 &&
                  mbedtls_md_update(&ctx, static_cast<const unsigned char *>(a), a_len) == 0 &&
                  mbedtls_md_update(&ctx, static_cast<const unsigned char *>(b), b_len) == 0 &&
                  mbedtls_md_finish(&ctx, out) == 0;
  mbedtls_md_free(&ctx);
  return ok;
}

bool pbkdf2_sha1(const void *pw, size_t pw_len, const void *salt, size_t salt_len,
                 unsigned iterations, uint8_t *out, size_t out_len) {
  static const unsigned char kNone = 0;
  // 2.28 would take 0 iterations as 1; a count of none is refused everywhere.
  if (iterations == 0 || out_len > UINT32_MAX) return false;
  const auto *p = pw_len > 0 ? static_cast<const unsigned char *>(pw) : &kNone;
  const auto *s = salt_len > 0 ? static_cast<const unsigned char *>(salt) : &kNone;
  const auto key_len = static_cast<uint32_t>(out_len);
#if QV_MBEDTLS_PBKDF2_EXT
  return mbedtls_pkcs5_pbkdf2_hmac_ext(MBEDTLS_MD_SHA1, p, pw_len, s, salt_len, iterations,
                                       key_len, out) == 0;
#else
  const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  if (!sha1) return false;
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  int rc = mbedtls_md_setup(&md, sha1, 1);
  if (rc == 0) rc = mbedtls_pkcs5_pbkdf2_hmac(&md, p, pw_len, s, salt_len, iterations, key_len, out);
  mbedtls_md_free(&md);
  return rc == 0;
#endif
}

void secure_zero(void *p, size_t n) { mbedtls_platform_zeroize(p, n); }
