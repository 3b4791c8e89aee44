// The TLS back end on mbed TLS: a configuration per connection, one random
// generator for the process, the trusted chain shared through the trust
// record, and the buffered socket under the library's I/O callbacks.
#include <arpa/inet.h>
#include <unistd.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "tls/client_cert.h"
#include "tls/mbedtls/compat.h"
#include "tls/tls.h"
#include "tls/tls_socket.h"
#include "util/io_result.h"

struct TlsTrust {
  mbedtls_x509_crt chain;
  int count = 0;
  std::atomic<int> refs{1};  // the loader's and every connection's
};

struct TlsSession {
  mbedtls_ssl_session s;
  char name[256] = "";  // the server name it was verified for
};

struct TlsIdentity {
  mbedtls_x509_crt chain;  // the leaf first
  mbedtls_pk_context key;
  std::atomic<int> refs{1};  // the loader's and every connection's
};

struct TlsConn {
  TlsSocket sock;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  TlsTrust *trust = nullptr;
  TlsIdentity *identity = nullptr;  // presented when the server asks
  CertVerdict verdict = CertVerdict::None;  // of the failure that ended it
  int read_code = 0;  // a failed read's handshake failure code (tls_read_failure)
  bool drained = false;  // tls_read_failure has read what had arrived
  char name[256] = "";  // read by the verify callback during the handshake
  bool verified = false;  // the verify callback saw the server's chain
  bool done = false;
  char detail[160] = "";
};

namespace {

// The random generator of every connection: one CTR-DRBG seeded once from
// the entropy source (whose state, HAVEGE's among it, is about 38 KiB, and
// whose start takes longer than a resumed handshake), behind a lock for the
// session threads of several tunnels. A child made by fork reseeds before
// its first draw, so that it does not repeat its parent's output.
struct SharedRandom {
  std::mutex mu;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool seeded = false;
  pid_t pid = 0;
  SharedRandom() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
};

// Never destroyed: connections of other threads may still draw from it
// while the process ends.
SharedRandom &shared_random() {
  static SharedRandom *r = new SharedRandom;
  return *r;
}

// Seeds the generator unless it is; 0 or mbed TLS's code.
int seed_random() {
  SharedRandom &r = shared_random();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.seeded) return 0;
  const int rc = mbedtls_ctr_drbg_seed(&r.drbg, mbedtls_entropy_func, &r.entropy, nullptr, 0);
  if (rc == 0) {
    r.seeded = true;
    r.pid = getpid();
  }
  return rc;
}

// The configuration's random callback.
int draw_random(void *, unsigned char *out, size_t len) {
  SharedRandom &r = shared_random();
  std::lock_guard<std::mutex> lock(r.mu);
  if (const pid_t pid = getpid(); pid != r.pid) {
    const int rc = mbedtls_ctr_drbg_reseed(&r.drbg, nullptr, 0);
    if (rc != 0) return rc;
    r.pid = pid;
  }
  return mbedtls_ctr_drbg_random(&r.drbg, out, len);
}

void drop(TlsTrust *t) {
  if (t && t->refs.fetch_sub(1) == 1) {
    mbedtls_x509_crt_free(&t->chain);
    delete t;
  }
}

void drop(TlsIdentity *id) {
  if (id && id->refs.fetch_sub(1) == 1) {
    mbedtls_x509_crt_free(&id->chain);
    mbedtls_pk_free(&id->key);
    delete id;
  }
}

// The verdict on the client certificate of the fatal alert the server sent.
CertVerdict alert_verdict(const TlsConn *t) {
  return client_cert_verdict(qv_ssl_last_alert(t->ssl), qv_ssl_cert_requested(t->ssl),
                             t->identity != nullptr);
}

int on_send(void *ctx, const unsigned char *buf, size_t len) {
  const ssize_t n = tls_socket_send(static_cast<TlsSocket *>(ctx), buf, len);
  if (n >= 0) return static_cast<int>(n);
  return n == kTlsSocketAgain ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

int on_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *s = static_cast<TlsSocket *>(ctx);
  const ssize_t n = tls_socket_recv(s, buf, len);
  if (n > 0) return static_cast<int>(n);
  if (n == kTlsSocketAgain) return MBEDTLS_ERR_SSL_WANT_READ;
  return s->eof && !s->recv_failed ? MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY : MBEDTLS_ERR_NET_RECV_FAILED;
}

