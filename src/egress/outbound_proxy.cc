// The proxy URL and the proxy handshake: an HTTP CONNECT request with Basic
// authorisation and its reply read up to the blank line, or SOCKS5's method
// choice, user/password authentication and CONNECT by name.
#include "egress/outbound_proxy.h"

#include "util/base64.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kSocksNoAuth = 0x00;
constexpr uint8_t kSocksUserPass = 0x02;
constexpr uint8_t kSocksNoMethod = 0xff;
constexpr uint8_t kSocksConnect = 0x01;
constexpr uint8_t kSocksAtypV4 = 1, kSocksAtypName = 3, kSocksAtypV6 = 4;
constexpr size_t kStatusLineCap = 512;
constexpr size_t kReasonShown = 120;

// prefix is lower case; only letters of s compare without case.
bool starts_with_nocase(const char *s, const char *prefix) {
  for (; *prefix; ++s, ++prefix) {
    const char ch = *s >= 'A' && *s <= 'Z' ? static_cast<char>(*s | 0x20) : *s;
    if (ch != *prefix) return false;
  }
  return true;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f') return (ch | 0x20) - 'a' + 10;
  return -1;
}

// Percent-decodes [s, s+len) into out (cap bytes with the NUL); false for a
// bad escape, a NUL or a result that does not fit.
bool decode_part(const char *s, size_t len, char *out, size_t cap) {
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    int ch = static_cast<unsigned char>(s[i]);
    if (ch == '%') {
      if (i + 2 >= len) return false;
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      ch = hi << 4 | lo;
      i += 2;
    }
    if (ch == 0 || o + 1 >= cap) return false;
    out[o++] = static_cast<char>(ch);
  }
  out[o] = '\0';
  return true;
}

// A host name or address as it may appear in a URL: no blanks, controls
// or characters with a meaning in the URL.
bool plain_host(const char *s, size_t len) {
  if (len == 0) return false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch <= 0x20 || ch == 0x7f || strchr("/?#@[]\\\"%", ch)) return false;
  }
  return true;
}

// A name that can be written into a request line: printable, no blanks.
bool nameable(const char *s) {
  for (; *s; ++s) {
    unsigned char ch = static_cast<unsigned char>(*s);
    if (ch <= 0x20 || ch == 0x7f) return false;
  }
  return true;
}

const char *socks_reply_text(uint8_t code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "connection refused by the proxy's rules";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return nullptr;
  }
}

}  // namespace

const char *parse_proxy_url(const char *text, proxy_url *out) {
  *out = proxy_url{};
  if (!text || !*text) return nullptr;
  if (strlen(text) >= kProxyUrlCap) return "proxy_url is too long";
  ProxyKind kind;
  const char *p;
  if (starts_with_nocase(text, "http://")) {
    kind = ProxyKind::Http;
    p = text + 7;
  } else if (starts_with_nocase(text, "socks5://")) {
    kind = ProxyKind::Socks5;
    p = text + 9;
  } else {
    return "proxy_url must start with http:// or socks5://";
  }
  size_t auth_len = strcspn(p, "/?#");
  if (p[auth_len] == '/' && p[auth_len + 1] == '\0') {
    // a trailing slash names no path
  } else if (p[auth_len] != '\0') {
    return "proxy_url must be scheme://[user:password@]host:port";
  }
  const char *end = p + auth_len;
  const char *at = nullptr;
  for (const char *q = p; q < end; ++q)
    if (*q == '@') at = q;
  proxy_url r{};
  r.kind = kind;
  if (at) {
    const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(at - p)));
    const char *user_end = colon ? colon : at;
    if (user_end == p) return "proxy_url: the user name is empty";
    if (!decode_part(p, static_cast<size_t>(user_end - p), r.user, sizeof r.user) ||
        (colon && !decode_part(colon + 1, static_cast<size_t>(at - colon - 1), r.password,
                               sizeof r.password)))
      return "proxy_url: the user or password is badly encoded or too long";
    r.has_user = true;
    p = at + 1;
  }
  const char *host = p, *host_end;
  const char *port_at;
  if (*p == '[') {
    const char *close = static_cast<const char *>(memchr(p, ']', static_cast<size_t>(end - p)));
    if (!close) return "proxy_url: unclosed [ in the host";
    host = p + 1;
    host_end = close;
    port_at = close + 1;
    for (const char *q = host; q < host_end; ++q)
      if (!(hex_value(*q) >= 0 || *q == ':' || *q == '.')) return "proxy_url: bad IPv6 address";
  } else {
    host_end = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(end - p)));
    if (!host_end) return "proxy_url needs a port (host:port)";
    port_at = host_end;
    if (!plain_host(host, static_cast<size_t>(host_end - host))) return "proxy_url: bad host";
  }
  const size_t host_len = static_cast<size_t>(host_end - host);
  if (host_len == 0) return "proxy_url: the host is empty";
  if (host_len >= sizeof r.host) return "proxy_url: the host is too long";
  memcpy(r.host, host, host_len);
  r.host[host_len] = '\0';
  if (port_at >= end || *port_at != ':') return "proxy_url needs a port (host:port)";
  int32_t port = 0;
  const char *digit = port_at + 1;
  if (digit == end) return "proxy_url needs a port (host:port)";
  for (; digit < end; ++digit) {
    if (*digit < '0' || *digit > '9') return "proxy_url: bad port";
    port = port * 10 + (*digit - '0');
    if (port > 65535) return "proxy_url: bad port";
  }
  if (port == 0) return "proxy_url: bad port";
  r.port = port;
  *out = r;
  return nullptr;
}

