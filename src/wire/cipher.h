// State and operations of the AES-128-CFB encryption layer of one control
// connection: key derivation, switching on, and in-place encrypt/decrypt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/crypto.h"

// AES block and key size; each direction's IV is one block.
constexpr size_t kFrpCipherKeySize = kAesKeySize;
constexpr size_t kFrpCipherIvSize = kAesBlockSize;
// The frp protocol's key derivation: PBKDF2-HMAC-SHA1 of the token with
// this salt and iteration count.
constexpr char kFrpKeySalt[] = "frp";
constexpr unsigned kFrpKeyIterations = 64;

struct frp_cipher_state {
  CfbStream *write_ctx;  // client to server (encrypting)
  CfbStream *read_ctx;   // server to client (decrypting)
  uint32_t write_ready;  // write_ctx is set and owned
  uint32_t read_ready;   // read_ctx is set and owned
  uint8_t key[kFrpCipherKeySize];
  uint8_t write_iv[kFrpCipherIvSize];
  uint32_t enabled;
  uint32_t write_iv_sent;
  uint32_t read_iv_received;
};

// Derives the layer's key from the token (PBKDF2-HMAC-SHA1, salt "frp", 64
// iterations). 0, or non-zero when the derivation failed.
int frp_derive_key(const char *token, uint8_t key[kFrpCipherKeySize]);

// Fills buf with random bytes from /dev/urandom, or from the C library's
// generator seeded with time and process id when that cannot be opened.
void frp_random_bytes(uint8_t *buf, size_t n);

// Switches the layer on for a new connection after a successful login: a
// fresh key derived from token and write IV, and a ready write cipher. 0,
// or -4 with the reason in *why.
int frp_cipher_enable(frp_cipher_state *st, const char *token, bool verbose, const char **why);

// Starts the write direction with key and iv (kept as write_iv), or the
// read direction with the server's IV. 0, or -4.
int frp_cipher_start_write(frp_cipher_state *st, const uint8_t iv[kFrpCipherIvSize]);
int frp_cipher_start_read(frp_cipher_state *st, const uint8_t iv[kFrpCipherIvSize]);

// En- or decrypt len bytes of buf in place, continuing the direction's
// stream. 0, or -4 when the layer or direction is not ready, len is
// negative or the cipher fails; nothing is allocated.
int frp_encrypt(frp_cipher_state *st, uint8_t *buf, int32_t len);
int frp_decrypt(frp_cipher_state *st, uint8_t *buf, int32_t len);

// Frees the ready streams and switches the layer off (used when the
// connection is dropped); harmless when called again.
void frp_cipher_release(frp_cipher_state *st);