// mbed TLS 2 matches the server name against the certificate's DNS names
// and common name only. A server dialled by address is matched against the
// address entries of its subject alternative names instead, and only
// against them, as OpenSSL and Go's clients match it.
int match_address_entry(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
  auto *t = static_cast<TlsConn *>(ctx);
  t->verified = true;  // a chain came: this handshake is a full one
  if (depth != 0) return 0;
  const char *name = t->name;
  unsigned char want[16];
  size_t want_len = 0;
  if (inet_pton(AF_INET, name, want) == 1)
    want_len = 4;
  else if (inet_pton(AF_INET6, name, want) == 1)
    want_len = 16;
  else
    return 0;
  constexpr int kAddressEntry = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
  bool found = false;
  for (const mbedtls_x509_sequence *san = &crt->subject_alt_names; san && !found; san = san->next)
    found = san->buf.tag == kAddressEntry && san->buf.len == want_len &&
            memcmp(san->buf.p, want, want_len) == 0;
  if (found)
    *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
  else
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  return 0;
}

// mbed TLS's own code as one of the shared failure codes.
int shared_code(TlsConn *t, int rc) {
  const mbedtls_ssl_context &ssl = t->ssl;
  if (rc == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) {
    t->verdict = alert_verdict(t);
    if (t->verdict != CertVerdict::None) return client_cert_code(t->verdict);
  }
  switch (rc) {
    case MBEDTLS_ERR_X509_CERT_VERIFY_FAILED:
      return kTlsErrVerify;
    case MBEDTLS_ERR_SSL_CA_CHAIN_REQUIRED:
      return kTlsErrNoCa;
    case MBEDTLS_ERR_SSL_TIMEOUT:
      return kTlsErrTimeout;
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
    case MBEDTLS_ERR_SSL_CONN_EOF:
      return kTlsErrClosed;
    case MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE:
      return qv_ssl_last_alert(ssl) == MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION ? kTlsErrVersion
                                                                              : kTlsErrAlert;
    case MBEDTLS_ERR_SSL_INVALID_RECORD:
      return kTlsErrNotTls;
    case MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION:
      return kTlsErrVersion;
    case MBEDTLS_ERR_NET_SEND_FAILED:
      return kTlsErrSend;
    case MBEDTLS_ERR_NET_RECV_FAILED:
      return kTlsErrRecv;
    default:
      return kTlsErrProtocol;
  }
}

}  // namespace

const char *tls_backend_name() { return "mbed TLS " MBEDTLS_VERSION_STRING; }

TlsTrust *tls_trust_load(std::span<const char *const> paths, const char **from) {
  auto *t = new (std::nothrow) TlsTrust;
  if (!t) return nullptr;
  mbedtls_x509_crt_init(&t->chain);
  for (const char *path : paths) {
    if (mbedtls_x509_crt_parse_file(&t->chain, path) == 0) {
      for (const mbedtls_x509_crt *p = &t->chain; p; p = p->next)
        if (p->version != 0) ++t->count;
      if (from) *from = path;
      return t;
    }
  }
  drop(t);
  return nullptr;
}

int tls_trust_count(const TlsTrust *t) { return t ? t->count : 0; }

void tls_trust_free(TlsTrust *t) { drop(t); }

void tls_identity_free(TlsIdentity *id) { drop(id); }

