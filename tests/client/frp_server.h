// A scripted frp server for the session tests: listens on 127.0.0.1, speaks
// the server side (yamux, Login, the AES-128-CFB control channel, work
// connections, a public port) with its own frames and OpenSSL's crypto.
//
// Use:
//   FrpServer srv({.token = "t"});            // FrpServerConfig: defaults = a well-behaved server
//   ... point a client at srv.port() ...
//   int pub = srv.public_port();              // opened by the first accepted NewProxy
//   FrpUser u; u.connect(pub); u.send_all("hi"); u.read_exact(2);
//
// Threads: one accept thread (frp port, public port, user deadlines), one
// thread per frp connection that alone does that connection's I/O in a
// non-blocking poll loop (other threads post commands to it), and for TLS one
// terminator thread per connection that relays between the TLS socket and a
// socketpair, so the frp logic only sees plain sockets. Everything recorded
// sits behind one mutex; every wait has a deadline; the destructor wakes all
// loops through a pipe and joins every thread.
//
// Server behaviour per connection (reject_logins refuses the first logins,
// as a server that is not ready yet does):
//  - first byte 0x17 with tls_cert set: TLS; otherwise plain;
//  - yamux server session; the client's SYN is acknowledged (after
//    ack_delay_ms, or never without ack_streams) with a window update that
//    raises the stream's window to max_stream_window;
//  - first message Login ('o'): control connection. The privilege key is
//    checked (MD5 hex of token + decimal timestamp); LoginResp ('1' or
//    login_resp_type) {"version":"0.68.1","run_id":...,"error":...}. After a
//    successful one both directions run AES-128-CFB: the server reads the
//    client's 16-byte IV, and sends its own IV in a data frame of its own
//    before its first encrypted message. NewProxy ('p') -> NewProxyResp
//    {"proxy_name","remote_addr":":N","error"} and pool_count ReqWorkConn;
//    Ping ('h') -> Pong ('4') {} while answer_pings;
//  - first message NewWorkConn ('w'): work connection; run id and privilege
//    key checked, then idle in the pool until a user takes it;
//  - a user of the public port takes an idle work connection, or sends a
//    ReqWorkConn and waits up to user_timeout_ms for the next one; with
//    refill_pool every match sends one more ReqWorkConn. StartWorkConn ('s')
//    {"proxy_name","src_addr","dst_addr","src_port","dst_port","error"}, then
//    bytes both ways with half-close: user EOF -> FIN (on a data frame, or a
//    window update with fin_on_window_update); client FIN (either frame
//    type) -> shutdown(SHUT_WR) of the user once all is delivered; RST ->
//    both closed at once; when both directions ended the work connection is
//    shut down gracefully (FIN, then read until the client closes);
//  - flow control: never more than the client's window in flight; the
//    server grants the client window as the user consumes, once half of
//    max_stream_window is free again (held back while set_window_hold);
//  - keepalive_ms > 0: a yamux ping on every connection at that interval;
//    RTTs recorded; an answer later than ping_timeout_ms closes the
//    connection and counts as late. Client pings are answered.
//  - a data frame beyond the server's receive window, a bad frame version,
//    an unknown frame type or a first message of another type closes the
//    connection and is counted.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/test_peers.h"
#include "util/unique_fd.h"

namespace qvtest {

// ---- Frames built by the test's own code ----
namespace frpwire {

constexpr uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
constexpr uint16_t kSyn = 0x1, kAck = 0x2, kFin = 0x4, kRst = 0x8;
constexpr size_t kHeaderSize = 12;
constexpr int32_t kInitialWindow = 262144;

struct Header {
  uint8_t version = 0, type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0, length = 0;
};

inline void put_header(uint8_t *p, uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
  p[0] = 0;
  p[1] = type;
  p[2] = static_cast<uint8_t>(flags >> 8);
  p[3] = static_cast<uint8_t>(flags);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    p[8 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
  }
}

inline Header get_header(const uint8_t *p) {
  Header h;
  h.version = p[0];
  h.type = p[1];
  h.flags = static_cast<uint16_t>(p[2] << 8 | p[3]);
  for (int i = 0; i < 4; ++i) {
    h.stream_id = h.stream_id << 8 | p[4 + i];
    h.length = h.length << 8 | p[8 + i];
  }
  return h;
}

inline std::vector<uint8_t> header(uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
  std::vector<uint8_t> b(kHeaderSize);
  put_header(b.data(), type, flags, id, len);
  return b;
}

// A data frame carrying payload.
inline std::vector<uint8_t> data_frame(uint32_t id, const std::string &payload, uint16_t flags = 0) {
  std::vector<uint8_t> b(kHeaderSize + payload.size());
  put_header(b.data(), kData, flags, id, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) memcpy(b.data() + kHeaderSize, payload.data(), payload.size());
  return b;
}

// An frp message: type byte, 8-byte big-endian length, body.
inline std::string message(char type, const std::string &body) {
  std::string m(9, '\0');
  m[0] = type;
  uint64_t n = body.size();
  for (int i = 0; i < 8; ++i) m[1 + i] = static_cast<char>(n >> (56 - 8 * i));
  return m + body;
}

inline uint64_t get_be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace frpwire

// ---- Crypto from OpenSSL's libcrypto ----
namespace frpcrypto {

inline std::string md5_hex(const std::string &s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

inline std::string privilege_key(const std::string &token, int64_t timestamp) {
  return md5_hex(token + std::to_string(timestamp));
}

// PBKDF2-HMAC-SHA1(token, "frp", 64 iterations), 16 bytes.
inline void derive_key(const std::string &token, uint8_t key[16]) {
  PKCS5_PBKDF2_HMAC_SHA1(token.data(), static_cast<int>(token.size()),
                         reinterpret_cast<const unsigned char *>("frp"), 3, 64, 16, key);
}

// One direction of AES-128-CFB128, continuing its stream across calls.
class Cfb {
 public:
  Cfb() = default;
  ~Cfb() { EVP_CIPHER_CTX_free(ctx_); }
  Cfb(const Cfb &) = delete;
  Cfb &operator=(const Cfb &) = delete;
  bool start(const uint8_t key[16], const uint8_t iv[16], bool encrypt) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = EVP_CIPHER_CTX_new();
    return ctx_ && EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key, iv, encrypt) == 1;
  }
  bool on() const { return ctx_ != nullptr; }
  bool update(uint8_t *buf, size_t n) {
    int out = 0;
    return ctx_ && EVP_CipherUpdate(ctx_, buf, &out, buf, static_cast<int>(n)) == 1;
  }

 private:
  EVP_CIPHER_CTX *ctx_ = nullptr;
};

}  // namespace frpcrypto

namespace frpsrv {

inline int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

inline void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline void set_linger_zero(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A non-blocking listener on 127.0.0.1 and an ephemeral port.
inline qvutil::UniqueFd listen_loopback(int *port) {
  qvutil::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), len) != 0 ||
      listen(fd.get(), 256) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
    throw std::runtime_error("frp test server: listener set-up failed");
  *port = ntohs(a.sin_port);
  return fd;
}

inline int peer_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A byte queue with room reserved at its end, so that reads land in place.
class ByteQueue {
 public:
  ByteQueue() = default;
  ~ByteQueue() { free(buf_); }
  ByteQueue(const ByteQueue &) = delete;
  ByteQueue &operator=(const ByteQueue &) = delete;
  size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  uint8_t *data() { return buf_ + head_; }
  void consume(size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Room for n more bytes at the end, returned; commit() what was written.
  uint8_t *prepare(size_t n) {
    if (cap_ - tail_ < n) {
      if (head_ > 0) {
        memmove(buf_, buf_ + head_, size());
        tail_ -= head_;
        head_ = 0;
      }
      if (cap_ - tail_ < n) {
        size_t cap = std::max({cap_ * 2, tail_ + n, size_t{65536}});
        auto *p = static_cast<uint8_t *>(realloc(buf_, cap));
        if (!p) throw std::bad_alloc();
        buf_ = p;
        cap_ = cap;
      }
    }
    return buf_ + tail_;
  }
  void commit(size_t n) { tail_ += n; }
  void append(const void *p, size_t n) {
    if (n == 0) return;
    memcpy(prepare(n), p, n);
    commit(n);
  }
  void release() {
    free(buf_);
    buf_ = nullptr;
    cap_ = head_ = tail_ = 0;
  }

 private:
  uint8_t *buf_ = nullptr;
  size_t cap_ = 0, head_ = 0, tail_ = 0;
};

inline std::string json_str(const std::string &s) {
  std::string o = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      o += '\\';
      o += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", ch);
      o += b;
    } else {
      o += static_cast<char>(ch);
    }
  }
  return o + "\"";
}