void mask_proxy_url(const char *text, char *out, size_t n) {
  if (n == 0) return;
  out[0] = '\0';
  if (!text) return;
  const char *scheme = strstr(text, "://");
  const char *auth = scheme ? scheme + 3 : text;
  const char *end = auth + strcspn(auth, "/?#");
  const char *at = nullptr;
  for (const char *q = auth; q < end; ++q)
    if (*q == '@') at = q;
  const char *colon =
      at ? static_cast<const char *>(memchr(auth, ':', static_cast<size_t>(at - auth))) : nullptr;
  if (!colon) {
    snprintf(out, n, "%s", text);
    return;
  }
  snprintf(out, n, "%.*s:***%s", static_cast<int>(colon - text), text, at);
}

void proxy_endpoint(const proxy_url &p, char *out, size_t n) {
  if (strchr(p.host, ':'))
    snprintf(out, n, "[%s]:%d", p.host, p.port);
  else
    snprintf(out, n, "%s:%d", p.host, p.port);
}

const char *proxy_kind_name(ProxyKind kind) {
  return kind == ProxyKind::Socks5 ? "SOCKS5" : "HTTP";
}

void ProxyHandshake::failf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error_.data(), error_.size(), fmt, ap);
  va_end(ap);
  step_ = Step::Failed;
}

void ProxyHandshake::fail(const char *text) {
  if (step_ == Step::Failed || step_ == Step::Done) return;
  failf("%s", text);
}

void ProxyHandshake::queue(const void *p, size_t n) {
  memcpy(out_.data() + out_len_, p, n);
  out_len_ += n;
}

void ProxyHandshake::start(const proxy_url &proxy, const char *host, int32_t port) {
  *this = ProxyHandshake{};
  proxy_ = &proxy;
  host_ = host;
  port_ = port;
  step_ = Step::Send;
  const size_t host_len = strlen(host);
  if (host_len == 0 || host_len > 255 || !nameable(host) || port <= 0 || port > 65535) {
    failf("the server address cannot be passed to the proxy");
    return;
  }
  if (proxy.kind == ProxyKind::Socks5) {
    const uint8_t greeting[] = {kSocksVersion, 1, proxy.has_user ? kSocksUserPass : kSocksNoAuth};
    queue(greeting, sizeof greeting);
    phase_ = Phase::SocksMethod;
    return;
  }
  // Host and credentials are bounded (255 bytes each), so the request fits.
  const bool v6 = strchr(host, ':') != nullptr;
  char line[640];
  int len = snprintf(line, sizeof line, "CONNECT %s%s%s:%d HTTP/1.1\r\nHost: %s%s%s:%d\r\n",
                     v6 ? "[" : "", host, v6 ? "]" : "", port, v6 ? "[" : "", host,
                     v6 ? "]" : "", port);
  queue(line, static_cast<size_t>(len));
  if (proxy.has_user) {
    uint8_t cred[2 * kProxyPartCap];
    const size_t ul = strlen(proxy.user), pl = strlen(proxy.password);
    memcpy(cred, proxy.user, ul);
    cred[ul] = ':';
    memcpy(cred + ul + 1, proxy.password, pl);
    char encoded[base64_encoded_len(sizeof cred)];
    const size_t el = base64_encode(cred, ul + 1 + pl, encoded);
    memset(cred, 0, sizeof cred);
    static constexpr char kAuth[] = "Proxy-Authorization: Basic ";
    queue(kAuth, sizeof kAuth - 1);
    queue(encoded, el);
    memset(encoded, 0, sizeof encoded);
    queue("\r\n", 2);
  }
  queue("\r\n", 2);
  phase_ = Phase::HttpStatus;
}

void ProxyHandshake::sent(size_t n) {
  if (step_ != Step::Send) return;
  out_off_ += n < pending_len() ? n : pending_len();
  if (out_off_ < out_len_) return;
  // A sent message may carry credentials: they do not stay in memory.
  memset(out_.data(), 0, out_len_);
  out_len_ = out_off_ = 0;
  step_ = Step::Receive;
}

size_t ProxyHandshake::feed(const uint8_t *data, size_t n) {
  if (step_ != Step::Receive) return 0;
  return proxy_->kind == ProxyKind::Socks5 ? feed_socks(data, n) : feed_http(data, n);
}

