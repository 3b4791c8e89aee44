// Byte transport under every server connection: TLS set-up, the socket I/O
// callbacks handed to mbed TLS, and the exact-length reader.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>

// Consecutive want-read results raw_io_recv tolerates over TLS (the fifth fails).
constexpr int kTlsWantReadLimit = 4;

// Prepares a TLS client: seeds the generator, loads client defaults (TLS 1.2
// at least, verification required), sets the CA chain (when given), the
// server name and the socket callbacks on *bio_fd. Returns 0, or -6 with the
// failure text in err (512 bytes).
int qv_mbedtls_setup(mbedtls_ssl_context *ssl, mbedtls_ssl_config *conf,
                     mbedtls_entropy_context *entropy, mbedtls_ctr_drbg_context *drbg, int *bio_fd,
                     const char *server_name, mbedtls_x509_crt *ca_chain, char *err);

// mbed TLS I/O callbacks; ctx is the address of a socket number.
int qv_mbedtls_send(void *ctx, const unsigned char *buf, size_t len);
int qv_mbedtls_recv(void *ctx, unsigned char *buf, size_t len);

// Reads exactly n bytes (n >= 1) from the socket, or through tls when given.
// Returns 0, or -6 when the peer closed, a read failed or timed out.
int raw_io_recv(int sock, mbedtls_ssl_context *tls, void *buf, size_t n);

// Sends all of buf on the socket (never raising SIGPIPE). 0, or -6.
int raw_io_send(int sock, mbedtls_ssl_context *tls, const void *buf, size_t n);