TlsIdentity *tls_identity_load(const char *cert_path, const char *key_path, char *err, size_t n) {
  ClientCertPem pem;
  if (!client_cert_read(cert_path, key_path, &pem, err, n)) return nullptr;
  auto *id = new (std::nothrow) TlsIdentity;
  if (!id) {
    snprintf(err, n, "out of memory");
    return nullptr;
  }
  mbedtls_x509_crt_init(&id->chain);
  mbedtls_pk_init(&id->key);
  // The random generator that mbed TLS 3 wants for the key's checks.
  bool ok = qv_crypto_init() == 0 && seed_random() == 0;
  if (!ok) snprintf(err, n, "the random generator failed");
  for (size_t i = 0; ok && i < pem.certs.size(); ++i) {
    const std::string &block = pem.certs[i];
    ok = mbedtls_x509_crt_parse(&id->chain, reinterpret_cast<const unsigned char *>(block.c_str()),
                                block.size() + 1) == 0;
    if (!ok) client_cert_bad_cert(cert_path, err, n);
  }
  if (ok) {
    ok = qv_pk_parse_key(&id->key, reinterpret_cast<const unsigned char *>(pem.key.c_str()),
                         pem.key.size() + 1, draw_random, nullptr) == 0;
    if (!ok) client_cert_bad_key(key_path, err, n);
  }
  if (ok) {
    ok = qv_pk_check_pair(&id->chain.pk, &id->key, draw_random, nullptr) == 0;
    if (!ok) client_cert_mismatch(cert_path, key_path, err, n);
  }
  if (!ok) {
    drop(id);
    return nullptr;
  }
  return id;
}

TlsConn *tls_conn_new(int fd, const char *server_name, TlsTrust *trust, TlsIdentity *identity,
                      char *err) {
  auto *t = new (std::nothrow) TlsConn;
  if (!t) {
    if (err) snprintf(err, kTlsErrorCap, "allocation failed");
    return nullptr;
  }
  t->sock.fd = fd;
  snprintf(t->name, sizeof t->name, "%s", server_name);
  mbedtls_ssl_init(&t->ssl);
  mbedtls_ssl_config_init(&t->conf);
  auto fail = [t, err](const char *what, int code) -> TlsConn * {
    if (err) snprintf(err, kTlsErrorCap, "%s failed: -0x%04x", what, static_cast<unsigned>(-code));
    tls_conn_free(t, false);
    return nullptr;
  };
  int rc = qv_crypto_init();
  if (rc != 0) return fail("psa_crypto_init", rc);
  rc = seed_random();
  if (rc != 0) return fail("mbedtls_ctr_drbg_seed", rc);
  rc = mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return fail("mbedtls_ssl_config_defaults", rc);
  qv_ssl_conf_min_tls12(&t->conf);
  mbedtls_ssl_conf_authmode(&t->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  if (trust && trust->count > 0) {
    trust->refs.fetch_add(1);
    t->trust = trust;
    mbedtls_ssl_conf_ca_chain(&t->conf, &trust->chain, nullptr);
  }
  if (identity) {
    identity->refs.fetch_add(1);
    t->identity = identity;
    rc = mbedtls_ssl_conf_own_cert(&t->conf, &identity->chain, &identity->key);
    if (rc != 0) return fail("mbedtls_ssl_conf_own_cert", rc);
  }
  mbedtls_ssl_conf_verify(&t->conf, match_address_entry, t);
  mbedtls_ssl_conf_rng(&t->conf, draw_random, nullptr);
  rc = mbedtls_ssl_setup(&t->ssl, &t->conf);
  if (rc != 0) return fail("mbedtls_ssl_setup", rc);
  rc = mbedtls_ssl_set_hostname(&t->ssl, t->name);
  if (rc != 0) return fail("mbedtls_ssl_set_hostname", rc);
  mbedtls_ssl_set_bio(&t->ssl, &t->sock, on_send, on_recv, nullptr);
  return t;
}

void tls_conn_free(TlsConn *t, bool notify) {
  if (!t) return;
  if (notify && t->done) {
    (void)mbedtls_ssl_close_notify(&t->ssl);
    (void)tls_socket_flush(&t->sock);
  }
  mbedtls_ssl_free(&t->ssl);
  mbedtls_ssl_config_free(&t->conf);
  drop(t->trust);
  drop(t->identity);
  delete t;
}

void tls_conn_resume(TlsConn *t, const TlsSession *s) {
  // A failed resumption falls back to a full, verifying handshake. A
  // resumed one does not look at the certificate again: a session is
  // offered only under the name it was verified for.
  if (s && strcmp(s->name, t->name) == 0) (void)mbedtls_ssl_set_session(&t->ssl, &s->s);
}

int tls_handshake_step(TlsConn *t) {
  int rc = mbedtls_ssl_handshake(&t->ssl);
  // What the step wrote goes out now; the rest waits for writability.
  const int sent = tls_socket_flush(&t->sock);
  if (sent < 0 && (rc == 0 || rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE))
    rc = MBEDTLS_ERR_NET_SEND_FAILED;
  if (rc == 0) {
    t->done = true;
    return 0;
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_READ) return sent == 0 ? kTlsWantWrite : kTlsWantRead;
  if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) return kTlsWantWrite;
  char text[120];
  mbedtls_strerror(rc, text, sizeof text);
  snprintf(t->detail, sizeof t->detail, "-0x%04x %s", static_cast<unsigned>(-rc), text);
  return shared_code(t, rc);
}

