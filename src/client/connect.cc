// The connect phase: name resolution, trying each address in turn, socket
// options, and the TLS connect (marker byte, CA bundle, bounded handshake).
#include "client/connect.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "egress/outbound_proxy.h"
#include "work/old_control.h"
#include "work/work_slots.h"
#include "util/unique_fd.h"

namespace {

constexpr const char *kMarkerSendFailed = "failed to send TLS marker byte";
// Longest wait of a connect between two looks at the stop flag.
constexpr int kConnectSliceMs = 200;

using qvutil::UniqueFd;

void set_timeouts(int fd) {
  timeval snd{kSendTimeoutSec, 0};
  timeval rcv{kRecvTimeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Releases what a TLS connect set up when it does not finish.
class TlsSetupGuard {
 public:
  explicit TlsSetupGuard(qv_frp_client *c) : c_(c) {}
  ~TlsSetupGuard() {
    if (!armed_ || !c_->tls) return;
    tls_conn_free(c_->tls, false);
    c_->tls = nullptr;
  }
  TlsSetupGuard(const TlsSetupGuard &) = delete;
  TlsSetupGuard &operator=(const TlsSetupGuard &) = delete;
  void arm() { armed_ = true; }
  void commit() { armed_ = false; }

 private:
  qv_frp_client *c_;
  bool armed_ = false;
};

int connect_first(const dial_list &list, int *index, const std::atomic<uint32_t> *stop,
                  qv_frp_client *c);

// The connected socket goes to its next owner in blocking mode, as the
// connect phase has always handed it over (the engine sets its own mode).
int hand_over(qv_frp_client *c) {
  const int flags = fcntl(c->sock, F_GETFL);
  if (flags >= 0 && fcntl(c->sock, F_SETFL, flags & ~O_NONBLOCK) == 0) return 0;
  c->last_error.set("failed to connect to %s:%d", c->server_addr, c->server_port);
  frp_log("[frp] connect failed: %s\n", c->last_error.c_str());
  disconnect_control(c);
  return QV_FRP_EIO;
}

// Waits at most ms for fd's events: beside the client's work connections
// when c is given, else alone. The events, 0 when none came, -1 on failure.
short wait_for(qv_frp_client *c, int fd, short events, int ms) {
  return c ? work_slots_serve_beside(c, fd, events, ms) : poll_one(fd, events, ms);
}

// Writes n bytes on the non-blocking socket fd, waiting for room at most
// the send time-out in all and no longer than a stop request.
bool send_all(qv_frp_client *c, int fd, const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  const int64_t end = qv_monotonic_ms() + kSendTimeoutSec * 1000;
  while (n > 0) {
    const ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
    if (k > 0) {
      b += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const int64_t left = end - qv_monotonic_ms();
    if (left <= 0 || c->stop_requested.load()) return false;
    if (wait_for(c, fd, POLLOUT, static_cast<int>(std::min<int64_t>(left, kConnectSliceMs))) < 0)
      return false;
  }
  return true;
}

// The TLS handshake on the non-blocking control socket, its waits beside
// the work connections. 0, or the failure code that ended it:
// kTlsErrTimeout once the limit has passed, kTlsErrStopped on a stop.
int handshake(qv_frp_client *c) {
  const int32_t limit = c->tls_handshake_limit_ms > 0 ? c->tls_handshake_limit_ms : kTlsHandshakeLimitMs;
  const int64_t end = qv_monotonic_ms() + limit;
  for (;;) {
    const int rc = tls_handshake_step(c->tls);
    if (rc != kTlsWantRead && rc != kTlsWantWrite) {
      if (rc != 0) frp_debug(c, "[frp] TLS: %s\n", tls_failure_detail(c->tls));
      return rc;
    }
    if (c->stop_requested.load()) return kTlsErrStopped;
    const int64_t left = end - qv_monotonic_ms();
    if (left <= 0) return kTlsErrTimeout;
    const short want = rc == kTlsWantRead ? POLLIN : POLLOUT;
    if (wait_for(c, c->sock, want, static_cast<int>(std::min<int64_t>(left, kTlsHandshakeRoundMs))) < 0)
      return kTlsErrStopped;
  }
}

// Loads the trusted certificates unless they are loaded: the configured CA
// file, or else the first system bundle that parses whole.
void ensure_ca_chain(qv_frp_client *c) {
  if (c->ca_loaded) return;
  const bool own_file = c->tls_ca_file[0] != '\0';
  const char *own[] = {c->tls_ca_file};
  std::span<const char *const> paths =
      own_file ? std::span<const char *const>(own) : std::span<const char *const>(kCaBundlePaths);
  const char *from = nullptr;
  if ((c->trust = tls_trust_load(paths, &from))) {
    c->ca_loaded = 1;
    frp_debug(c, "[frp] TLS: loaded CA certs from %s\n", from);
  } else if (own_file) {
    frp_log("[frp] TLS: warning: cannot load CA file %s\n", c->tls_ca_file);
  } else {
    frp_debug(c, "[frp] TLS: warning: no system CA bundle found\n");
  }
}

// The TLS half of the connect phase, on the connected c->sock.
int tls_connect(qv_frp_client *c) {
  TlsSetupGuard guard(c);
  int rc = QV_FRP_EIO;
  if (!send_all(c, c->sock, &kTlsMarkerByte, 1)) {
    c->last_error.set("%s", kMarkerSendFailed);
  } else {
    frp_debug(c, "[frp] TLS: sent marker byte 0x%02x\n", kTlsMarkerByte);
    ensure_ca_chain(c);
    char err[kTlsErrorCap] = "";
    c->tls = tls_conn_new(c->sock, tls_server_name(c), c->trust, c->tls_identity, err);
    guard.arm();
    if (!c->tls) {
      c->last_error.set("%s", err);
    } else if (int hs = handshake(c); hs != 0) {
      c->last_error.set("TLS handshake failed: -0x%04x%s", static_cast<unsigned>(-hs),
                        tls_failure_note(c->tls));
    } else {
      guard.commit();
      c->tls_active = 1;
      // A session kept from an earlier connection is only read during a
      // work connection's handshake, and none runs now: replace it.
      tls_session_free(c->tls_session);
      c->tls_session = tls_session_get(c->tls);
      frp_debug(c, "[frp] TLS: handshake complete (%s)\n", tls_version(c->tls));
      rc = 0;
    }
  }
  if (rc != 0) frp_log("[frp] TLS handshake failed: %s\n", c->last_error.c_str());
  return rc;
}

// Runs the proxy's handshake on the connected non-blocking socket fd, each
// wait beside the work connections, bounded by the receive time-out and
// cut short by a stop request. false
// with the text in last_error.
bool proxy_handshake(qv_frp_client *c, int fd) {
  ProxyHandshake hs;
  hs.start(c->proxy, c->server_addr, c->server_port);
  uint8_t buf[kProxyHttpHeadLimit];
  while (hs.step() == ProxyHandshake::Step::Send || hs.step() == ProxyHandshake::Step::Receive) {
    if (hs.step() == ProxyHandshake::Step::Send) {
      if (!send_all(c, fd, hs.pending(), hs.pending_len()))
        hs.fail("proxy closed the connection during the handshake");
      else
        hs.sent(hs.pending_len());
      continue;
    }
    int ready = 0;
    const int64_t end = qv_monotonic_ms() + kRecvTimeoutSec * 1000;
    for (int64_t left; (left = end - qv_monotonic_ms()) > 0;) {
      if (c->stop_requested.load()) break;
      ready = wait_for(c, fd, POLLIN, static_cast<int>(std::min<int64_t>(left, kConnectSliceMs)));
      if (ready != 0) break;
    }
    if (ready <= 0) {
      hs.fail(c->stop_requested.load() ? "stopped during the proxy handshake"
                                       : "proxy handshake timed out");
      break;
    }
    // Peeked, so that bytes after the proxy's reply stay for the tunnel.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      hs.fail("proxy closed the connection during the handshake");
      break;
    }
    size_t used = hs.feed(buf, static_cast<size_t>(n));
    if (used > 0 && recv(fd, buf, used, MSG_DONTWAIT) != static_cast<ssize_t>(used))
      hs.fail("proxy closed the connection during the handshake");
  }
  if (hs.step() == ProxyHandshake::Step::Done) return true;
  c->last_error.set("%s", hs.error());
  return false;
}

// The TCP half of the connect phase through the proxy: the proxy's
// addresses, the first that connects, the handshake. The socket or -1
// with the text in last_error.
int connect_through_proxy(qv_frp_client *c) {
  char where[kProxyPartCap + 16];
  proxy_endpoint(c->proxy, where, sizeof where);
  // A new session after a GoAway is told in a line of its own.
  if (c->renew_from_ms == 0)
    frp_log("[frp] connecting to %s:%d through the %s proxy %s...\n", c->server_addr,
            c->server_port, proxy_kind_name(c->proxy.kind), where);
  else
    frp_debug(c, "[frp] connecting to %s:%d through the %s proxy %s...\n", c->server_addr,
              c->server_port, proxy_kind_name(c->proxy.kind), where);
  dial_list &dial = c->proxy_dial;
  int gai_error = resolve_dial_list(c, c->proxy.host, c->proxy.port, &dial);
  if (gai_error != 0) {
    c->last_error.set("DNS lookup of the proxy %s failed: %s", c->proxy.host,
                      gai_strerror(gai_error));
    return -1;
  }
  int index = 0;
  UniqueFd fd(connect_first(dial, &index, &c->stop_requested, c));
  if (!fd.valid()) {
    c->last_error.set("cannot connect to the proxy %s", where);
    return -1;
  }
  if (index > 0) std::swap(dial.addrs[0], dial.addrs[index]);
  set_timeouts(fd.get());
  if (!proxy_handshake(c, fd.get())) return -1;
  frp_debug(c, "[frp] %s proxy: tunnel to %s:%d open\n", proxy_kind_name(c->proxy.kind),
            c->server_addr, c->server_port);
  return fd.release();
}


// The first address of list that connects, as tcp_connect_first says,
// with its waits beside the work connections when c is given; the socket
// is left non-blocking then.
int connect_first(const dial_list &list, int *index, const std::atomic<uint32_t> *stop,
                  qv_frp_client *c) {
  for (int i = 0; i < list.count; ++i) {
    const dial_addr &a = list.addrs[i];
    UniqueFd fd(socket(a.family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol));
    if (!fd.valid()) continue;
    // A new socket, though its number may be one the wait knew.
    if (c) c->work_conns.own_fd = -1;
    set_nodelay(fd.get());
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&a.addr), a.len) != 0) {
      if (errno != EINPROGRESS) continue;
      // The system's own limit ends a connect that gets no answer; a stop
      // request is seen between the slices of the wait.
      short ready = 0;
      while ((ready = wait_for(c, fd.get(), POLLOUT, kConnectSliceMs)) == 0)
        if (stop && stop->load()) return -1;
      int err = 0;
      socklen_t len = sizeof err;
      if (ready < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        continue;
    }
    if (!c) {
      int flags = fcntl(fd.get(), F_GETFL);
      if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
    }
    *index = i;
    return fd.release();
  }
  return -1;
}

}  // namespace

