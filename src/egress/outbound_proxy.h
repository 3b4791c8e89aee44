// Reaching the frp server through an HTTP (CONNECT) or SOCKS5 proxy: the
// proxy URL, and the handshake as a state machine that the blocking connect
// phase and the non-blocking work connections drive with the bytes they have.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum class ProxyKind : uint8_t { None = 0, Http, Socks5 };

// Longest proxy URL accepted, and the room of its parts.
constexpr size_t kProxyUrlCap = 1024;
constexpr size_t kProxyPartCap = 256;  // host, user and password: at most 255 bytes each
// Most bytes an HTTP proxy's reply headers may take.
constexpr size_t kProxyHttpHeadLimit = 8192;

// A parsed proxy URL; kind None when no proxy is set.
struct proxy_url {
  ProxyKind kind;
  char host[kProxyPartCap];  // without the brackets of an IPv6 literal
  int32_t port;
  bool has_user;
  char user[kProxyPartCap];      // percent-decoded
  char password[kProxyPartCap];  // percent-decoded; a secret, never shown
};

// Parses http://[user:password@]host:port or socks5://[user:password@]host:port
// (a trailing "/" allowed) into *out. Returns null on success, else a text
// that says what is wrong (never quoting the password); *out is then zeroed.
const char *parse_proxy_url(const char *text, proxy_url *out);

// Writes text into out (cut to n) with the password of a user:password@
// part replaced by "***", for echoes of the configuration.
void mask_proxy_url(const char *text, char *out, size_t n);

// "host:port" of the proxy, with brackets around an IPv6 literal.
void proxy_endpoint(const proxy_url &p, char *out, size_t n);

// "HTTP" or "SOCKS5".
const char *proxy_kind_name(ProxyKind kind);

// One handshake with the proxy for a tunnel to host:port. The driver sends
// what pending() holds (reporting it with sent()) and hands every byte it
// receives to feed(), which takes only the bytes of the proxy's replies:
// the rest belongs to the tunnel and must stay for the next layer (read
// with MSG_PEEK, then take feed()'s count off the socket).
class ProxyHandshake {
 public:
  enum class Step : uint8_t { Send, Receive, Done, Failed };

  // Prepares the first message; Failed (with error()) when the target
  // cannot be named to the proxy.
  void start(const proxy_url &proxy, const char *host, int32_t port);

  Step step() const { return step_; }
  const uint8_t *pending() const { return out_.data() + out_off_; }
  size_t pending_len() const { return out_len_ - out_off_; }
  void sent(size_t n);

  // Takes bytes of the proxy's reply from data; returns how many it used.
  size_t feed(const uint8_t *data, size_t n);

  // Ends the handshake with a failure text (the peer closed, a time-out).
  void fail(const char *text);
  const char *error() const { return error_.data(); }

 private:
  enum class Phase : uint8_t { HttpStatus, HttpHeaders, SocksMethod, SocksAuth, SocksReply };

  void failf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  size_t feed_http(const uint8_t *data, size_t n);
  size_t feed_socks(const uint8_t *data, size_t n);
  void http_status_line();
  void socks_message();
  void queue_socks_request();
  void queue(const void *p, size_t n);

  Step step_ = Step::Failed;
  Phase phase_ = Phase::HttpStatus;
  const proxy_url *proxy_ = nullptr;
  const char *host_ = nullptr;
  int32_t port_ = 0;
  // Outgoing message.
  std::array<uint8_t, 1536> out_{};
  size_t out_len_ = 0, out_off_ = 0;
  // Reply being read: the HTTP status line or a SOCKS5 message.
  std::array<uint8_t, 512> in_{};
  size_t in_len_ = 0;
  size_t head_total_ = 0;  // HTTP reply bytes so far
  size_t line_len_ = 0;    // bytes of the current header line, CR left out
  int status_ = 0;
  std::array<char, 160> reason_{};
  std::array<char, 192> error_{};
};
