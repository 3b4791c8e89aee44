// Peers for the client tests: loopback listeners, a certificate authority
// made at test time with libcrypto, and a one-connection TLS test server
// (OpenSSL) that reads the TLS marker byte before its handshake.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/client.h"
#include "support/test_support.h"
#include "util/unique_fd.h"

namespace qvtest {

// Number of open descriptors of this process.
inline int open_fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory stream itself
}

// A TCP listener on 127.0.0.1 and an ephemeral port.
class Listener {
 public:
  // On a free port, or on port (a service that comes back where it was).
  explicit Listener(int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int one = 1;
    if (port != 0 && fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      throw std::runtime_error("listener set-up failed");
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }
  // Accepts one connection within timeout_ms, or returns -1.
  int accept_one(int timeout_ms = 5000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound once, then released).
inline int refused_port() {
  Listener l;
  return l.port();
}

// ---- Certificates made at test time ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

struct KeyCert {
  PkeyPtr key{nullptr, EVP_PKEY_free};
  X509Ptr cert{nullptr, X509_free};
};

inline std::string to_pem(X509 *cert) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char *data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

inline std::string to_pem(EVP_PKEY *key) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char *data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// An EC P-256 key with a certificate for common_name, signed by issuer (or
// self-signed when issuer is null). A CA gets basicConstraints CA:TRUE; a
// leaf gets dns_name as its subject alternative name.
inline KeyCert make_cert(const std::string &common_name, const KeyCert *issuer, bool is_ca,
                         const std::string &dns_name = "") {
  static std::atomic<long> serial{1};
  KeyCert kc;
  kc.key.reset(EVP_EC_gen("P-256"));
  kc.cert.reset(X509_new());
  X509 *x = kc.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, kc.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  auto add_ext = [&](int nid, const std::string &value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (is_ca) {
    add_ext(NID_basic_constraints, "critical,CA:TRUE");
    add_ext(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(NID_basic_constraints, "CA:FALSE");
    // "IP:<address>" names an address entry, anything else a DNS name.
    if (!dns_name.empty())
      add_ext(NID_subject_alt_name, dns_name.rfind("IP:", 0) == 0 ? dns_name : "DNS:" + dns_name);
  }
  X509_sign(x, issuer ? issuer->key.get() : kc.key.get(), EVP_sha256());
  return kc;
}

// The paths of a certificate and its key written as PEM files.
struct PemPair {
  std::string cert, key;
};

// A CA, a second CA nobody trusts, and server and client certificates
// signed by them, with the CA's certificate written to ca.pem in the
// test's directory.
struct TestPki {
  TempDir dir;
  KeyCert ca = make_cert("quenvale test CA", nullptr, true);
  KeyCert other_ca = make_cert("unrelated test CA", nullptr, true);
  std::string ca_file = dir.file("ca.pem");

  TestPki() { write_file(ca_file, to_pem(ca.cert.get())); }
  KeyCert server(const std::string &dns_name, bool by_other_ca = false) const {
    return make_cert(dns_name, by_other_ca ? &other_ca : &ca, false, dns_name);
  }
  // A server certificate of the trusted CA for dns_name, valid only between
  // now + from_s and now + until_s (both may lie in the past or the future).
  KeyCert server_dated(const std::string &dns_name, long from_s, long until_s) const {
    KeyCert kc = server(dns_name);
    X509_gmtime_adj(X509_getm_notBefore(kc.cert.get()), from_s);
    X509_gmtime_adj(X509_getm_notAfter(kc.cert.get()), until_s);
    X509_sign(kc.cert.get(), ca.key.get(), EVP_sha256());
    return kc;
  }
  // A client certificate for common_name (no alternative names).
  KeyCert client(const std::string &common_name, bool by_other_ca = false) const {
    return make_cert(common_name, by_other_ca ? &other_ca : &ca, false);
  }
  // Writes kc as name.pem and name.key in the test's directory.
  PemPair write(const std::string &name, const KeyCert &kc) const {
    PemPair p{dir.file(name + ".pem"), dir.file(name + ".key")};
    write_file(p.cert, to_pem(kc.cert.get()));
    write_file(p.key, to_pem(kc.key.get()));
    return p;
  }
};

// The common name of a certificate's subject ("" without one).
inline std::string common_name(X509 *cert) {
  char cn[256] = "";
  if (cert) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

// Makes ctx require a client certificate that verifies against ca.
inline void require_client_cert(SSL_CTX *ctx, const KeyCert &ca) {
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.cert.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // OpenSSL resumes a verified client's session only within a context.
  static const unsigned char kContext[] = "qvtest";
  SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
}

// Reads and drops what comes on fd until the other side closes it or
// quit_fd turns readable, 10 s at most between two events.
inline void wait_for_close_or(int fd, int quit_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {quit_fd, POLLIN, 0}};
  char b[256];
  while (poll(p, 2, 10000) > 0) {
    if (p[1].revents) return;
    if (p[0].revents && read(fd, b, sizeof b) <= 0) return;
  }
}

// ---- TLS test server ----

// Serves one connection on its own thread: accepts, reads the marker byte,
// runs the TLS handshake with the given certificate (unless silent), then
// hands the session to the script (none: wait until the client closes).
// Silent servers read the marker and then wait, saying nothing, until the
// client goes away or the server ends.
class TlsServer {
 public:
  using Script = std::function<void(SSL *ssl, int fd)>;

  TlsServer(const KeyCert &kc, Script script, bool silent = false)
      : script_(std::move(script)), silent_(silent) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, kc.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, kc.key.get());
    if (pipe2(quit_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    char b = 'q';
    (void)!write(quit_[1], &b, 1);
    join();
    close(quit_[0]);
    close(quit_[1]);
    SSL_CTX_free(ctx_);
  }
  // Protocol versions the server accepts (0: OpenSSL's own bound) and its
  // security level (-1: the default; 0 lets TLS 1.0 and 1.1 run).
  struct Limits {
    int min_version = 0;
    int max_version = 0;
    int security_level = -1;
    const KeyCert *client_ca = nullptr;  // require a client certificate it signed
  };
  TlsServer(const KeyCert &kc, const Limits &limits, Script script = nullptr)
      : script_(std::move(script)), silent_(false) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, kc.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, kc.key.get());
    if (limits.security_level >= 0) SSL_CTX_set_security_level(ctx_, limits.security_level);
    if (SSL_CTX_set_min_proto_version(ctx_, limits.min_version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx_, limits.max_version) != 1)
      throw std::runtime_error("TLS version limits refused");
    if (limits.client_ca) require_client_cert(ctx_, *limits.client_ca);
    if (pipe2(quit_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
  }
  TlsServer(const TlsServer &) = delete;
  TlsServer &operator=(const TlsServer &) = delete;

  int port() const { return listener_.port(); }
  // Waits for the server thread to finish its connection.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  int marker() const { return marker_.load(); }
  bool handshake_ok() const { return handshake_ok_.load(); }
  // After join: the common name of the client certificate the handshake
  // accepted ("" without one), and the version it ran.
  const std::string &client_cert() const { return client_cert_; }
  const std::string &version() const { return version_; }

  // Blocks, reading nothing, until the server is ended (10 s at most).
  void wait_for_quit() const {
    pollfd p{quit_[0], POLLIN, 0};
    poll(&p, 1, 10000);
  }

  // Blocks until the client closes fd or the server is ended.
  void wait_for_close(int fd) const { wait_for_close_or(fd, quit_[0]); }

 private:
  void serve() {
    // OpenSSL writes without MSG_NOSIGNAL: a client that is gone must not
    // kill the test; blocked here, the write fails with EPIPE instead.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    int fd = accept_quit_aware();
    if (fd < 0) return;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char m = 0;
    if (read(fd, &m, 1) == 1) marker_ = m;
    if (silent_) {
      wait_for_close(fd);
      close(fd);
      return;
    }
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      X509 *peer = SSL_get1_peer_certificate(ssl);
      client_cert_ = common_name(peer);
      X509_free(peer);
      version_ = SSL_get_version(ssl);
      handshake_ok_ = true;
      if (script_)
        script_(ssl, fd);
      else
        wait_for_close(fd);
    }
    SSL_free(ssl);
    close(fd);
  }
  int accept_quit_aware() {
    pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {quit_[0], POLLIN, 0}};
    if (poll(p, 2, 10000) <= 0 || p[1].revents) return -1;
    return accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  }

  Listener listener_;
  SSL_CTX *ctx_ = nullptr;
  Script script_;
  bool silent_;
  int quit_[2] = {-1, -1};
  std::atomic<int> marker_{-1};
  std::atomic<bool> handshake_ok_{false};
  std::string client_cert_, version_;  // written before handshake_ok_
  std::thread thread_;
};

// What an OpenSSL server with kc (and limits) answers to the client's
// hello records: its whole first flight, as it would send it. Empty when
// the hello is incomplete or refused.
inline std::string server_first_flight(const KeyCert &kc, const std::string &hello,
                                       const TlsServer::Limits &limits = {}) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  SSL_CTX_use_certificate(ctx.get(), kc.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), kc.key.get());
  if (limits.security_level >= 0) SSL_CTX_set_security_level(ctx.get(), limits.security_level);
  SSL_CTX_set_min_proto_version(ctx.get(), limits.min_version);
  SSL_CTX_set_max_proto_version(ctx.get(), limits.max_version);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO *in = BIO_new(BIO_s_mem());
  BIO *out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the SSL owns both now
  BIO_write(in, hello.data(), static_cast<int>(hello.size()));
  // Stops for the client's answer, with the flight written to out.
  if (SSL_accept(ssl.get()) != -1 || SSL_get_error(ssl.get(), -1) != SSL_ERROR_WANT_READ) {
    ERR_clear_error();
    return "";
  }
  char *data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A peer below TLS for one connection on its own thread: accepts, reads
// the marker byte and the client's first TLS record (its hello), then runs
// the script on the socket, which is closed afterwards. A script that sets
// SO_LINGER to 0 makes that close a reset.
class HelloPeer {
 public:
  using Script = std::function<void(HelloPeer &peer, int fd, const std::string &hello)>;