// The first member of that name, if it is a string / an integer.
inline std::string json_get_str(const rapidjson::Document &d, const char *key, bool *found = nullptr) {
  if (found) *found = false;
  if (!d.IsObject()) return "";
  auto it = d.FindMember(key);
  if (it == d.MemberEnd() || !it->value.IsString()) return "";
  if (found) *found = true;
  return std::string(it->value.GetString(), it->value.GetStringLength());
}
inline int64_t json_get_int(const rapidjson::Document &d, const char *key, int64_t dflt) {
  if (!d.IsObject()) return dflt;
  auto it = d.FindMember(key);
  if (it == d.MemberEnd() || !it->value.IsInt64()) return dflt;
  return it->value.GetInt64();
}
inline rapidjson::Document json_parse(const std::string &s) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(s.data(), s.size());
  return d;
}

// Relays between a TLS socket (server side) and a plain socket until both
// directions ended, an error, or end_fd / quit_fd becomes readable. Both
// sockets must be non-blocking. SIGPIPE is blocked on this thread since
// OpenSSL writes with write().
inline void tls_relay(SSL_CTX *ctx, int raw, int plain, int end_fd, int quit_fd,
                      std::atomic<int> *resumed, std::atomic<int> *client_certs) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  SSL *ssl = SSL_new(ctx);
  if (!ssl) {
    shutdown(plain, SHUT_RDWR);
    return;
  }
  SSL_set_fd(ssl, raw);
  std::vector<uint8_t> to_plain(65536), to_tls(65536);
  size_t tp_len = 0, tp_off = 0, tt_len = 0;
  bool handshaken = false, tls_eof = false, plain_eof = false, plain_shut = false, tls_shut = false;
  int64_t handshake_deadline = now_ms() + 10000;
  for (;;) {
    short raw_ev = 0, plain_ev = 0;
    bool failed = false;
    if (!handshaken) {
      ERR_clear_error();
      int r = SSL_accept(ssl);
      if (r == 1) {
        handshaken = true;
        if (SSL_session_reused(ssl)) ++*resumed;
        if (SSL_get0_peer_certificate(ssl)) ++*client_certs;
      } else {
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) raw_ev |= POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) raw_ev |= POLLOUT;
        else failed = true;
        if (now_ms() > handshake_deadline) failed = true;
      }
    }
    if (handshaken) {
      for (bool progress = true; progress && !failed;) {
        progress = false;
        if (tp_len == 0 && !tls_eof) {
          ERR_clear_error();
          int r = SSL_read(ssl, to_plain.data(), static_cast<int>(to_plain.size()));
          if (r > 0) {
            tp_len = static_cast<size_t>(r);
            tp_off = 0;
            progress = true;
          } else {
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ) raw_ev |= POLLIN;
            else if (e == SSL_ERROR_WANT_WRITE) raw_ev |= POLLOUT;
            else tls_eof = true;  // close-notify, EOF or a TLS failure all end this direction
          }
        }
        if (tp_len > 0) {
          ssize_t n = send(plain, to_plain.data() + tp_off, tp_len, MSG_NOSIGNAL);
          if (n > 0) {
            tp_off += static_cast<size_t>(n);
            tp_len -= static_cast<size_t>(n);
            progress = true;
          } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            plain_ev |= POLLOUT;
          } else {
            failed = true;
          }
        }
        if (tt_len == 0 && !plain_eof) {
          ssize_t n = recv(plain, to_tls.data(), to_tls.size(), 0);
          if (n > 0) {
            tt_len = static_cast<size_t>(n);
            progress = true;
          } else if (n == 0) {
            plain_eof = true;
          } else if (errno == EAGAIN || errno == EINTR) {
            plain_ev |= POLLIN;
          } else {
            plain_eof = true;
          }
        }
        if (tt_len > 0) {
          ERR_clear_error();
          int r = SSL_write(ssl, to_tls.data(), static_cast<int>(tt_len));
          if (r > 0) {
            tt_len = 0;
            progress = true;
          } else {
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ) raw_ev |= POLLIN;
            else if (e == SSL_ERROR_WANT_WRITE) raw_ev |= POLLOUT;
            else failed = true;
          }
        }
      }
      if (tls_eof && tp_len == 0 && !plain_shut) {
        shutdown(plain, SHUT_WR);
        plain_shut = true;
      }
      if (plain_eof && tt_len == 0 && !tls_shut) {
        ERR_clear_error();
        SSL_shutdown(ssl);  // close-notify, best effort
        shutdown(raw, SHUT_WR);
        tls_shut = true;
      }
      if (plain_shut && tls_shut) break;
    }
    if (failed) break;
    // A side with nothing wanted is left out, so that its hang-up cannot spin the loop.
    pollfd p[4] = {{raw_ev ? raw : -1, raw_ev, 0},
                   {plain_ev ? plain : -1, plain_ev, 0},
                   {end_fd, POLLIN, 0},
                   {quit_fd, POLLIN, 0}};
    if (poll(p, 4, handshaken ? 1000 : 200) < 0 && errno != EINTR) break;
    if (p[2].revents || p[3].revents) break;
  }
  SSL_free(ssl);
  shutdown(plain, SHUT_RDWR);
}

}  // namespace frpsrv

struct FrpServerConfig {
  std::string token = {};                 // shared secret; keys are checked against it
  const KeyCert *tls_cert = nullptr;  // offers TLS (plain connections are still served)
  const KeyCert *tls_client_ca = nullptr;  // with tls_cert: a client certificate it signed is required
  int tls_session_seconds = 0;  // with tls_cert, > 0: sessions (and their tickets) last this long
  std::string login_error = {};           // LoginResp "error", then the connection is closed
  int reject_logins = 0;                  // the first this many logins are refused ("busy")
  std::string proxy_error = {};           // NewProxyResp "error"; no public port then
  std::string start_error = {};           // StartWorkConn "error", then work conn and user closed
  std::string run_id = "srv-run-1";  // LoginResp "run_id"; empty: the member is left out
  bool echo_run_id = false;          // answer with the client's own run id instead
  char login_resp_type = '1';        // type byte of the LoginResp (another one tests the client)
  int relogin_delay_ms = 0;          // every LoginResp after the first is held back this long
  char proxy_resp_type = '2';        // type byte of the NewProxyResp
  bool check_keys = true;            // refuse wrong privilege keys and unknown run ids
  bool answer_pings = true;          // Pong for each Ping
  int keepalive_ms = 0;              // yamux ping to the client on every connection
  int ping_timeout_ms = 10000;       // a ping answer later than this closes the connection
  int ack_delay_ms = 0;              // delay of the stream ACK
  bool ack_streams = true;           // false: never acknowledge a stream
  bool coalesce_start = false;       // StartWorkConn and the user's first bytes in one frame
  int coalesce_wait_ms = 1000;       // how long to wait for those first bytes
  bool fin_on_window_update = false;  // user EOF as a window update with FIN (as hashicorp)
  bool refill_pool = true;           // one more ReqWorkConn each time a work conn is taken
  int user_timeout_ms = 10000;       // a user waits this long for a work connection
  int32_t max_stream_window = 262144;  // the server's receive window per stream
  uint32_t max_frame = 262144;       // largest data payload the server sends
};

