// Small shims over the few mbed TLS calls that differ between 2.28 and 3.x.
#pragma once

#include <mbedtls/version.h>

#include <cstddef>
#include <cstdint>

#if MBEDTLS_VERSION_MAJOR >= 3
#define QV_MBEDTLS3 1
#else
#define QV_MBEDTLS3 0
#endif

#include <mbedtls/net_sockets.h>  // MBEDTLS_ERR_NET_*
#include <mbedtls/ssl.h>
#if QV_MBEDTLS3 && defined(MBEDTLS_PSA_CRYPTO_C)
#include <psa/crypto.h>
#endif

// Minimum protocol TLS 1.2: 3.2 and later name versions directly.
inline void qv_ssl_conf_min_tls12(mbedtls_ssl_config *conf) {
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
  mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

// 3.x builds with PSA crypto (needed for TLS 1.3) must start it before any
// handshake; it is idempotent. 0 on success.
inline int qv_crypto_init() {
#if QV_MBEDTLS3 && defined(MBEDTLS_PSA_CRYPTO_C)
  return psa_crypto_init() == PSA_SUCCESS ? 0 : -1;
#else
  return 0;
#endif
}

// PBKDF2-HMAC-SHA1 into out; 0 on success. 3.3 and later take the digest
// type directly; older versions want a prepared HMAC context.
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
inline int qv_pbkdf2_hmac_sha1(const unsigned char *pw, size_t pw_len, const unsigned char *salt,
                               size_t salt_len, unsigned iterations, unsigned char *out,
                               uint32_t out_len) {
#if MBEDTLS_VERSION_NUMBER >= 0x03030000
  return mbedtls_pkcs5_pbkdf2_hmac_ext(MBEDTLS_MD_SHA1, pw, pw_len, salt, salt_len, iterations,
                                       out_len, out);
#else
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  int rc = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1);
  if (rc == 0)
    rc = mbedtls_pkcs5_pbkdf2_hmac(&md, pw, pw_len, salt, salt_len, iterations, out_len, out);
  mbedtls_md_free(&md);
  return rc;
#endif
}

// mbed TLS 3 with TLS 1.3 reports a session ticket that arrived after the
// handshake as a read result of its own; the connection is fine and the
// read is simply made again. 2.x never reports it.
inline bool qv_tls_is_new_ticket(int rc) {
#if QV_MBEDTLS3 && defined(MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
  return rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET;
#else
  (void)rc;
  return false;
#endif
}

// The description byte of the fatal alert a peer sent, read after the
// handshake reported MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE (3.x made the
// record's fields private).
inline int qv_ssl_last_alert(const mbedtls_ssl_context &ssl) {
#if QV_MBEDTLS3
  const unsigned char *msg = ssl.MBEDTLS_PRIVATE(in_msg);
#else
  const unsigned char *msg = ssl.in_msg;
#endif
  return msg ? msg[1] : -1;
}

// Private keys and key pairs: 3.x wants a random generator for both.
#include <mbedtls/pk.h>
inline int qv_pk_parse_key(mbedtls_pk_context *pk, const unsigned char *key, size_t len,
                           int (*f_rng)(void *, unsigned char *, size_t), void *p_rng) {
#if QV_MBEDTLS3
  return mbedtls_pk_parse_key(pk, key, len, nullptr, 0, f_rng, p_rng);
#else
  (void)f_rng;
  (void)p_rng;
  return mbedtls_pk_parse_key(pk, key, len, nullptr, 0);
#endif
}

inline int qv_pk_check_pair(const mbedtls_pk_context *pub, const mbedtls_pk_context *prv,
                            int (*f_rng)(void *, unsigned char *, size_t), void *p_rng) {
#if QV_MBEDTLS3
  return mbedtls_pk_check_pair(pub, prv, f_rng, p_rng);
#else
  (void)f_rng;
  (void)p_rng;
  return mbedtls_pk_check_pair(pub, prv);
#endif
}

// Whether the server sent a CertificateRequest, once the handshake has
// passed it. 3.x keeps that in its private handshake record, so there it
// reads false, and a handshake_failure alert is then not taken to be
// about the client certificate.
inline bool qv_ssl_cert_requested(const mbedtls_ssl_context &ssl) {
#if QV_MBEDTLS3
  (void)ssl;
  return false;
#else
  return ssl.client_auth != 0;
#endif
}

// A session's ticket and id, to tell two sessions apart.
struct QvSessionKey {
  const unsigned char *ticket;
  size_t ticket_len;
  const unsigned char *id;
  size_t id_len;
};
inline QvSessionKey qv_session_key(const mbedtls_ssl_session &s) {
#if QV_MBEDTLS3
#if defined(MBEDTLS_SSL_SESSION_TICKETS)
  return {s.MBEDTLS_PRIVATE(ticket), s.MBEDTLS_PRIVATE(ticket_len), s.MBEDTLS_PRIVATE(id),
          s.MBEDTLS_PRIVATE(id_len)};
#else
  return {nullptr, 0, s.MBEDTLS_PRIVATE(id), s.MBEDTLS_PRIVATE(id_len)};
#endif
#else
#if defined(MBEDTLS_SSL_SESSION_TICKETS)
  return {s.ticket, s.ticket_len, s.id, s.id_len};
#else
  return {nullptr, 0, s.id, s.id_len};
#endif
#endif
}
// The session a connection runs on (null before its handshake).
inline const mbedtls_ssl_session *qv_ssl_session(const mbedtls_ssl_context &ssl) {
#if QV_MBEDTLS3
  return ssl.MBEDTLS_PRIVATE(session);
#else
  return ssl.session;
#endif
}
