// Byte transport under every server connection: TLS set-up, the socket I/O
// callbacks handed to mbed TLS, the bounded handshake and the exact-length
// reader and writer.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Consecutive TLS want-read (or want-write) results tolerated by raw_io_recv
// and raw_io_send (the fifth fails).
constexpr int kTlsWantReadLimit = 4;
// Size of the error buffer qv_mbedtls_setup writes into.
constexpr size_t kTlsErrorCap = 512;
// Overall limit of one TLS handshake, and the longest single receive wait
// inside it (between two looks at the stop flag), in milliseconds.
constexpr int32_t kTlsHandshakeLimitMs = 30000;
constexpr int32_t kTlsHandshakeRoundMs = 200;

// Prepares a TLS client: seeds the generator, loads client defaults (TLS 1.2
// at least, verification required), sets the CA chain (when given), the
// server name and the socket callbacks on *bio_fd. Returns 0, or -6 with the
// failure text in err (kTlsErrorCap bytes). On failure the four contexts are
// initialised and must still be released (qv_mbedtls_release).
int qv_mbedtls_setup(mbedtls_ssl_context *ssl, mbedtls_ssl_config *conf,
                     mbedtls_entropy_context *entropy, mbedtls_ctr_drbg_context *drbg, int *bio_fd,
                     const char *server_name, mbedtls_x509_crt *ca_chain, char *err);

// Frees the four contexts of qv_mbedtls_setup; with notify, a close-notify
// is sent first (only for a completed handshake).
void qv_mbedtls_release(mbedtls_ssl_context *ssl, mbedtls_ssl_config *conf,
                        mbedtls_entropy_context *entropy, mbedtls_ctr_drbg_context *drbg,
                        bool notify);

// Runs the handshake of a set-up context on sock. Receive waits are cut into
// rounds of at most kTlsHandshakeRoundMs, so the stop flag and the overall
// limit (limit_ms; 0 or less: kTlsHandshakeLimitMs) are looked at between
// them; the socket's receive time-out is restored afterwards. Returns 0, or
// the mbed TLS code that ended it: MBEDTLS_ERR_SSL_TIMEOUT once the limit has
// passed, the last want-read/want-write code on a stop.
int qv_tls_handshake(mbedtls_ssl_context *ssl, int sock, const std::atomic<uint32_t> &stop,
                     int32_t limit_ms);

// mbed TLS I/O callbacks; ctx is the address of a socket number. A call
// interrupted by a signal is made again.
int qv_mbedtls_send(void *ctx, const unsigned char *buf, size_t len);
int qv_mbedtls_recv(void *ctx, unsigned char *buf, size_t len);

// A socket under a TLS connection driven by readiness (work connections):
// one receive takes up to kTlsBioCap bytes and hands mbed TLS its record
// headers and bodies from there, and records written are gathered until
// qv_tls_bio_flush sends them together, so that several records cost one
// system call instead of two or three each.
constexpr size_t kTlsBioCap = 64 * 1024;
struct qv_tls_bio {
  int fd;
  size_t in_off, in_len;    // received, not yet taken by mbed TLS
  size_t out_off, out_len;  // records gathered, not yet sent
  unsigned char in[kTlsBioCap];
  unsigned char out[kTlsBioCap];
};

// Empties b (its arrays stay untouched) and sets its socket.
void qv_tls_bio_reset(qv_tls_bio *b, int fd);
// Makes b the transport of ssl.
void qv_tls_bio_attach(mbedtls_ssl_context *ssl, qv_tls_bio *b);
// Sends the gathered records without waiting: 1 when none is left, 0 when
// the socket takes no more now, -1 when sending failed. Never raises SIGPIPE.
int qv_tls_bio_flush(qv_tls_bio *b);
inline bool qv_tls_bio_has_input(const qv_tls_bio &b) { return b.in_off < b.in_len; }
inline bool qv_tls_bio_has_output(const qv_tls_bio &b) { return b.out_off < b.out_len; }

// mbedtls_ssl_read, made again while it reports only a session ticket that
// a TLS 1.3 server sent (mbed TLS 3); otherwise its result unchanged.
int qv_tls_read(mbedtls_ssl_context *ssl, unsigned char *buf, size_t len);

// Milliseconds of the monotonic clock.
int64_t qv_monotonic_ms();

// Longest single readiness wait of a bounded read, between two looks at
// the stop flag and the deadline.
constexpr int kIoWaitSliceMs = 1000;

// Reads exactly n bytes (n >= 1) from the socket, or through tls when given.
// Returns 0, or -6 when the peer closed, a read failed or timed out (over
// TLS: the fifth time-out in a row). A signal does not end it.
int raw_io_recv(int sock, mbedtls_ssl_context *tls, void *buf, size_t n);

// Reads exactly n bytes like raw_io_recv, on a blocking or non-blocking
// socket, waiting for input in readiness waits of at most kIoWaitSliceMs
// (none while TLS holds decrypted bytes). Returns 0; -9 as soon as *stop
// (null: none) is set; -6 once deadline_ms (monotonic, 0: none) has
// passed, after a silence as long as the socket's receive time-out (five
// of them over TLS), when the peer closed or a read failed.
int raw_io_recv_bounded(int sock, mbedtls_ssl_context *tls, void *buf, size_t n,
                        const std::atomic<uint32_t> *stop, int64_t deadline_ms);

// Reads what has arrived, up to n bytes, without waiting (over TLS: what
// whole records hold). The count; 0 when nothing is there yet; -6 when the
// peer closed or the read failed.
int raw_io_recv_some(int sock, mbedtls_ssl_context *tls, void *buf, size_t n);

// Waits at most ms for input on the socket; TLS bytes already decrypted
// count as input. 1 ready (or the socket reports an error or hang-up), 0
// not yet (also after a signal), -6 the wait failed.
int qv_wait_readable(int sock, mbedtls_ssl_context *tls, int ms);

// Sends all of buf on the socket, or through tls when given, never raising
// SIGPIPE. Returns 0, or -6 (over TLS after the fifth time-out in a row).
// A signal does not end it.
int raw_io_send(int sock, mbedtls_ssl_context *tls, const void *buf, size_t n);
