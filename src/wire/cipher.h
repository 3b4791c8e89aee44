// State of the AES-128-CFB encryption layer of one control connection.
#pragma once

#include <mbedtls/cipher.h>

#include <cstdint>

struct frp_cipher_state {
  mbedtls_cipher_context_t write_ctx;  // client to server (encrypting)
  mbedtls_cipher_context_t read_ctx;   // server to client (decrypting)
  uint32_t write_ready;
  uint32_t read_ready;
  uint8_t key[16];
  uint8_t write_iv[16];
  uint32_t enabled;
  uint32_t write_iv_sent;
  uint32_t read_iv_received;
};
