// Byte transport for server connections: TLS client set-up over mbed TLS,
// socket callbacks that never raise SIGPIPE, and exact-length reads/writes.
#include "wire/transport.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstdio>

#include "wire/mbedtls_compat.h"

namespace {

int fail(char *err, const char *what, int code) {
  if (err) snprintf(err, 512, "%s failed: -0x%04x", what, static_cast<unsigned>(-code));
  return -6;
}

}  // namespace

int qv_mbedtls_setup(mbedtls_ssl_context *ssl, mbedtls_ssl_config *conf,
                     mbedtls_entropy_context *entropy, mbedtls_ctr_drbg_context *drbg, int *bio_fd,
                     const char *server_name, mbedtls_x509_crt *ca_chain, char *err) {
  mbedtls_ssl_init(ssl);
  mbedtls_ssl_config_init(conf);
  mbedtls_entropy_init(entropy);
  mbedtls_ctr_drbg_init(drbg);

  int rc = mbedtls_ctr_drbg_seed(drbg, mbedtls_entropy_func, entropy, nullptr, 0);
  if (rc != 0) return fail(err, "mbedtls_ctr_drbg_seed", rc);
  rc = mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return fail(err, "mbedtls_ssl_config_defaults", rc);
#if QV_MBEDTLS3
  mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
  mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  if (ca_chain) mbedtls_ssl_conf_ca_chain(conf, ca_chain, nullptr);
  mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, drbg);
  rc = mbedtls_ssl_setup(ssl, conf);
  if (rc != 0) return fail(err, "mbedtls_ssl_setup", rc);
  rc = mbedtls_ssl_set_hostname(ssl, server_name);
  if (rc != 0) return fail(err, "mbedtls_ssl_set_hostname", rc);
  mbedtls_ssl_set_bio(ssl, bio_fd, qv_mbedtls_send, qv_mbedtls_recv, nullptr);
  return 0;
}

int qv_mbedtls_send(void *ctx, const unsigned char *buf, size_t len) {
  int fd = *static_cast<int *>(ctx);
  ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int qv_mbedtls_recv(void *ctx, unsigned char *buf, size_t len) {
  int fd = *static_cast<int *>(ctx);
  ssize_t n = recv(fd, buf, len, 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

int raw_io_recv(int sock, mbedtls_ssl_context *tls, void *buf, size_t n) {
  auto *p = static_cast<unsigned char *>(buf);
  size_t got = 0;
  int want_reads = 0;
  while (got < n) {
    if (tls) {
      int r = mbedtls_ssl_read(tls, p + got, n - got);
      if (r == MBEDTLS_ERR_SSL_WANT_READ) {
        if (++want_reads > kTlsWantReadLimit) return -6;
        continue;
      }
      if (r < 0) return -6;
      want_reads = 0;
      got += static_cast<size_t>(r);
    } else {
      ssize_t r = recv(sock, p + got, n - got, 0);
      if (r <= 0) return -6;
      got += static_cast<size_t>(r);
    }
  }
  return 0;
}

int raw_io_send(int sock, mbedtls_ssl_context *tls, const void *buf, size_t n) {
  auto *p = static_cast<const unsigned char *>(buf);
  size_t put = 0;
  while (put < n) {
    if (tls) {
      int r = mbedtls_ssl_write(tls, p + put, n - put);
      if (r == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (r < 0) return -6;
      put += static_cast<size_t>(r);
    } else {
      ssize_t r = send(sock, p + put, n - put, MSG_NOSIGNAL);
      if (r <= 0) return -6;
      put += static_cast<size_t>(r);
    }
  }
  return 0;
}
