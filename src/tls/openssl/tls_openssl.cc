// The TLS back end on OpenSSL 3: one client context per trust store, a
// connection per SSL object over the shared buffered socket, read-ahead
// into large record buffers that are given back while empty.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "tls/client_cert.h"
#include "tls/tls.h"
#include "tls/tls_socket.h"
#include "util/io_result.h"

struct TlsTrust {
  SSL_CTX *ctx = nullptr;
  int count = 0;
};

struct TlsSession {
  SSL_SESSION *sess = nullptr;
  char name[256] = "";  // the server name it was verified for
};

// Each connection takes its own references to these.
struct TlsIdentity {
  X509 *leaf = nullptr;
  STACK_OF(X509) *chain = nullptr;
  EVP_PKEY *key = nullptr;
};

struct TlsConn {
  TlsSocket sock;
  SSL *ssl = nullptr;
  bool trusted = false;  // the store holds certificates
  bool done = false;     // the handshake finished
  bool starved = false;  // the last read wanted more from the socket
  bool sent = false;     // a client certificate is set
  bool asked = false;    // the server asked for a client certificate
  CertVerdict verdict = CertVerdict::None;  // of the failure that ended it
  int read_code = 0;     // a failed read's handshake failure code (tls_read_failure)
  bool drained = false;  // tls_read_failure has read what had arrived
  char detail[256] = "";
};

namespace {

// Bytes OpenSSL reads ahead per receive: several records at once.
constexpr size_t kReadAhead = 64 * 1024;

// The BIO between OpenSSL and the buffered socket.
int bio_write(BIO *b, const char *data, size_t len, size_t *written) {
  auto *s = static_cast<TlsSocket *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = tls_socket_send(s, data, len);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (n == kTlsSocketAgain) BIO_set_retry_write(b);
  return 0;
}

int bio_read(BIO *b, char *data, size_t len, size_t *got) {
  auto *s = static_cast<TlsSocket *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = tls_socket_recv(s, data, len);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  if (n == kTlsSocketAgain) BIO_set_retry_read(b);
  return 0;
}

long bio_ctrl(BIO *b, int cmd, long, void *) {
  auto *s = static_cast<TlsSocket *>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // records leave with tls_flush, after a whole step
    case BIO_CTRL_EOF:
      return s && s->eof ? 1 : 0;
    case BIO_CTRL_PENDING:
      return s ? static_cast<long>(s->in_len - s->in_off) : 0;
    case BIO_CTRL_WPENDING:
      return s ? static_cast<long>(s->out_len - s->out_off) : 0;
    default:
      return 0;
  }
}