int tcp_connect_first(const dial_list &list, int *index, const std::atomic<uint32_t> *stop) {
  return connect_first(list, index, stop, nullptr);
}

int resolve_dial_list(qv_frp_client *c, const char *host, int32_t port, dial_list *out) {
  out->count = 0;
  ResolveAnswer a{};
  ResolveStatus s;
  if (c->work_conns.open == 0 && !old_control_any(c)) {
    // Nothing else to serve: the resolver is waited for alone.
    s = resolver_wait(c->resolver, host, port, kNameWaitMs, &c->stop_requested, &a);
  } else {
    // The answer wakes the work connections' wait, which serves them
    // meanwhile.
    uint64_t ticket = 0;
    s = c->resolver.lookup(host, port, &ticket, &a);
    const int64_t end = qv_monotonic_ms() + kNameWaitMs;
    for (int64_t left; s == ResolveStatus::Pending && !c->stop_requested.load() &&
                       (left = end - qv_monotonic_ms()) > 0;) {
      const int slice = static_cast<int>(std::min<int64_t>(left, kResolveWaitSliceMs));
      if (work_slots_serve_beside(c, -1, 0, slice) < 0) c->sleep_ms(slice);
      s = c->resolver.result(host, port, ticket, &a);
    }
  }
  return resolve_dial_code(s, a, out);
}

