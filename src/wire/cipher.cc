// The AES-128-CFB128 encryption layer of the control stream, over mbed TLS's
// generic cipher interface: each direction is one cipher stream that runs on
// across all messages of a connection.
#include "wire/cipher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <mbedtls/platform_util.h>

#include "qv_frp.h"
#include "qvutil.h"
#include "tls/mbedtls/compat.h"

namespace {

// Frames up to this size are en- or decrypted without a heap allocation.
constexpr int32_t kStackScratch = 512;

constexpr char kMsgKdfFailed[] = "PBKDF2 key derivation failed";
constexpr char kMsgNoCipher[] = "AES-128-CFB128 cipher not available";
constexpr char kMsgEncInit[] = "AES-128-CFB encrypt init failed";

const mbedtls_cipher_info_t *cfb_cipher() {
  return mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_CFB128);
}

// Sets one direction's context up with key and iv and marks it ready; a
// context that was ready before is released first, a failed one at once.
int start_direction(mbedtls_cipher_context_t *ctx, uint32_t *ready, const uint8_t *key,
                    const uint8_t *iv, mbedtls_operation_t op) {
  const mbedtls_cipher_info_t *info = cfb_cipher();
  if (!info) return QV_FRP_EPROTO;
  if (*ready) mbedtls_cipher_free(ctx);
  *ready = 0;
  mbedtls_cipher_init(ctx);
  bool ok = mbedtls_cipher_setup(ctx, info) == 0 &&
            mbedtls_cipher_setkey(ctx, key, static_cast<int>(kFrpCipherKeySize * 8), op) == 0 &&
            mbedtls_cipher_set_iv(ctx, iv, kFrpCipherIvSize) == 0 && mbedtls_cipher_reset(ctx) == 0;
  if (!ok) {
    mbedtls_cipher_free(ctx);
    return QV_FRP_EPROTO;
  }
  *ready = 1;
  return QV_FRP_OK;
}

int run_cipher(const frp_cipher_state *st, mbedtls_cipher_context_t *ctx, uint32_t ready,
               uint8_t *buf, int32_t len) {
  if (!st->enabled || !ready || len < 0) return QV_FRP_EPROTO;
  if (len == 0) return QV_FRP_OK;
  uint8_t stack_scratch[kStackScratch];
  uint8_t *scratch = stack_scratch;
  if (len > kStackScratch) {
    scratch = static_cast<uint8_t *>(malloc(static_cast<size_t>(len)));
    if (!scratch) return QV_FRP_ENOMEM;
  }
  size_t olen = 0;
  int rc = mbedtls_cipher_update(ctx, buf, static_cast<size_t>(len), scratch, &olen);
  if (rc == 0 && olen == static_cast<size_t>(len)) memcpy(buf, scratch, olen);
  if (scratch != stack_scratch) free(scratch);
  return rc == 0 && olen == static_cast<size_t>(len) ? QV_FRP_OK : QV_FRP_EPROTO;
}

}  // namespace

int frp_derive_key(const char *token, uint8_t key[kFrpCipherKeySize]) {
  static const unsigned char kNoPassword = 0;
  size_t len = token ? strlen(token) : 0;
  const auto *pw = len > 0 ? reinterpret_cast<const unsigned char *>(token) : &kNoPassword;
  return qv_pbkdf2_hmac_sha1(pw, len, reinterpret_cast<const unsigned char *>(kFrpKeySalt),
                             sizeof kFrpKeySalt - 1, kFrpKeyIterations, key, kFrpCipherKeySize);
}

void frp_random_bytes(uint8_t *buf, size_t n) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  if (fd >= 0) {
    while (got < n) {
      ssize_t r = read(fd, buf + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    close(fd);
  }
  if (got == n) return;
  srand(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(qv_getpid()));
  for (; got < n; ++got) buf[got] = static_cast<uint8_t>(rand() & 0xff);
}

int frp_cipher_enable(frp_cipher_state *st, const char *token, bool verbose, const char **why) {
  frp_cipher_release(st);
  memset(st, 0, sizeof *st);
  if (frp_derive_key(token, st->key) != 0) {
    *why = kMsgKdfFailed;
    return QV_FRP_EPROTO;
  }
  uint8_t iv[kFrpCipherIvSize];
  frp_random_bytes(iv, sizeof iv);
  if (!cfb_cipher()) {
    *why = kMsgNoCipher;
    return QV_FRP_EPROTO;
  }
  if (frp_cipher_start_write(st, iv) != 0) {
    *why = kMsgEncInit;
    return QV_FRP_EPROTO;
  }
  st->read_iv_received = 0;
  st->read_ready = 0;
  st->enabled = 1;
  st->write_iv_sent = 0;
  if (verbose) fprintf(stderr, "[frp] crypto layer initialized (AES-128-CFB)\n");
  return QV_FRP_OK;
}

int frp_cipher_start_write(frp_cipher_state *st, const uint8_t iv[kFrpCipherIvSize]) {
  memcpy(st->write_iv, iv, kFrpCipherIvSize);
  return start_direction(&st->write_ctx, &st->write_ready, st->key, iv, MBEDTLS_ENCRYPT);
}

int frp_cipher_start_read(frp_cipher_state *st, const uint8_t iv[kFrpCipherIvSize]) {
  int rc = start_direction(&st->read_ctx, &st->read_ready, st->key, iv, MBEDTLS_DECRYPT);
  if (rc == 0) st->read_iv_received = 1;
  return rc;
}

int frp_encrypt(frp_cipher_state *st, uint8_t *buf, int32_t len) {
  return run_cipher(st, &st->write_ctx, st->write_ready, buf, len);
}

int frp_decrypt(frp_cipher_state *st, uint8_t *buf, int32_t len) {
  return run_cipher(st, &st->read_ctx, st->read_ready, buf, len);
}

void frp_cipher_release(frp_cipher_state *st) {
  if (st->write_ready) mbedtls_cipher_free(&st->write_ctx);
  if (st->read_ready) mbedtls_cipher_free(&st->read_ctx);
  st->write_ready = 0;
  st->read_ready = 0;
  st->enabled = 0;
  // The key is not needed until the next switching on derives it again.
  mbedtls_platform_zeroize(st->key, sizeof st->key);
}