void ProxyHandshake::http_status_line() {
  // "HTTP/1.x NNN reason"
  const char *s = reinterpret_cast<const char *>(in_.data());
  if (in_len_ < 12 || memcmp(s, "HTTP/1.", 7) != 0 || s[8] != ' ' || s[9] < '0' || s[9] > '9' ||
      s[10] < '0' || s[10] > '9' || s[11] < '0' || s[11] > '9' || (in_len_ > 12 && s[12] != ' ')) {
    failf("HTTP proxy: not an HTTP reply");
    return;
  }
  status_ = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
  size_t r = 0;
  for (size_t i = 13; i < in_len_ && r < kReasonShown && r + 1 < reason_.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    reason_[r++] = ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '?';
  }
  reason_[r] = '\0';
  phase_ = Phase::HttpHeaders;
  line_len_ = 0;
}

size_t ProxyHandshake::feed_http(const uint8_t *data, size_t n) {
  size_t used = 0;
  while (used < n && step_ == Step::Receive) {
    const uint8_t ch = data[used++];
    if (++head_total_ > kProxyHttpHeadLimit) {
      failf("HTTP proxy: reply headers longer than %zu bytes", kProxyHttpHeadLimit);
      break;
    }
    if (phase_ == Phase::HttpStatus) {
      if (ch == '\n') {
        http_status_line();
      } else if (ch != '\r') {
        if (in_len_ >= kStatusLineCap || in_len_ >= in_.size()) {
          failf("HTTP proxy: not an HTTP reply");
          break;
        }
        in_[in_len_++] = ch;
      }
      continue;
    }
    if (ch == '\r') continue;
    if (ch != '\n') {
      ++line_len_;
      continue;
    }
    if (line_len_ > 0) {
      line_len_ = 0;
      continue;
    }
    // The blank line: the reply's head is complete.
    if (status_ >= 200 && status_ < 300)
      step_ = Step::Done;
    else if (reason_[0])
      failf("proxy refused CONNECT: %d %s", status_, reason_.data());
    else
      failf("proxy refused CONNECT: %d", status_);
  }
  return used;
}

void ProxyHandshake::queue_socks_request() {
  const size_t host_len = strlen(host_);
  const uint8_t head[] = {kSocksVersion, kSocksConnect, 0, kSocksAtypName,
                          static_cast<uint8_t>(host_len)};
  queue(head, sizeof head);
  queue(host_, host_len);
  const uint8_t port[] = {static_cast<uint8_t>(port_ >> 8), static_cast<uint8_t>(port_)};
  queue(port, sizeof port);
  phase_ = Phase::SocksReply;
  step_ = Step::Send;
}

// Acts on the SOCKS5 message complete in in_.
void ProxyHandshake::socks_message() {
  const uint8_t *m = in_.data();
  in_len_ = 0;
  switch (phase_) {
    case Phase::SocksMethod: {
      if (m[0] != kSocksVersion) return failf("SOCKS5 proxy: not a SOCKS5 reply");
      const uint8_t wanted = proxy_->has_user ? kSocksUserPass : kSocksNoAuth;
      if (m[1] == kSocksNoMethod || m[1] != wanted)
        return failf("SOCKS5 proxy: no acceptable authentication method");
      if (wanted == kSocksNoAuth) return queue_socks_request();
      const uint8_t ul = static_cast<uint8_t>(strlen(proxy_->user));
      const uint8_t pl = static_cast<uint8_t>(strlen(proxy_->password));
      const uint8_t ver = 1;
      queue(&ver, 1);
      queue(&ul, 1);
      queue(proxy_->user, ul);
      queue(&pl, 1);
      queue(proxy_->password, pl);
      phase_ = Phase::SocksAuth;
      step_ = Step::Send;
      return;
    }
    case Phase::SocksAuth:
      if (m[1] != 0) return failf("SOCKS5 proxy: user/password rejected");
      return queue_socks_request();
    case Phase::SocksReply:
      step_ = Step::Done;
      return;
    default:
      return;
  }
}

size_t ProxyHandshake::feed_socks(const uint8_t *data, size_t n) {
  size_t used = 0;
  while (used < n && step_ == Step::Receive) {
    in_[in_len_++] = data[used++];
    size_t need = 2;
    if (phase_ == Phase::SocksReply) {
      // VER REP RSV ATYP, the bound address and port.
      if (in_len_ == 1 && in_[0] != kSocksVersion) {
        failf("SOCKS5 proxy: not a SOCKS5 reply");
        break;
      }
      if (in_len_ == 2 && in_[1] != 0) {
        if (const char *why = socks_reply_text(in_[1]))
          failf("SOCKS5 proxy: %s", why);
        else
          failf("SOCKS5 proxy: request failed (reply code %u)", in_[1]);
        break;
      }
      need = 5;
      if (in_len_ >= 4) {
        const uint8_t atyp = in_[3];
        if (atyp == kSocksAtypV4) {
          need = 4 + 4 + 2;
        } else if (atyp == kSocksAtypV6) {
          need = 4 + 16 + 2;
        } else if (atyp == kSocksAtypName) {
          need = in_len_ >= 5 ? 5 + static_cast<size_t>(in_[4]) + 2 : 5;
        } else {
          failf("SOCKS5 proxy: not a SOCKS5 reply");
          break;
        }
      }
    }
    if (in_len_ == need) socks_message();
  }
  return used;
}