int bio_create(BIO *b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD *socket_method() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv tls socket");
    if (m) {
      BIO_meth_set_write_ex(m, bio_write);
      BIO_meth_set_read_ex(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

SSL_CTX *make_ctx() {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
  // Sessions are kept by the caller (tls_session_get), not in a cache here.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// Adds the certificates of a PEM file to store, up to the first block that
// does not parse; their count, and *whole when nothing failed.
int load_pem(X509_STORE *store, const char *path, bool *whole) {
  *whole = false;
  BIO *in = BIO_new_file(path, "r");
  if (!in) {
    ERR_clear_error();
    return 0;
  }
  int count = 0;
  for (;;) {
    X509 *cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (!cert) {
      // The end of the file, or a block that is not a certificate.
      const unsigned long e = ERR_peek_last_error();
      *whole = count > 0 && ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      break;
    }
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  BIO_free(in);
  ERR_clear_error();
  return count;
}

bool is_address(const char *name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

// Keys are read without a passphrase (encrypted ones are refused before).
int no_passphrase(char *, int, int, void *) { return -1; }

// Called when the server's CertificateRequest arrives.
int on_cert_request(SSL *, void *arg) {
  static_cast<TlsConn *>(arg)->asked = true;
  return 1;
}

// The verdict on the client certificate of an alert among OpenSSL's
// reasons (None for any other reason).
CertVerdict alert_verdict(const TlsConn *t, int reason) {
  if (reason < SSL_AD_REASON_OFFSET || reason >= SSL_AD_REASON_OFFSET + 256) return CertVerdict::None;
  return client_cert_verdict(reason - SSL_AD_REASON_OFFSET, t->asked, t->sent);
}

int set_detail(TlsConn *t, int code, const char *text) {
  snprintf(t->detail, sizeof t->detail, "%s", text);
  ERR_clear_error();
  return code;
}

// The failure code of a handshake step that failed, with its detail.
int classify(TlsConn *t) {
  const unsigned long e = ERR_peek_error();
  const int reason = ERR_GET_REASON(e);
  char text[200] = "";
  if (e) ERR_error_string_n(e, text, sizeof text);
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long v = SSL_get_verify_result(t->ssl);
    return set_detail(t, t->trusted ? kTlsErrVerify : kTlsErrNoCa,
                      X509_verify_cert_error_string(v));
  }
  if (reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) return set_detail(t, kTlsErrVersion, text);
  if (const CertVerdict v = alert_verdict(t, reason); v != CertVerdict::None) {
    t->verdict = v;
    return set_detail(t, client_cert_code(v), text);
  }
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
    return set_detail(t, kTlsErrAlert, text);
  if (t->sock.send_failed) return set_detail(t, kTlsErrSend, "sending failed");
  if (t->sock.recv_failed) return set_detail(t, kTlsErrRecv, "receiving failed");
  if (t->sock.eof) return set_detail(t, kTlsErrClosed, "the server closed the connection");
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_WRONG_SSL_VERSION:
      return set_detail(t, kTlsErrNotTls, text);
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_UNSUPPORTED_SSL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return set_detail(t, kTlsErrVersion, text);
    default:
      return set_detail(t, kTlsErrProtocol, text[0] ? text : "handshake failed");
  }
}

}  // namespace

const char *tls_backend_name() {
  static char name[64];
  static std::once_flag once;
  std::call_once(once, [] {
    snprintf(name, sizeof name, "OpenSSL %s", OpenSSL_version(OPENSSL_VERSION_STRING));
  });
  return name;
}

TlsTrust *tls_trust_load(std::span<const char *const> paths, const char **from) {
  auto *t = new (std::nothrow) TlsTrust;
  if (!t) return nullptr;
  t->ctx = make_ctx();
  if (!t->ctx) {
    delete t;
    return nullptr;
  }
  X509_STORE *store = SSL_CTX_get_cert_store(t->ctx);
  for (const char *path : paths) {
    bool whole = false;
    t->count += load_pem(store, path, &whole);
    if (whole) {
      if (from) *from = path;
      return t;
    }
  }
  tls_trust_free(t);
  return nullptr;
}

int tls_trust_count(const TlsTrust *t) { return t ? t->count : 0; }

void tls_trust_free(TlsTrust *t) {
  if (!t) return;
  SSL_CTX_free(t->ctx);  // connections hold their own reference
  delete t;
}

void tls_identity_free(TlsIdentity *id) {
  if (!id) return;
  X509_free(id->leaf);
  sk_X509_pop_free(id->chain, X509_free);
  EVP_PKEY_free(id->key);
  delete id;
}

TlsIdentity *tls_identity_load(const char *cert_path, const char *key_path, char *err, size_t n) {
  ClientCertPem pem;
  if (!client_cert_read(cert_path, key_path, &pem, err, n)) return nullptr;
  auto *id = new (std::nothrow) TlsIdentity;
  if (!id || !(id->chain = sk_X509_new_null())) {
    tls_identity_free(id);
    snprintf(err, n, "out of memory");
    return nullptr;
  }
  auto refuse = [id](auto &&say) -> TlsIdentity * {
    ERR_clear_error();
    tls_identity_free(id);
    say();
    return nullptr;
  };
  for (const std::string &block : pem.certs) {
    BIO *in = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509 *x = in ? PEM_read_bio_X509(in, nullptr, no_passphrase, nullptr) : nullptr;
    BIO_free(in);
    if (!x) return refuse([&] { client_cert_bad_cert(cert_path, err, n); });
    if (!id->leaf) {
      id->leaf = x;
    } else if (sk_X509_push(id->chain, x) <= 0) {
      X509_free(x);
      return refuse([&] { snprintf(err, n, "out of memory"); });
    }
  }
  BIO *in = BIO_new_mem_buf(pem.key.data(), static_cast<int>(pem.key.size()));
  id->key = in ? PEM_read_bio_PrivateKey(in, nullptr, no_passphrase, nullptr) : nullptr;
  BIO_free(in);
  if (!id->key) return refuse([&] { client_cert_bad_key(key_path, err, n); });
  if (X509_check_private_key(id->leaf, id->key) != 1)
    return refuse([&] { client_cert_mismatch(cert_path, key_path, err, n); });
  // What the connections will do with it, once now: the system's security
  // level may refuse a small key or a weak signature.
  SSL_CTX *probe = make_ctx();
  const bool usable = probe && SSL_CTX_use_cert_and_key(probe, id->leaf, id->key, id->chain, 1) == 1;
  char why[200] = "";
  if (!usable) ERR_error_string_n(ERR_peek_error(), why, sizeof why);
  SSL_CTX_free(probe);
  if (!usable)
    return refuse([&] { snprintf(err, n, "tls_cert_file %s is refused by OpenSSL: %s", cert_path, why); });
  ERR_clear_error();
  return id;
}

TlsConn *tls_conn_new(int fd, const char *server_name, TlsTrust *trust, TlsIdentity *identity,
                      char *err) {
  auto fail = [err](const char *what) -> TlsConn * {
    if (err) snprintf(err, kTlsErrorCap, "%s failed", what);
    ERR_clear_error();
    return nullptr;
  };
  BIO_METHOD *method = socket_method();
  if (!method) return fail("BIO_meth_new");
  // Without a trust store the handshake still runs, to fail at the
  // server's certificate as it does with one that does not trust it.
  SSL_CTX *ctx = trust ? trust->ctx : make_ctx();
  if (!ctx) return fail("SSL_CTX_new");
  auto *t = new (std::nothrow) TlsConn;
  if (!t) {
    if (!trust) SSL_CTX_free(ctx);
    return fail("allocation");
  }
  t->sock.fd = fd;
  t->trusted = trust && trust->count > 0;
  t->ssl = SSL_new(ctx);
  if (!trust) SSL_CTX_free(ctx);  // the SSL object holds it now
  if (!t->ssl) {
    delete t;
    return fail("SSL_new");
  }
  SSL_set_cert_cb(t->ssl, on_cert_request, t);
  if (identity) {
    t->sent = true;
    if (SSL_use_cert_and_key(t->ssl, identity->leaf, identity->key, identity->chain, 1) != 1) {
      tls_conn_free(t, false);
      return fail("setting the client certificate");
    }
  }
  BIO *bio = BIO_new(method);
  if (!bio) {
    tls_conn_free(t, false);
    return fail("BIO_new");
  }
  BIO_set_data(bio, &t->sock);
  SSL_set_bio(t->ssl, bio, bio);
  bool ok = SSL_set_tlsext_host_name(t->ssl, server_name) == 1;
  if (ok && is_address(server_name))
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), server_name) == 1;
  else if (ok)
    ok = SSL_set1_host(t->ssl, server_name) == 1;
  if (!ok) {
    tls_conn_free(t, false);
    return fail("setting the server name");
  }
  SSL_set_connect_state(t->ssl);
  return t;
}

void tls_conn_free(TlsConn *t, bool notify) {
  if (!t) return;
  if (notify && t->done && t->ssl) {
    ERR_clear_error();
    (void)SSL_shutdown(t->ssl);
    (void)tls_socket_flush(&t->sock);
  } else if (t->done && t->ssl) {
    // OpenSSL takes a connection freed without its close-notify to have
    // been cut, and marks its session, which later connections share, as
    // not to be resumed; since TLS 1.1 an end without it does not stand in
    // the way of resuming (a fatal alert or error has marked it already).
    SSL_set_shutdown(t->ssl, SSL_get_shutdown(t->ssl) | SSL_SENT_SHUTDOWN);
  }
  SSL_free(t->ssl);
  ERR_clear_error();
  delete t;
}

namespace {

// The server name the connection checks and sends.
const char *server_name_of(const TlsConn *t) {
  const char *name = SSL_get_servername(t->ssl, TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

// Wraps a session of t (the caller's reference).
TlsSession *wrap_session(const TlsConn *t, SSL_SESSION *sess) {
  auto *s = new (std::nothrow) TlsSession;
  if (!s) {
    SSL_SESSION_free(sess);
    return nullptr;
  }
  s->sess = sess;
  snprintf(s->name, sizeof s->name, "%s", server_name_of(t));
  return s;
}

}  // namespace

void tls_conn_resume(TlsConn *t, const TlsSession *s) {
  // A resumed handshake does not look at the certificate again: a session
  // is offered only under the name it was verified for.
  if (s && s->sess && strcmp(s->name, server_name_of(t)) == 0) (void)SSL_set_session(t->ssl, s->sess);
}

int tls_handshake_step(TlsConn *t) {
  ERR_clear_error();
  const int r = SSL_do_handshake(t->ssl);
  const int sent = tls_socket_flush(&t->sock);
  if (r == 1) {
    t->done = true;
    if (sent < 0) return set_detail(t, kTlsErrSend, "sending failed");
    return 0;
  }
  switch (SSL_get_error(t->ssl, r)) {
    case SSL_ERROR_WANT_READ:
      if (sent < 0) return set_detail(t, kTlsErrSend, "sending failed");
      return sent == 0 ? kTlsWantWrite : kTlsWantRead;
    case SSL_ERROR_WANT_WRITE:
      return kTlsWantWrite;
    default:
      return classify(t);
  }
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

const char *tls_version(const TlsConn *t) { return SSL_get_version(t->ssl); }

TlsSession *tls_session_get(TlsConn *t) {
  SSL_SESSION *sess = SSL_get1_session(t->ssl);
  if (!sess) return nullptr;
  if (SSL_SESSION_is_resumable(sess) != 1) {
    SSL_SESSION_free(sess);
    return nullptr;
  }
  return wrap_session(t, sess);
}

void tls_session_free(TlsSession *s) {
  if (!s) return;
  SSL_SESSION_free(s->sess);
  delete s;
}

bool tls_resumed(const TlsConn *t) { return t->done && SSL_session_reused(t->ssl) == 1; }

TlsSession *tls_session_newer(TlsConn *t, const TlsSession *current) {
  // A ticket that arrives replaces the connection's session with a copy
  // that holds it; a resumption without one keeps the offered session.
  SSL_SESSION *sess = SSL_get0_session(t->ssl);
  if (!t->done || !sess || (current && current->sess == sess) || SSL_SESSION_is_resumable(sess) != 1 ||
      SSL_SESSION_up_ref(sess) != 1)
    return nullptr;
  return wrap_session(t, sess);
}

ssize_t tls_read(TlsConn *t, void *buf, size_t n) {
  ERR_clear_error();
  size_t got = 0;
  t->starved = false;
  if (SSL_read_ex(t->ssl, buf, n, &got) == 1) return static_cast<ssize_t>(got);
  switch (SSL_get_error(t->ssl, 0)) {
    case SSL_ERROR_WANT_READ:
      t->starved = true;
      return kWouldBlock;
    case SSL_ERROR_WANT_WRITE:
      return kWouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      if (const CertVerdict v = alert_verdict(t, ERR_GET_REASON(ERR_peek_error())); v != CertVerdict::None) {
        // The server's verdict on the certificate after the handshake (TLS 1.3).
        t->verdict = v;
        t->read_code = client_cert_code(v);
        ERR_clear_error();
        return kFailed;
      }
      // The end of the stream without a close-notify ends it as well.
      ERR_clear_error();
      return t->sock.eof && !t->sock.recv_failed ? 0 : kFailed;
  }
}

ssize_t tls_write(TlsConn *t, const void *buf, size_t n) {
  ERR_clear_error();
  size_t put = 0;
  if (SSL_write_ex(t->ssl, buf, n, &put) == 1) return static_cast<ssize_t>(put);
  switch (SSL_get_error(t->ssl, 0)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return kWouldBlock;
    default:
      ERR_clear_error();
      return kFailed;
  }
}

int tls_flush(TlsConn *t) { return tls_socket_flush(&t->sock); }

size_t tls_output_size(const TlsConn *t) { return t->sock.out_len - t->sock.out_off; }

bool tls_has_input(const TlsConn *t) {
  // Records read ahead count until a read has found only part of one
  // there: then the rest must come from the socket, and a wait may block.
  if (tls_socket_has_input(t->sock) || SSL_pending(t->ssl) > 0) return true;
  return !t->starved && SSL_has_pending(t->ssl) == 1;
}
