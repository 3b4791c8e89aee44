// The AES-128-CFB128 encryption layer of the control stream, over the TLS
// back end's primitives: each direction is one cipher stream that runs on
// across all messages of a connection, applied in place.
#include "wire/cipher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qv_frp.h"
#include "qvutil.h"
#include "tls/crypto.h"

namespace {

constexpr char kMsgKdfFailed[] = "PBKDF2 key derivation failed";
constexpr char kMsgEncInit[] = "AES-128-CFB encrypt init failed";

// Frees one direction's stream if it is ready.
void release_direction(CfbStream **ctx, uint32_t *ready) {
  if (*ready) cfb_free(*ctx);
  *ctx = nullptr;
  *ready = 0;
}

// Starts one direction's stream with key and iv and marks it ready; a
// stream that was ready before is freed first.
int start_direction(CfbStream **ctx, uint32_t *ready, const uint8_t *key, const uint8_t *iv,
                    bool encrypt) {
  release_direction(ctx, ready);
  CfbStream *s = cfb_new(key, iv, encrypt);
  if (!s) return QV_FRP_EPROTO;
  *ctx = s;
  *ready = 1;
  return QV_FRP_OK;
}

int run_cipher(const frp_cipher_state *st, CfbStream *ctx, uint32_t ready, uint8_t *buf,
               int32_t len) {
  if (!st->enabled || !ready || len < 0) return QV_FRP_EPROTO;
  if (len == 0) return QV_FRP_OK;
  return cfb_update(ctx, buf, static_cast<size_t>(len)) ? QV_FRP_OK : QV_FRP_EPROTO;
}

}  // namespace

int frp_derive_key(const char *token, uint8_t key[kFrpCipherKeySize]) {
  const size_t len = token ? strlen(token) : 0;
  return pbkdf2_sha1(token, len, kFrpKeySalt, sizeof kFrpKeySalt - 1, kFrpKeyIterations, key,
                     kFrpCipherKeySize)
             ? 0
             : -1;
}

void frp_random_bytes(uint8_t *buf, size_t n) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  if (fd >= 0) {
    // A read may deliver fewer bytes than asked, so got counts what has arrived and the next read
    // continues behind it.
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
  return start_direction(&st->write_ctx, &st->write_ready, st->key, iv, true);
}

int frp_cipher_start_read(frp_cipher_state *st, const uint8_t iv[kFrpCipherIvSize]) {
  int rc = start_direction(&st->read_ctx, &st->read_ready, st->key, iv, false);
  if (rc == 0) st->read_iv_received = 1;
  return rc;
}

int frp_encrypt(frp_cipher_state *st, uint8_t *buf, int32_t len) {
  return run_cipher(st, st->write_ctx, st->write_ready, buf, len);
}

int frp_decrypt(frp_cipher_state *st, uint8_t *buf, int32_t len) {
  return run_cipher(st, st->read_ctx, st->read_ready, buf, len);
}

void frp_cipher_release(frp_cipher_state *st) {
  release_direction(&st->write_ctx, &st->write_ready);
  release_direction(&st->read_ctx, &st->read_ready);
  st->enabled = 0;
  // The key is not needed until the next switching on derives it again.
  secure_zero(st->key, sizeof st->key);
}
