// compute_auth_key: MD5 (from the TLS back end) of the token's bytes
// followed by the time stamp's decimal digits, written as lowercase
// hexadecimal.
#include "wire/auth_key.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tls/crypto.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void compute_auth_key(const char *token, int64_t timestamp, char out[kAuthKeySize]) {
  out[0] = '\0';
  char stamp[24];
  int stamp_len = snprintf(stamp, sizeof stamp, "%" PRId64, timestamp);
  if (stamp_len < 0) return;
  const char *tok = token ? token : "";
  uint8_t digest[kMd5Size];
  if (!md5_two(tok, strlen(tok), stamp, static_cast<size_t>(stamp_len), digest)) return;
  for (size_t i = 0; i < kMd5Size; ++i) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0xf];
  }
  out[2 * kMd5Size] = '\0';
}