  explicit HelloPeer(Script script) : script_(std::move(script)) {
    if (pipe2(quit_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
  }
  ~HelloPeer() {
    char b = 'q';
    (void)!write(quit_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
    close(quit_[0]);
    close(quit_[1]);
  }
  HelloPeer(const HelloPeer &) = delete;
  HelloPeer &operator=(const HelloPeer &) = delete;

  int port() const { return listener_.port(); }
  int marker() const { return marker_.load(); }
  // Bytes of the client's first record read whole (0: none came whole).
  size_t hello_size() const { return hello_size_.load(); }

  // Sends all of text; false when the client is gone.
  static bool send_text(int fd, const std::string &text) {
    for (size_t at = 0; at < text.size();) {
      ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Makes the coming close of fd a reset.
  static void reset_on_close(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // Blocks until the client closes fd or the peer is ended (10 s at most).
  void wait_for_close(int fd) const { wait_for_close_or(fd, quit_[0]); }

 private:
  static bool read_exact(int fd, char *p, size_t n) {
    while (n > 0) {
      ssize_t k = read(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  void serve() {
    pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {quit_[0], POLLIN, 0}};
    if (poll(p, 2, 10000) <= 0 || p[1].revents) return;
    qvutil::UniqueFd owned(accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!owned.valid()) return;
    const int fd = owned.get();
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char m = 0;
    if (read(fd, &m, 1) == 1) marker_ = m;
    std::string hello(5, '\0');
    if (read_exact(fd, hello.data(), 5)) {
      const size_t body = static_cast<size_t>(static_cast<unsigned char>(hello[3])) << 8 |
                          static_cast<unsigned char>(hello[4]);
      hello.resize(5 + body);
      if (read_exact(fd, hello.data() + 5, body)) {
        hello_size_ = hello.size();
        script_(*this, fd, hello);
      }
    }
  }

  Listener listener_;
  Script script_;
  int quit_[2] = {-1, -1};
  std::atomic<int> marker_{-1};
  std::atomic<size_t> hello_size_{0};
  std::thread thread_;
};

// Options for a client of host:port (proxy "p" for local port 1).
inline qv_frp_options client_options(const char *host, int port, bool tls) {
  qv_frp_options o{};
  o.server_addr = host;
  o.server_port = port;
  o.proxy_name = "p";
  o.local_port = 1;
  o.use_tls = tls ? 1 : 0;
  return o;
}

// An open client, closed at the end of its scope.
struct ClientHandle {
  qv_frp_client *c = nullptr;
  explicit ClientHandle(const qv_frp_options &o) {
    if (qv_frp_open(&c, &o) != 0) throw std::runtime_error("open failed");
  }
  // A TLS client of 127.0.0.1:port (or addr) trusting ca_file and
  // expecting server_name; empty texts keep the defaults.
  ClientHandle(int port, const std::string &ca_file, const std::string &server_name,
               const char *addr = "127.0.0.1")
      : ClientHandle(client_options(addr, port, true)) {
    if (!ca_file.empty()) qv_frp_set_tls_ca_file(c, ca_file.c_str());
    if (!server_name.empty()) qv_frp_set_tls_server_name(c, server_name.c_str());
  }
  ~ClientHandle() { qv_frp_close(&c); }
  ClientHandle(const ClientHandle &) = delete;
  ClientHandle &operator=(const ClientHandle &) = delete;
  qv_frp_client *operator->() const { return c; }
};

}  // namespace qvtest