// Counters of what happened, taken together under the server's lock.
struct FrpServerStats {
  int connections = 0;          // frp connections accepted
  int tls_connections = 0;      // of them with the TLS marker
  int control_connections = 0;  // connections whose first message was Login
  int logins = 0;               // LoginResp without an error
  int auth_failures = 0;        // wrong privilege key (Login, NewWorkConn) or unknown run id
  int proxies = 0;              // NewProxy accepted
  int work_connections = 0;     // NewWorkConn accepted
  int streams_opened = 0;       // SYNs received
  int extra_streams = 0;        // SYNs beyond the first of a connection (ignored)
  int req_work_conns_sent = 0;
  int start_work_conns_sent = 0;
  int pongs_sent = 0;
  int bad_ping_keys = 0;
  int users_accepted = 0;
  int users_timed_out = 0;      // no work connection came in time
  int bridges_done = 0;         // work connections that ended with both directions closed
  int window_violations = 0;    // data beyond the server's receive window
  int protocol_errors = 0;      // bad frame version or type, bad first message, huge body
  int goaways_received = 0;
  int rsts_received = 0;
  int pings_sent = 0;
  int pings_answered = 0;
  int pings_late = 0;           // no answer within ping_timeout_ms: connection closed
  int max_ping_rtt_ms = 0;
};

class FrpServer {
 public:
  explicit FrpServer(FrpServerConfig cfg = {}) : cfg_(std::move(cfg)) {
    answer_pings_ = cfg_.answer_pings;
    keepalive_ms_ = cfg_.keepalive_ms;
    ack_delay_ms_ = cfg_.ack_delay_ms;
    ack_streams_ = cfg_.ack_streams;
    if (cfg_.tls_cert) {
      tls_ctx_ = SSL_CTX_new(TLS_server_method());
      if (!tls_ctx_ || SSL_CTX_use_certificate(tls_ctx_, cfg_.tls_cert->cert.get()) != 1 ||
          SSL_CTX_use_PrivateKey(tls_ctx_, cfg_.tls_cert->key.get()) != 1) {
        SSL_CTX_free(tls_ctx_);
        throw std::runtime_error("frp test server: TLS set-up failed");
      }
      if (cfg_.tls_client_ca) require_client_cert(tls_ctx_, *cfg_.tls_client_ca);
      if (cfg_.tls_session_seconds > 0) SSL_CTX_set_timeout(tls_ctx_, cfg_.tls_session_seconds);
    }
    int q[2];
    accept_wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (pipe2(q, O_CLOEXEC) != 0 || !accept_wake_.valid()) {
      SSL_CTX_free(tls_ctx_);
      throw std::runtime_error("frp test server: pipe failed");
    }
    quit_r_.reset(q[0]);
    quit_w_.reset(q[1]);
    frp_listen_ = frpsrv::listen_loopback(&port_);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FrpServer() {
    stop_ = true;
    char b = 'q';
    (void)!write(quit_w_.get(), &b, 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      all = conns_;
    }
    for (auto &c : all)
      if (c->thread.joinable()) c->thread.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      idle_.clear();
      pending_.clear();
      control_.reset();
      conns_.clear();
    }
    SSL_CTX_free(tls_ctx_);
  }
  FrpServer(const FrpServer &) = delete;
  FrpServer &operator=(const FrpServer &) = delete;

  int port() const { return port_; }

  // The public port, opened by the first accepted NewProxy; -1 if none came in time.
  int public_port(int timeout_ms = 5000) {
    wait_until([this] { return public_port_.load() > 0; }, timeout_ms);
    return public_port_.load() > 0 ? public_port_.load() : -1;
  }