int connect_server(qv_frp_client *c) {
  if (c->proxy.kind != ProxyKind::None) {
    int fd = connect_through_proxy(c);
    if (fd < 0) {
      frp_log("[frp] connect failed: %s\n", c->last_error.c_str());
      return QV_FRP_EIO;
    }
    c->sock = fd;
    if (c->use_tls && tls_connect(c) != 0) {
      disconnect_control(c);
      return QV_FRP_EIO;
    }
    return hand_over(c);
  }
  if (c->renew_from_ms == 0)
    frp_log("[frp] connecting to %s:%d...\n", c->server_addr, c->server_port);
  else
    frp_debug(c, "[frp] connecting to %s:%d...\n", c->server_addr, c->server_port);
  dial_list &dial = c->server_dial;
  int gai_error = resolve_dial_list(c, c->server_addr, c->server_port, &dial);
  int index = 0;
  int fd = gai_error == 0 ? connect_first(dial, &index, &c->stop_requested, c) : -1;
  // Work connections dial the address that answered first.
  if (fd >= 0 && index > 0) std::swap(dial.addrs[0], dial.addrs[index]);
  if (fd < 0) {
    if (gai_error != 0)
      c->last_error.set("DNS lookup failed: %s", gai_strerror(gai_error));
    else
      c->last_error.set("failed to connect to %s:%d", c->server_addr, c->server_port);
    frp_log("[frp] connect failed: %s\n", c->last_error.c_str());
    return QV_FRP_EIO;
  }
  set_timeouts(fd);
  c->sock = fd;
  if (c->use_tls && tls_connect(c) != 0) {
    disconnect_control(c);
    return QV_FRP_EIO;
  }
  return hand_over(c);
}