const char *tls_failure_detail(const TlsConn *t) { return t->detail[0] ? t->detail : "failed"; }

const char *tls_failure_note(const TlsConn *t) { return client_cert_note(t->verdict); }

int tls_read_failure(TlsConn *t) {
  // A write may have failed first, against a server that had sent its
  // alert and closed: what had arrived is read now, once.
  if (t->read_code == 0 && t->done && !t->drained) {
    t->drained = true;
    unsigned char buf[1024];
    for (int i = 0; i < 64 && tls_read(t, buf, sizeof buf) > 0; ++i) {
    }
  }
  return t->read_code;
}

const char *tls_version(const TlsConn *t) { return mbedtls_ssl_get_version(&t->ssl); }

TlsSession *tls_session_get(TlsConn *t) {
  auto *s = new (std::nothrow) TlsSession;
  if (!s) return nullptr;
  mbedtls_ssl_session_init(&s->s);
  if (mbedtls_ssl_get_session(&t->ssl, &s->s) != 0) {
    tls_session_free(s);
    return nullptr;
  }
  snprintf(s->name, sizeof s->name, "%s", t->name);
  return s;
}

void tls_session_free(TlsSession *s) {
  if (!s) return;
  mbedtls_ssl_session_free(&s->s);
  delete s;
}

bool tls_resumed(const TlsConn *t) { return t->done && !t->verified; }

TlsSession *tls_session_newer(TlsConn *t, const TlsSession *current) {
  const mbedtls_ssl_session *mine = t->done ? qv_ssl_session(t->ssl) : nullptr;
  if (!mine) return nullptr;
  const QvSessionKey a = qv_session_key(*mine);
  if (a.ticket_len == 0 && a.id_len == 0) return nullptr;  // nothing to resume it by
  if (current) {
    // The same ticket (or, without tickets, the same id) is the same session.
    const QvSessionKey b = qv_session_key(current->s);
    const bool same = a.ticket_len > 0 || b.ticket_len > 0
                          ? a.ticket_len == b.ticket_len && memcmp(a.ticket, b.ticket, a.ticket_len) == 0
                          : a.id_len == b.id_len && memcmp(a.id, b.id, a.id_len) == 0;
    if (same) return nullptr;
  }
  return tls_session_get(t);
}

ssize_t tls_read(TlsConn *t, void *buf, size_t n) {
  int r;
  do r = mbedtls_ssl_read(&t->ssl, static_cast<unsigned char *>(buf), n);
  while (qv_tls_is_new_ticket(r));
  if (r > 0) return r;
  // 0 is the transport ending without a close-notify: nothing more comes.
  if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return kWouldBlock;
  if (r == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) {
    // The server's verdict on the certificate after the handshake (TLS 1.3).
    t->verdict = alert_verdict(t);
    if (t->verdict != CertVerdict::None) t->read_code = client_cert_code(t->verdict);
  }
  return kFailed;
}

ssize_t tls_write(TlsConn *t, const void *buf, size_t n) {
  const int r = mbedtls_ssl_write(&t->ssl, static_cast<const unsigned char *>(buf), n);
  if (r > 0) return r;
  if (r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_WANT_READ) return kWouldBlock;
  return kFailed;
}

int tls_flush(TlsConn *t) { return tls_socket_flush(&t->sock); }

size_t tls_output_size(const TlsConn *t) { return t->sock.out_len - t->sock.out_off; }

bool tls_has_input(const TlsConn *t) {
  return tls_socket_has_input(t->sock) || mbedtls_ssl_get_bytes_avail(&t->ssl) > 0;
}