  // Bodies received, in order, by message type ('o', 'p', 'h', 'w', others),
  // decrypted where the control channel is encrypted.
  std::vector<std::string> bodies(char type) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = bodies_.find(type);
    return it == bodies_.end() ? std::vector<std::string>{} : it->second;
  }
  FrpServerStats stats() const {
    std::lock_guard<std::mutex> g(mu_);
    return stats_;
  }
  int logins() const { return stats().logins; }
  int control_connections() const { return stats().control_connections; }
  int work_connections() const { return stats().work_connections; }
  int max_ping_rtt_ms() const { return stats().max_ping_rtt_ms; }
  int pings_answered() const { return stats().pings_answered; }
  int pings_late() const { return stats().pings_late; }
  // TLS handshakes that resumed an earlier session instead of a full one.
  int tls_resumed() const { return tls_resumed_.load(); }
  // TLS handshakes that ended with a client certificate accepted.
  int tls_client_certs() const { return tls_client_certs_.load(); }
  // Work connections waiting in the pool, and users waiting for one.
  int idle_work_conns() const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(idle_.size());
  }
  int waiting_users() const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(pending_.size());
  }
  // One line per notable event, for failure messages.
  std::string log() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto &l : log_) out += l + "\n";
    return out;
  }

  // Polls pred every few milliseconds; true once it holds, false after timeout_ms.
  bool wait_until(const std::function<bool()> &pred, int timeout_ms) const {
    int64_t end = frpsrv::now_ms() + timeout_ms;
    for (;;) {
      if (pred()) return true;
      if (frpsrv::now_ms() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Commands on the current control connection (the last one logged in);
  // false when there is none.
  bool send_req_work_conn(int n = 1) {
    bool ok = true;
    for (int i = 0; i < n; ++i) ok = post_control(Cmd::msg('r', "{}")) && ok;
    return ok;
  }
  // A message on the control stream, encrypted once the cipher is on.
  bool send_control_msg(char type, const std::string &body) {
    return post_control(Cmd::msg(type, body));
  }
  // Bytes written as they are on the control connection (frames built by the test).
  bool send_control_raw(const std::vector<uint8_t> &bytes) {
    return post_control(Cmd::raw(std::string(bytes.begin(), bytes.end())));
  }
  bool go_away() { return post_control(Cmd::raw(vec_str(frpwire::header(frpwire::kGoAway, 0, 0, 0)))); }

  // Closes every frp connection (RST via SO_LINGER 0 when rst) and waits
  // up to 5 s until their threads are done. Users on them are closed too.
  void drop_all(bool rst) {
    std::vector<std::shared_ptr<Conn>> targets;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto &c : conns_)
        if (!c->finished) targets.push_back(c);
    }
    for (auto &c : targets) c->post(Cmd::drop(rst));
    wait_until(
        [&] {
          for (auto &c : targets)
            if (!c->finished) return false;
          return true;
        },
        5000);
  }

  void set_answer_pings(bool on) { answer_pings_ = on; }
  void set_keepalive_ms(int ms) {
    keepalive_ms_ = ms;
    wake_all();
  }
  void set_ack_delay_ms(int ms) { ack_delay_ms_ = ms; }
  void set_ack_streams(bool on) { ack_streams_ = on; }
  // Silent: the server stops reading and answering anything (commands the
  // test posts still go out).
  void set_silent(bool on) {
    silent_ = on;
    wake_all();
  }
  // Held: no window is granted on work streams, so the client's send window
  // closes; released, what is due is granted at once.
  void set_window_hold(bool on) {
    window_hold_ = on;
    wake_all();
  }

 private:
  // A command posted to a connection's thread.
  struct Cmd {
    enum Kind { kRaw, kMsg, kDrop, kStart } kind = kRaw;
    std::string bytes;
    char type = 0;
    bool rst = false;
    qvutil::UniqueFd user;
    int src_port = 0;
    int64_t deadline = 0;
    static Cmd raw(std::string b) {
      Cmd c;
      c.kind = kRaw;
      c.bytes = std::move(b);
      return c;
    }
    static Cmd msg(char type, std::string body) {
      Cmd c;
      c.kind = kMsg;
      c.type = type;
      c.bytes = std::move(body);
      return c;
    }
    static Cmd drop(bool rst) {
      Cmd c;
      c.kind = kDrop;
      c.rst = rst;
      return c;
    }
  };

  struct PendingUser {
    qvutil::UniqueFd fd;
    int src_port = 0;
    int64_t deadline = 0;
  };

  static std::string vec_str(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

  // ---- One frp connection, served by its own thread ----
  class Conn {
   public:
    enum Kind { kUnknown, kControl, kWork };

    Conn(FrpServer &srv, qvutil::UniqueFd fd, int id) : srv_(srv), io_(std::move(fd)), id_(id) {
      wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      tls_end_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }

    std::thread thread;
    std::atomic<bool> finished{false};

    // Queues a command and wakes the thread; false once the thread is ending.
    bool post(Cmd c) {
      {
        std::lock_guard<std::mutex> g(qmu_);
        if (dead_) return false;
        cmds_.push_back(std::move(c));
      }
      wake();
      return true;
    }
    void wake() {
      uint64_t one = 1;
      (void)!write(wake_.get(), &one, sizeof one);
    }

    void run() {
      try {
        if (classify()) loop();
      } catch (const std::exception &e) {
        srv_.note("conn " + std::to_string(id_) + ": " + e.what());
      }
      finish();
    }

   private:
    const FrpServerConfig &cfg() const { return srv_.cfg_; }
    std::string tag() const { return "conn " + std::to_string(id_) + ": "; }

    // Waits for the first byte: 0x17 with TLS configured starts the
    // terminator and the frp logic continues on a socketpair.
    bool classify() {
      frpsrv::set_nonblocking(io_.get());
      frpsrv::set_nodelay(io_.get());
      for (;;) {
        pollfd p[2] = {{io_.get(), POLLIN, 0}, {srv_.quit_r_.get(), POLLIN, 0}};
        if (poll(p, 2, 1000) < 0 && errno != EINTR) return false;
        if (p[1].revents) return false;
        if (p[0].revents) break;
      }
      uint8_t b = 0;
      ssize_t n = recv(io_.get(), &b, 1, MSG_PEEK);
      if (n <= 0) return n < 0 && errno == EAGAIN ? classify() : false;
      if (b == 0x17 && srv_.tls_ctx_) {
        (void)!recv(io_.get(), &b, 1, 0);
        int sp[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sp) != 0) return false;
        raw_ = std::move(io_);
        io_.reset(sp[0]);
        qvutil::UniqueFd other(sp[1]);
        tls_ = true;
        srv_.bump(&FrpServerStats::tls_connections);
        int raw = raw_.get(), end = tls_end_.get(), quit = srv_.quit_r_.get();
        SSL_CTX *ctx = srv_.tls_ctx_;
        std::atomic<int> *resumed = &srv_.tls_resumed_;
        std::atomic<int> *client_certs = &srv_.tls_client_certs_;
        tls_thread_ = std::thread([ctx, raw, end, quit, resumed, client_certs, pair = std::move(other)] {
          frpsrv::tls_relay(ctx, raw, pair.get(), end, quit, resumed, client_certs);
        });
      }
      return true;
    }

    // ---- The poll loop ----
    void loop() {
      int64_t now = frpsrv::now_ms();
      for (;;) {
        if (!take_commands()) return;
        bool silent = srv_.silent_;
        now = frpsrv::now_ms();
        if (!silent && !timers(now)) return;
        if (!silent) pump();
        if (!flush_out()) return;
        if (ending_) return;
        if (sock_eof_ && (!bridging_ || to_user_.empty() || !user_.valid())) return;
        if (bridging_ && bridge_finished()) {
          srv_.bump(&FrpServerStats::bridges_done);
          graceful_ = true;
          return;
        }

        pollfd p[5];
        int n = 0;
        p[n++] = {srv_.quit_r_.get(), POLLIN, 0};
        p[n++] = {wake_.get(), POLLIN, 0};
        short sev = 0;
        if (!silent && !sock_eof_) sev |= POLLIN;
        if (!out_.empty()) sev |= POLLOUT;
        // A socket with nothing wanted is left out, so that its hang-up cannot spin the loop.
        int sock_i = n;
        p[n++] = {sev ? io_.get() : -1, sev, 0};
        if (user_.valid() && !silent) {
          short uev = 0;
          if (starting_ || can_read_user()) uev |= POLLIN;
          if (!to_user_.empty()) uev |= POLLOUT;
          p[n++] = {uev ? user_.get() : -1, uev, 0};
        }
        int timeout = silent ? 250 : next_timer(now);
        if (poll(p, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) return;
        if (p[0].revents) return;
        if (p[1].revents) {
          uint64_t v;
          (void)!read(wake_.get(), &v, sizeof v);
        }
        if (srv_.silent_) continue;
        if (p[sock_i].revents & (POLLIN | POLLHUP | POLLERR)) {
          if (!read_sock()) return;
        }
        // User I/O is tried by pump() on every pass.
      }
    }

    int next_timer(int64_t now) const {
      int64_t t = now + 250;
      if (ack_due_) t = std::min(t, ack_due_);
      if (srv_.keepalive_ms_ > 0) t = std::min(t, ping_out_ ? ping_sent_ + cfg().ping_timeout_ms + 1 : next_ping_);
      if (starting_) t = std::min(t, start_deadline_);
      return static_cast<int>(std::max<int64_t>(0, t - now));
    }

    bool take_commands() {
      std::deque<Cmd> cmds;
      {
        std::lock_guard<std::mutex> g(qmu_);
        cmds.swap(cmds_);
      }
      for (auto &c : cmds) {
        switch (c.kind) {
          case Cmd::kRaw:
            out_.append(c.bytes.data(), c.bytes.size());
            break;
          case Cmd::kMsg:
            if (c.type == 'r') srv_.bump(&FrpServerStats::req_work_conns_sent);
            send_message(c.type, c.bytes);
            break;
          case Cmd::kDrop:
            rst_close_ = c.rst;
            srv_.note(tag() + (c.rst ? "dropped with RST" : "dropped"));
            return false;
          case Cmd::kStart:
            start_work(std::move(c));
            break;
        }
      }
      return true;
    }

    // Stream ACK, keepalive pings and their deadline, the coalescing wait.
    bool timers(int64_t now) {
      if (ack_due_ && now >= ack_due_) {
        ack_due_ = 0;
        grant(true);
      }
      int ka = srv_.keepalive_ms_;
      if (ka > 0) {
        if (ping_out_ && now - ping_sent_ > cfg().ping_timeout_ms) {
          srv_.bump(&FrpServerStats::pings_late);
          srv_.note(tag() + "keepalive ping not answered in time, closing");
          return false;
        }
        if (next_ping_ == 0) next_ping_ = now + ka;
        if (!ping_out_ && now >= next_ping_) {
          uint8_t h[12];
          frpwire::put_header(h, frpwire::kPing, frpwire::kSyn, 0, ++ping_value_);
          out_.append(h, 12);
          ping_out_ = true;
          ping_sent_ = now;
          next_ping_ = now + ka;
          srv_.bump(&FrpServerStats::pings_sent);
        }
      } else {
        next_ping_ = 0;
      }
      if (starting_ && now >= start_deadline_) send_start(true);
      return true;
    }

    // ---- Reading and parsing the client's frames ----
    bool read_sock() {
      for (int i = 0; i < 4; ++i) {
        uint8_t *p = in_.prepare(kReadChunk);
        ssize_t n = recv(io_.get(), p, kReadChunk, 0);
        if (n > 0) {
          in_.commit(static_cast<size_t>(n));
          if (static_cast<size_t>(n) < kReadChunk) break;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          sock_eof_ = true;
          break;
        } else {
          break;
        }
      }
      return parse();
    }

    bool parse() {
      for (;;) {
        if (data_left_ > 0) {
          size_t n = std::min<size_t>(in_.size(), data_left_);
          if (n == 0) break;
          on_payload(in_.data(), n);
          in_.consume(n);
          data_left_ -= static_cast<uint32_t>(n);
          if (data_left_ == 0 && !on_data_end()) return false;
          continue;
        }
        if (in_.size() < frpwire::kHeaderSize) break;
        frpwire::Header h = frpwire::get_header(in_.data());
        in_.consume(frpwire::kHeaderSize);
        if (!on_frame(h)) return false;
      }
      if (!bridging_ && !process_messages()) return false;
      if (!bridging_) grant(false);
      return true;
    }

    bool protocol_error(const std::string &what) {
      srv_.bump(&FrpServerStats::protocol_errors);
      srv_.note(tag() + what);
      return false;
    }

    bool on_frame(const frpwire::Header &h) {
      using namespace frpwire;
      if (h.version != 0) return protocol_error("frame version " + std::to_string(h.version));
      if ((h.type == kData || h.type == kWindowUpdate) && (h.flags & kSyn)) open_stream(h.stream_id);
      bool ours = stream_id_ != 0 && h.stream_id == stream_id_;
      switch (h.type) {
        case kData:
          cur_ = h;
          if (ours) {
            if (static_cast<int64_t>(h.length) > recv_window_) {
              srv_.bump(&FrpServerStats::window_violations);
              return protocol_error("data frame of " + std::to_string(h.length) +
                                    " bytes beyond the receive window of " + std::to_string(recv_window_));
            }
            recv_window_ -= static_cast<int32_t>(h.length);
          }
          data_left_ = h.length;
          return data_left_ > 0 || on_data_end();
        case kWindowUpdate:
          if (ours) {
            send_window_ += h.length;
            stream_flags(h.flags);
            flush_stream_out();
          }
          return !rst_;
        case kPing:
          if (h.flags & kSyn) {
            uint8_t b[12];
            put_header(b, kPing, kAck, 0, h.length);
            out_.append(b, 12);
          } else if ((h.flags & kAck) && ping_out_ && h.length == ping_value_) {
            ping_out_ = false;
            int rtt = static_cast<int>(frpsrv::now_ms() - ping_sent_);
            std::lock_guard<std::mutex> g(srv_.mu_);
            srv_.stats_.pings_answered++;
            srv_.stats_.max_ping_rtt_ms = std::max(srv_.stats_.max_ping_rtt_ms, rtt);
          }
          return true;
        case kGoAway:
          srv_.bump(&FrpServerStats::goaways_received);
          srv_.note(tag() + "GoAway from the client");
          return false;
        default:
          return protocol_error("frame type " + std::to_string(h.type));
      }
    }

    void open_stream(uint32_t id) {
      srv_.bump(&FrpServerStats::streams_opened);
      if (stream_id_ != 0) {
        if (id != stream_id_) srv_.bump(&FrpServerStats::extra_streams);
        return;
      }
      stream_id_ = id;
      if (!srv_.ack_streams_) return;
      int delay = srv_.ack_delay_ms_;
      if (delay <= 0)
        grant(true);
      else
        ack_due_ = frpsrv::now_ms() + delay;
    }

    void stream_flags(uint16_t flags) {
      if (flags & frpwire::kFin) remote_fin_ = true;
      if (flags & frpwire::kRst) {
        rst_ = true;
        srv_.bump(&FrpServerStats::rsts_received);
      }
    }

    void on_payload(const uint8_t *p, size_t n) {
      if (stream_id_ == 0 || cur_.stream_id != stream_id_) return;  // another stream: dropped
      (bridging_ ? to_user_ : sin_).append(p, n);
    }

    bool on_data_end() {
      if (stream_id_ != 0 && cur_.stream_id == stream_id_) stream_flags(cur_.flags);
      return !rst_;
    }

    // Parses whole messages out of the stream bytes, decrypting on the
    // control connection once the cipher is on.
    bool process_messages() {
      for (;;) {
        frpsrv::ByteQueue *src = &sin_;
        if (decrypt_on_) {
          if (!rcipher_.on()) {
            if (sin_.size() < 16) return true;
            if (!rcipher_.start(key_, sin_.data(), false)) return protocol_error("read cipher failed");
            sin_.consume(16);
          }
          if (!sin_.empty()) {
            size_t n = sin_.size();
            uint8_t *p = plain_.prepare(n);
            memcpy(p, sin_.data(), n);
            rcipher_.update(p, n);
            plain_.commit(n);
            sin_.consume(n);
          }
          src = &plain_;
        }
        if (work_ready_ || ending_ || src->size() < 9) return true;
        uint64_t len = frpwire::get_be64(src->data() + 1);
        if (len > kMaxBody) return protocol_error("message body of " + std::to_string(len) + " bytes");
        if (src->size() < 9 + len) return true;
        char type = static_cast<char>(src->data()[0]);
        std::string body(reinterpret_cast<const char *>(src->data()) + 9, len);
        src->consume(9 + len);
        if (!on_message(type, body)) return false;
      }
    }

    bool on_message(char type, const std::string &body) {
      {
        std::lock_guard<std::mutex> g(srv_.mu_);
        srv_.bodies_[type].push_back(body);
      }
      if (kind_ == kUnknown) {
        if (type == 'o') return on_login(body);
        if (type == 'w') return on_new_work_conn(body);
        return protocol_error(std::string("first message of type '") + type + "'");
      }
      if (kind_ == kControl) {
        if (type == 'p') return on_new_proxy(body);
        if (type == 'h') return on_ping(body);
      }
      return true;
    }

    bool key_ok(const rapidjson::Document &d) const {
      if (!cfg().check_keys) return true;
      std::string key = frpsrv::json_get_str(d, "privilege_key");
      int64_t ts = frpsrv::json_get_int(d, "timestamp", INT64_MIN);
      return ts != INT64_MIN && key == frpcrypto::privilege_key(cfg().token, ts);
    }

    bool on_login(const std::string &body) {
      kind_ = kControl;
      srv_.bump(&FrpServerStats::control_connections);
      rapidjson::Document d = frpsrv::json_parse(body);
      std::string err = cfg().login_error;
      if (err.empty() && srv_.logins_refused_.fetch_add(1) < cfg().reject_logins) err = "server busy, try later";
      if (err.empty() && !key_ok(d)) {
        err = "invalid privilege key";
        srv_.bump(&FrpServerStats::auth_failures);
      }
      std::string client_run_id = frpsrv::json_get_str(d, "run_id");
      std::string run_id = cfg().echo_run_id ? client_run_id : cfg().run_id;
      std::string resp = "{\"version\":\"0.68.1\"";
      if (!run_id.empty() && err.empty()) resp += ",\"run_id\":" + frpsrv::json_str(run_id);
      resp += ",\"error\":" + frpsrv::json_str(err) + "}";
      if (cfg().relogin_delay_ms > 0 && srv_.logins_seen_.fetch_add(1) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(cfg().relogin_delay_ms));
      send_message(cfg().login_resp_type, resp);
      if (!err.empty()) {
        srv_.note(tag() + "login refused: " + err);
        graceful_ = true;
        ending_ = true;
        return true;
      }
      pool_count_ = static_cast<int>(std::clamp<int64_t>(frpsrv::json_get_int(d, "pool_count", 0), 0, 64));
      frpcrypto::derive_key(cfg().token, key_);
      decrypt_on_ = encrypt_on_ = true;
      {
        std::lock_guard<std::mutex> g(srv_.mu_);
        srv_.stats_.logins++;
        srv_.run_ids_.insert(run_id.empty() ? client_run_id : run_id);
        srv_.control_ = srv_.find_locked(this);
        srv_.log_.push_back(tag() + "login, run id " + (run_id.empty() ? client_run_id : run_id));
      }
      return true;
    }

    bool on_new_proxy(const std::string &body) {
      rapidjson::Document d = frpsrv::json_parse(body);
      std::string name = frpsrv::json_get_str(d, "proxy_name");
      std::string err = cfg().proxy_error;
      std::string resp = "{\"proxy_name\":" + frpsrv::json_str(name);
      if (err.empty()) resp += ",\"remote_addr\":\":" + std::to_string(srv_.open_public(name)) + "\"";
      resp += ",\"error\":" + frpsrv::json_str(err) + "}";
      send_message(cfg().proxy_resp_type, resp);
      if (!err.empty()) {
        srv_.note(tag() + "proxy refused: " + err);
        return true;
      }
      srv_.bump(&FrpServerStats::proxies);
      for (int i = 0; i < pool_count_; ++i) {
        srv_.bump(&FrpServerStats::req_work_conns_sent);
        send_message('r', "{}");
      }
      return true;
    }

    bool on_ping(const std::string &body) {
      rapidjson::Document d = frpsrv::json_parse(body);
      if (!key_ok(d)) srv_.bump(&FrpServerStats::bad_ping_keys);
      if (srv_.answer_pings_) {
        srv_.bump(&FrpServerStats::pongs_sent);
        send_message('4', "{}");
      }
      return true;
    }

    bool on_new_work_conn(const std::string &body) {
      kind_ = kWork;
      rapidjson::Document d = frpsrv::json_parse(body);
      std::string run_id = frpsrv::json_get_str(d, "run_id");
      bool known;
      {
        std::lock_guard<std::mutex> g(srv_.mu_);
        known = srv_.run_ids_.count(run_id) > 0;
      }
      if (cfg().check_keys && (!known || !key_ok(d))) {
        srv_.bump(&FrpServerStats::auth_failures);
        srv_.note(tag() + "work connection refused (run id " + run_id + ")");
        graceful_ = true;
        ending_ = true;
        return true;
      }
      work_ready_ = true;
      std::lock_guard<std::mutex> g(srv_.mu_);
      srv_.stats_.work_connections++;
      srv_.idle_.push_back(srv_.find_locked(this));
      srv_.match_locked();
      return true;
    }

    // ---- Writing towards the client ----

    // Frames queued stream bytes as far as the client's window allows.
    void flush_stream_out() {
      while (!stream_out_.empty() && send_window_ > 0 && stream_id_ != 0) {
        size_t n = std::min<size_t>({stream_out_.size(), static_cast<size_t>(send_window_), cfg().max_frame});
        uint8_t *p = out_.prepare(12 + n);
        frpwire::put_header(p, frpwire::kData, 0, stream_id_, static_cast<uint32_t>(n));
        memcpy(p + 12, stream_out_.data(), n);
        out_.commit(12 + n);
        stream_out_.consume(n);
        send_window_ -= static_cast<int64_t>(n);
      }
    }

    // One frp message on the stream; on the control connection after login
    // it is encrypted, with the server's IV in a frame of its own first.
    void send_message(char type, const std::string &body) {
      std::string m = frpwire::message(type, body);
      auto *p = reinterpret_cast<uint8_t *>(m.data());
      if (encrypt_on_) {
        if (!wcipher_.on()) {
          uint8_t iv[16];
          RAND_bytes(iv, sizeof iv);
          wcipher_.start(key_, iv, true);
          stream_out_.append(iv, sizeof iv);
          flush_stream_out();
        }
        wcipher_.update(p, m.size());
      }
      stream_out_.append(p, m.size());
      flush_stream_out();
    }

    // Grants the client window on the stream, like hashicorp yamux: once
    // half of the maximum window is free again (or always with an ACK).
    void grant(bool ack) {
      if (stream_id_ == 0) return;
      int64_t max = cfg().max_stream_window;
      int64_t buffered = static_cast<int64_t>(to_user_.size() + sin_.size() + plain_.size()) +
                         (cur_.stream_id == stream_id_ ? data_left_ : 0);
      int64_t delta = (max - buffered) - recv_window_;
      if (srv_.window_hold_ && kind_ != kControl) delta = 0;
      if (delta < 0) delta = 0;
      if (!ack && delta < max / 2) return;
      if (!ack && delta == 0) return;
      recv_window_ += static_cast<int32_t>(delta);
      uint8_t h[12];
      frpwire::put_header(h, frpwire::kWindowUpdate, ack ? frpwire::kAck : 0, stream_id_,
                          static_cast<uint32_t>(delta));
      out_.append(h, 12);
    }

    bool flush_out() {
      while (!out_.empty()) {
        ssize_t n = send(io_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) {
          out_.consume(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          return true;
        } else {
          sock_eof_ = true;
          out_.release();
          return !bridging_ || !to_user_.empty();
        }
      }
      return true;
    }

    // ---- Work connections: StartWorkConn and bridging ----
    void start_work(Cmd c) {
      user_ = std::move(c.user);
      user_src_port_ = c.src_port;
      frpsrv::set_nonblocking(user_.get());
      if (!cfg().start_error.empty()) {
        send_message('s', start_body(cfg().start_error));
        srv_.bump(&FrpServerStats::start_work_conns_sent);
        srv_.note(tag() + "StartWorkConn with error " + cfg().start_error);
        user_.reset();
        graceful_ = true;
        ending_ = true;
        return;
      }
      if (cfg().coalesce_start) {
        starting_ = true;
        start_deadline_ = frpsrv::now_ms() + cfg().coalesce_wait_ms;
        return;
      }
      send_start(false);
    }

    std::string start_body(const std::string &err) const {
      return "{\"proxy_name\":" + frpsrv::json_str(srv_.proxy_name()) +
             ",\"src_addr\":\"127.0.0.1\",\"dst_addr\":\"127.0.0.1\",\"src_port\":" +
             std::to_string(user_src_port_) + ",\"dst_port\":" + std::to_string(srv_.public_port_.load()) +
             ",\"error\":" + frpsrv::json_str(err) + "}";
    }

    // Sends StartWorkConn; while coalescing, together with the user's first
    // bytes in one data frame.
    void send_start(bool timed_out) {
      std::string m = frpwire::message('s', start_body(""));
      starting_ = false;
      bridging_ = true;
      srv_.bump(&FrpServerStats::start_work_conns_sent);
      size_t limit = std::min<size_t>({static_cast<size_t>(std::max<int64_t>(send_window_, 0)),
                                       cfg().max_frame, 65536 + m.size()});
      size_t room = limit > m.size() ? limit - m.size() : 0;
      if (cfg().coalesce_start && !timed_out && room > 0 && stream_out_.empty()) {
        std::string first(room, '\0');
        ssize_t n = recv(user_.get(), first.data(), room, 0);
        if (n > 0) {
          m.append(first.data(), static_cast<size_t>(n));
        } else if (n == 0) {
          user_eof_ = true;
        }
      }
      stream_out_.append(m.data(), m.size());
      flush_stream_out();
      // Stream bytes that came after NewWorkConn belong to the user.
      if (!sin_.empty()) {
        to_user_.append(sin_.data(), sin_.size());
        sin_.consume(sin_.size());
      }
      if (user_eof_) send_fin();
    }

    bool can_read_user() const {
      return bridging_ && !user_eof_ && stream_out_.empty() && send_window_ > 0 && out_.size() < kOutLimit;
    }

    void send_fin() {
      if (fin_sent_) return;
      fin_sent_ = true;
      uint8_t h[12];
      if (cfg().fin_on_window_update)
        frpwire::put_header(h, frpwire::kWindowUpdate, frpwire::kFin, stream_id_, 0);
      else
        frpwire::put_header(h, frpwire::kData, frpwire::kFin, stream_id_, 0);
      out_.append(h, 12);
    }

    // Moves bytes between the user and the stream while there is progress.
    void pump() {
      if (starting_ && user_.valid()) {
        pollfd p{user_.get(), POLLIN, 0};
        if (poll(&p, 1, 0) == 1) send_start(false);
      }
      if (!bridging_ || !user_.valid()) return;
      if (rst_) {
        user_.reset();
        return;
      }
      for (int round = 0; round < 8; ++round) {
        bool progress = false;
        while (!to_user_.empty()) {
          ssize_t n = send(user_.get(), to_user_.data(), to_user_.size(), MSG_NOSIGNAL);
          if (n > 0) {
            to_user_.consume(static_cast<size_t>(n));
            progress = true;
          } else {
            if (n < 0 && errno != EAGAIN && errno != EINTR) user_failed();
            break;
          }
        }
        if (!user_.valid()) return;
        grant(false);
        if (remote_fin_ && to_user_.empty() && !user_wr_shut_) {
          shutdown(user_.get(), SHUT_WR);
          user_wr_shut_ = true;
        }
        if (can_read_user()) {
          size_t want = std::min<size_t>(static_cast<size_t>(send_window_), cfg().max_frame);
          uint8_t *p = out_.prepare(12 + want);
          ssize_t n = recv(user_.get(), p + 12, want, 0);
          if (n > 0) {
            frpwire::put_header(p, frpwire::kData, 0, stream_id_, static_cast<uint32_t>(n));
            out_.commit(12 + static_cast<size_t>(n));
            send_window_ -= n;
            progress = true;
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            user_eof_ = true;
            send_fin();
            progress = true;
          }
        }
        if (!flush_out() || !progress) break;
      }
    }

    void user_failed() {
      srv_.note(tag() + "user connection failed");
      user_.reset();
      user_eof_ = true;
      send_fin();
      ending_ = true;
      graceful_ = true;
    }

    bool bridge_finished() const {
      return fin_sent_ && remote_fin_ && to_user_.empty() && user_wr_shut_ && out_.empty();
    }

    // ---- Ending ----
    void finish() {
      user_.reset();
      if (graceful_ && !rst_close_ && io_.valid()) {
        // Deliver what is queued, send FIN, and read until the client
        // closes, so unread input never turns the close into a reset.
        int64_t end = frpsrv::now_ms() + 2000;
        frpsrv::set_nonblocking(io_.get());
        while (!out_.empty() && frpsrv::now_ms() < end && flush_out()) {
          pollfd p[2] = {{io_.get(), POLLOUT, 0}, {srv_.quit_r_.get(), POLLIN, 0}};
          if (poll(p, 2, 50) > 0 && p[1].revents) break;
        }
        shutdown(io_.get(), SHUT_WR);
        uint8_t junk[4096];
        while (frpsrv::now_ms() < end) {
          pollfd p[2] = {{io_.get(), POLLIN, 0}, {srv_.quit_r_.get(), POLLIN, 0}};
          if (poll(p, 2, 50) > 0) {
            if (p[1].revents) break;
            ssize_t n = recv(io_.get(), junk, sizeof junk, 0);
            if (n == 0) srv_.note(tag() + "closed by the client");
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
          }
        }
      }
      if (rst_close_ && !tls_ && io_.valid()) frpsrv::set_linger_zero(io_.get());
      if (tls_) {
        uint64_t one = 1;
        (void)!write(tls_end_.get(), &one, sizeof one);
        if (tls_thread_.joinable()) tls_thread_.join();
        if (rst_close_) frpsrv::set_linger_zero(raw_.get());
        raw_.reset();
      }
      io_.reset();
      std::deque<Cmd> left;
      {
        std::lock_guard<std::mutex> g(srv_.mu_);
        auto self = std::find_if(srv_.idle_.begin(), srv_.idle_.end(),
                                 [this](const std::shared_ptr<Conn> &c) { return c.get() == this; });
        if (self != srv_.idle_.end()) srv_.idle_.erase(self);
        if (srv_.control_.get() == this) srv_.control_.reset();
        {
          std::lock_guard<std::mutex> q(qmu_);
          dead_ = true;
          left.swap(cmds_);
        }
        // Users handed to this connection just before it ended wait for the next one.
        for (auto it = left.rbegin(); it != left.rend(); ++it)
          if (it->kind == Cmd::kStart)
            srv_.pending_.push_front(PendingUser{std::move(it->user), it->src_port, it->deadline});
        srv_.match_locked();
      }
      in_.release();
      out_.release();
      to_user_.release();
      finished = true;
    }

    static constexpr size_t kReadChunk = 262144;
    static constexpr size_t kOutLimit = 1 << 20;
    static constexpr uint64_t kMaxBody = 1 << 20;

    FrpServer &srv_;
    qvutil::UniqueFd io_;   // plain socket, or our end of the TLS terminator's pair
    qvutil::UniqueFd raw_;  // the TCP socket under TLS
    qvutil::UniqueFd wake_, tls_end_;
    std::thread tls_thread_;
    int id_;
    bool tls_ = false;

    std::mutex qmu_;
    std::deque<Cmd> cmds_;  // guarded by qmu_
    bool dead_ = false;     // guarded by qmu_

    // Everything below is touched by the connection's thread only.
    Kind kind_ = kUnknown;
    frpsrv::ByteQueue in_, out_, sin_, plain_, stream_out_, to_user_;
    frpwire::Header cur_;    // the data frame being read
    uint32_t data_left_ = 0;
    uint32_t stream_id_ = 0;
    int64_t send_window_ = frpwire::kInitialWindow;  // what the client lets us send
    int32_t recv_window_ = frpwire::kInitialWindow;  // what we let the client send
    int64_t ack_due_ = 0;
    bool remote_fin_ = false, rst_ = false, sock_eof_ = false, ending_ = false, graceful_ = false,
         rst_close_ = false;
    // Control connection.
    bool decrypt_on_ = false, encrypt_on_ = false;
    uint8_t key_[16] = {};
    frpcrypto::Cfb rcipher_, wcipher_;
    int pool_count_ = 0;
    // Work connection.
    bool work_ready_ = false, starting_ = false, bridging_ = false;
    int64_t start_deadline_ = 0;
    qvutil::UniqueFd user_;
    int user_src_port_ = 0;
    bool user_eof_ = false, fin_sent_ = false, user_wr_shut_ = false;
    // Keepalive.
    int64_t next_ping_ = 0, ping_sent_ = 0;
    uint32_t ping_value_ = 0;
    bool ping_out_ = false;
  };

  // ---- Shared state helpers ----
  void bump(int FrpServerStats::*field) {
    std::lock_guard<std::mutex> g(mu_);
    ++(stats_.*field);
  }
  void note(const std::string &line) {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(line);
  }
  std::shared_ptr<Conn> find_locked(Conn *c) {
    for (auto &p : conns_)
      if (p.get() == c) return p;
    return nullptr;
  }
  std::string proxy_name() const {
    std::lock_guard<std::mutex> g(mu_);
    return proxy_name_;
  }
  bool post_control(Cmd c) {
    std::shared_ptr<Conn> ctl;
    {
      std::lock_guard<std::mutex> g(mu_);
      ctl = control_;
    }
    return ctl && ctl->post(std::move(c));
  }
  void wake_all() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &c : conns_) c->wake();
  }

  // Opens the public listener once; returns its port.
  int open_public(const std::string &proxy_name) {
    std::lock_guard<std::mutex> g(mu_);
    proxy_name_ = proxy_name;
    if (!pub_listen_.valid()) {
      int port = 0;
      pub_listen_ = frpsrv::listen_loopback(&port);
      public_port_ = port;
      uint64_t one = 1;
      (void)!write(accept_wake_.get(), &one, sizeof one);
    }
    return public_port_;
  }

  // Hands waiting users to idle work connections.
  void match_locked() {
    while (!pending_.empty() && !idle_.empty()) {
      std::shared_ptr<Conn> c = idle_.front();
      idle_.pop_front();
      Cmd start;
      start.kind = Cmd::kStart;
      start.user = std::move(pending_.front().fd);
      start.src_port = pending_.front().src_port;
      start.deadline = pending_.front().deadline;
      pending_.pop_front();
      if (!c->post(std::move(start))) continue;  // cannot happen for a live idle conn
      if (cfg_.refill_pool) request_work_conn_locked();
    }
  }
  void request_work_conn_locked() {
    if (control_) control_->post(Cmd::msg('r', "{}"));
  }

  void user_arrived(qvutil::UniqueFd fd) {
    frpsrv::set_nodelay(fd.get());
    int src = frpsrv::peer_port(fd.get());
    std::lock_guard<std::mutex> g(mu_);
    stats_.users_accepted++;
    if (idle_.empty()) request_work_conn_locked();
    pending_.push_back(PendingUser{std::move(fd), src, frpsrv::now_ms() + cfg_.user_timeout_ms});
    match_locked();
  }

  void accept_loop() {
    int next_id = 1;
    while (!stop_) {
      pollfd p[4] = {{quit_r_.get(), POLLIN, 0},
                     {accept_wake_.get(), POLLIN, 0},
                     {frp_listen_.get(), POLLIN, 0},
                     {-1, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> g(mu_);
        p[3].fd = pub_listen_.get();
      }
      if (poll(p, 4, 100) < 0 && errno != EINTR) break;
      if (p[0].revents) break;
      if (p[1].revents) {
        uint64_t v;
        (void)!read(accept_wake_.get(), &v, sizeof v);
      }
      if (p[2].revents) {
        for (;;) {
          qvutil::UniqueFd fd(accept4(frp_listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
          if (!fd.valid()) break;
          std::lock_guard<std::mutex> g(mu_);
          auto c = std::make_shared<Conn>(*this, std::move(fd), next_id++);
          stats_.connections++;
          conns_.push_back(c);
          c->thread = std::thread([c] { c->run(); });
        }
      }
      if (p[3].fd >= 0 && p[3].revents) {
        for (;;) {
          qvutil::UniqueFd fd(accept4(p[3].fd, nullptr, nullptr, SOCK_CLOEXEC));
          if (!fd.valid()) break;
          user_arrived(std::move(fd));
        }
      }
      // Users whose wait ran out, and connections whose thread is done.
      std::vector<std::shared_ptr<Conn>> done;
      {
        std::lock_guard<std::mutex> g(mu_);
        int64_t now = frpsrv::now_ms();
        for (auto it = pending_.begin(); it != pending_.end();) {
          if (it->deadline <= now) {
            stats_.users_timed_out++;
            log_.push_back("user from port " + std::to_string(it->src_port) + " got no work connection");
            it = pending_.erase(it);
          } else {
            ++it;
          }
        }
        for (auto it = conns_.begin(); it != conns_.end();) {
          if ((*it)->finished) {
            done.push_back(*it);
            it = conns_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto &c : done)
        if (c->thread.joinable()) c->thread.join();
    }
  }

  const FrpServerConfig cfg_;
  SSL_CTX *tls_ctx_ = nullptr;
  qvutil::UniqueFd quit_r_, quit_w_, accept_wake_, frp_listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answer_pings_{true}, ack_streams_{true}, silent_{false}, window_hold_{false};
  std::atomic<int> keepalive_ms_{0}, ack_delay_ms_{0};
  std::atomic<int> public_port_{0};
  std::atomic<int> logins_refused_{0};  // logins seen, for reject_logins
  std::atomic<int> logins_seen_{0};     // for relogin_delay_ms

  mutable std::mutex mu_;
  FrpServerStats stats_;                                 // guarded by mu_
  std::map<char, std::vector<std::string>> bodies_;      // guarded by mu_
  std::vector<std::string> log_;                         // guarded by mu_
  std::vector<std::shared_ptr<Conn>> conns_;             // guarded by mu_
  std::deque<std::shared_ptr<Conn>> idle_;               // guarded by mu_
  std::deque<PendingUser> pending_;                      // guarded by mu_
  std::shared_ptr<Conn> control_;                        // guarded by mu_
  std::set<std::string> run_ids_;                        // guarded by mu_
  std::string proxy_name_;                               // guarded by mu_
  qvutil::UniqueFd pub_listen_;                          // guarded by mu_

  std::atomic<int> tls_resumed_{0};
  std::atomic<int> tls_client_certs_{0};
  std::thread accept_thread_;  // last: starts after everything above exists
};

// A user of the public port: blocking socket calls, each with a deadline.
class FrpUser {
 public:
  FrpUser() = default;
  explicit FrpUser(int port, int timeout_ms = 5000) { connect(port, timeout_ms); }
  bool connect(int port, int timeout_ms = 5000) {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_.valid()) return false;
    frpsrv::set_nodelay(fd_.get());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd_.get(), POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
  }
  int fd() const { return fd_.get(); }

  // Sends all bytes unless the deadline passes or the connection fails.
  bool send_all(const void *data, size_t n, int timeout_ms = 5000) {
    const auto *p = static_cast<const uint8_t *>(data);
    int64_t end = frpsrv::now_ms() + timeout_ms;
    while (n > 0) {
      ssize_t r = send(fd_.get(), p, n, MSG_NOSIGNAL);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!wait(POLLOUT, end)) return false;
    }
    return true;
  }
  bool send_all(const std::string &s, int timeout_ms = 5000) { return send_all(s.data(), s.size(), timeout_ms); }

  // Up to n bytes: fewer when the peer ends its output or the deadline passes.
  std::string read_exact(size_t n, int timeout_ms = 5000) {
    std::string out;
    int64_t end = frpsrv::now_ms() + timeout_ms;
    char buf[65536];
    while (out.size() < n && !eof_) {
      ssize_t r = recv(fd_.get(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        eof_ = true;
        error_ = r < 0 ? errno : 0;
      } else if (!wait(POLLIN, end)) {
        break;
      }
    }
    return out;
  }
  // Everything until the peer ends its output (eof() then holds), at most
  // max bytes, or what came before the deadline.
  std::string read_to_eof(int timeout_ms = 5000, size_t max = SIZE_MAX) {
    return read_exact(max, timeout_ms);
  }
  bool eof() const { return eof_; }
  int error() const { return error_; }  // errno of a failed read, e.g. ECONNRESET
  bool shutdown_write() { return ::shutdown(fd_.get(), SHUT_WR) == 0; }
  void close() { fd_.reset(); }

 private:
  bool wait(short ev, int64_t end) {
    int64_t left = end - frpsrv::now_ms();
    if (left <= 0) return false;
    pollfd p{fd_.get(), ev, 0};
    return poll(&p, 1, static_cast<int>(left)) == 1;
  }
  qvutil::UniqueFd fd_;
  bool eof_ = false;
  int error_ = 0;
};

}  // namespace qvtest
