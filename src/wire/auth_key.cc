// compute_auth_key: MD5 (through mbed TLS) of the token's bytes followed by
// the time stamp's decimal digits, written as lowercase hexadecimal.
#include "wire/auth_key.h"

#include <mbedtls/md.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Hashes the token and the time stamp's digits in one MD5 run and writes the hexadecimal text only
// after every digest step has succeeded, so a failure leaves out as the empty text.
constexpr size_t kMd5Size = 16;
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void compute_auth_key(const char *token, int64_t timestamp, char out[kAuthKeySize]) {
  out[0] = '\0';
  // The longest int64_t value, -9223372036854775808, takes 20 characters and a NUL, so 24 bytes
  // hold any stamp.
  char stamp[24];
  int stamp_len = snprintf(stamp, sizeof stamp, "%" PRId64, timestamp);
  const mbedtls_md_info_t *md5 = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
  if (!md5 || stamp_len < 0) return;
  mbedtls_md_context_t ctx;
  // Initialized before the setup, so the free below is valid whichever step of the chain fails.
  mbedtls_md_init(&ctx);
  unsigned char digest[kMd5Size];
  const auto *tok = reinterpret_cast<const unsigned char *>(token ? token : "");
  bool ok = mbedtls_md_setup(&ctx, md5, 0) == 0 && mbedtls_md_starts(&ctx) == 0 &&
            mbedtls_md_update(&ctx, tok, strlen(reinterpret_cast<const char *>(tok))) == 0 &&
            mbedtls_md_update(&ctx, reinterpret_cast<const unsigned char *>(stamp),
                              static_cast<size_t>(stamp_len)) == 0 &&
            mbedtls_md_finish(&ctx, digest) == 0;
  mbedtls_md_free(&ctx);
  if (!ok) return;
  for (size_t i = 0; i < kMd5Size; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0xf];
  }
  out[2 * kMd5Size] = '\0';
}
