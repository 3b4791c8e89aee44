// Opening and closing work connections: records at the lowest free slot
// and the requests that wait for one, the non-blocking connect to the
// server, the TLS marker and handshake, the stream's SYN with NewWorkConn
// behind it, StartWorkConn's verdict and the local connect, each step
// advanced by readiness and bounded by its time limit.
#include "work/work_conn.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "client/connect.h"
#include "client/messages.h"
#include "egress/outbound_proxy.h"
#include "udp/udp_relay.h"
#include "wire/auth_key.h"
#include "wire/mbedtls_compat.h"
#include "wire/transport.h"
#include "work/udp_work.h"
#include "work/work_io.h"
#include "work/work_slots.h"

namespace {

constexpr unsigned char kMarker = 0x17;
// Input drained from a socket before it is closed, so that unread bytes do
// not turn the close into a reset of what was already sent.
constexpr size_t kDrainLimit = 1 << 20;

WorkState state_of(const work_conn &w) { return static_cast<WorkState>(w.state); }
void set_state(work_conn &w, WorkState s) { w.state = static_cast<uint8_t>(s); }

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A proxy that relays without TCP_NODELAY holds its second small write to
// us until we acknowledge the first; on a proxied connection our ACKs go at
// once (set again after each read: the kernel's quick mode wears off)
// instead of after the delayed-ACK time (about 40 ms).
void ack_now(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// TCP keepalive on a server connection: a work connection idle in the
// server's pool, or a quiet transfer, whose server vanished without a
// word is found within about two minutes.
constexpr int kKeepIdleS = 60, kKeepIntervalS = 10, kKeepProbes = 5;
void set_keepalive(int fd) {
  int one = 1, idle = kKeepIdleS, interval = kKeepIntervalS, probes = kKeepProbes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Closing with SO_LINGER 0 sends an RST: the peer sees an abort, not an end.
void reset_close(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
}

// Starts a non-blocking connect to a; returns the socket (connected or in
// progress) or -1.
int start_connect(const dial_addr &a) {
  int fd = socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
  if (fd < 0) return -1;
  set_nodelay(fd);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.len) == 0 || errno == EINPROGRESS)
    return fd;
  close(fd);
  return -1;
}

// Starts connecting to the first address of list from index *next on; -1
// when none starts.
int connect_next(const dial_list &list, uint8_t *next) {
  while (*next < list.count) {
    int fd = start_connect(list.addrs[(*next)++]);
    if (fd >= 0) return fd;
  }
  return -1;
}

// The result of a finished non-blocking connect: 0 or the error number.
int connect_result(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Bytes sent on a TCP socket that the peer's kernel has not acknowledged
// yet (or not yet sent); -1 when the socket cannot tell.
int unsent_bytes(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

void drain(int fd) {
  char scratch[16384];
  size_t total = 0;
  while (total < kDrainLimit) {
    ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

// The stream record of a new connection: on an engine of its own (made
// here, its socket set once connected) or on the control connection's.
WorkIo *new_io(qv_frp_client *c, int slot) {
  auto *io = new (std::nothrow) WorkIo;
  if (!io) return nullptr;
  io->c = c;
  io->slot = slot;
  io->stream.send_window = kYamuxInitialWindow;
  io->stream.recv_window = kYamuxInitialWindow;
  if (c->tcp_mux && c->mux && !c->mux->gone) {
    io->mux = c->mux;
    return io;
  }
  io->own = true;
  io->mux = mux_new(-1, nullptr, c->verbose);
  if (!io->mux) {
    delete io;
    return nullptr;
  }
  return io;
}

// Clears a slot's fields for its next use. Its yamux session is zeroed by
// its reset, and its TLS contexts are set up afresh before each use and
// released after it: left alone, their 40 KB are not touched for every
// plain connection.
void clear_slot(work_conn &w) {
  w.fd = -1;
  w.tls_active = 0;
  w.bio_fd = -1;
  w.stream_id = 0;
  w.local_fd = -1;
  w.in_use = 0;
  w.bridging = 0;
  w.state = static_cast<uint8_t>(WorkState::Free);
  w.next_addr = 0;
  w.open_frames = 0;
  w.deadline_ms = 0;
  w.io = nullptr;
  w.tls = nullptr;
  w.proxy_hs = nullptr;
  w.ep_fd[0] = w.ep_fd[1] = -1;
}

void release_slot(qv_frp_client *c, int slot, bool reset_local) {
  work_conn &w = c->work_conns[slot];
  WorkIo *io = w.io;
  if (w.bridging) stats_conn_closed(c);
  if (w.local_fd != -1) {
    if (reset_local) {
      reset_close(w.local_fd);
    } else {
      drain(w.local_fd);
      close(w.local_fd);
    }
    w.local_fd = -1;
  }
  if (io && !io->own && w.stream_id != 0 && !io->stream.established) --c->work_conns.unacked;
  if (io && !io->own && w.stream_id != 0) {
    // A stream of the control connection: the server hears that it is
    // gone unless both sides have ended it already.
    MuxConn *m = io->mux;
    const bool ended = (io->fin_queued && io->remote_fin) || io->rst_queued || io->server_gone;
    if (!ended && !m->gone) (void)mux_queue_frame(m, kYamuxTypeWindowUpdate, kYamuxFlagRst, w.stream_id, 0);
    mux_remove_stream(m, w.stream_id);
  }
  if (w.tls && w.tls_active) {
    WorkTls &t = *w.tls;
    // The close-notify, unless our end of the connection has been sent.
    const bool notify = !(io && io->shut_sent);
    qv_mbedtls_release(&t.ssl, &t.conf, &t.entropy, &t.drbg, notify);
    if (notify && io && !io->mux->gone) (void)qv_tls_bio_flush(&io->mux->bio);
    w.tls_active = 0;
  } else if (w.tls) {
    WorkTls &t = *w.tls;
    qv_mbedtls_release(&t.ssl, &t.conf, &t.entropy, &t.drbg, false);
  }
  delete w.tls;
  w.tls = nullptr;
  if (w.fd != -1) {
    drain(w.fd);
    close(w.fd);
    w.fd = -1;
  }
  udp_work_release(c, w);
  if (io) {
    c->window_grown -= static_cast<int64_t>(io->down_cap) - kYamuxInitialWindow;
    free(io->down);
    free(io->msg);
    if (io->own) {
      // The engine may be inside a call that got here: it is freed later.
      MuxConn *m = io->mux;
      m->streams.clear();
      m->gone = true;
      m->fd = -1;
      m->ssl = nullptr;
      try {
        c->mux_retired.push_back(m);
      } catch (...) {
        // Leaked rather than freed under a running call.
      }
    }
    delete io;
  }
  delete w.proxy_hs;
  delete &w;
  c->work_conns.slots[slot] = nullptr;
  --c->work_conns.open;
}

bool send_new_work_conn(qv_frp_client *c, int slot);

// Sets up the slot's session and stream 1, and queues the SYN.
bool start_stream(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  MuxConn *m = io.mux;
  if (io.own) {
    m->fd = w.fd;
    m->ssl = w.tls_active ? &w.tls->ssl : nullptr;
    m->bio.fd = w.fd;
  }
  yamux_stream &st = work_stream(w);
  st.id = mux_next_id(m);
  w.stream_id = st.id;
  w.open_frames = 0;
  if (!mux_add_stream(m, st.id, &io)) {
    w.stream_id = 0;
    work_conn_fail(c, slot, "work conn: out of memory");
    return false;
  }
  if (!io.own) ++c->work_conns.unacked;
  if (!bridge_queue_frame(io, kYamuxTypeWindowUpdate, kYamuxFlagSyn, st.id, 0)) {
    work_conn_fail(c, slot, "work conn: yamux stream open failed");
    return false;
  }
  if (c->verbose) fprintf(stderr, "[yamux] → SYN stream=%u\n", st.id);
  // NewWorkConn goes right behind the SYN: the server reads it once it has
  // taken the stream, so waiting for the ACK would only cost a round trip.
  return send_new_work_conn(c, slot);
}

// Marker byte and TLS set-up once the TCP connection stands.
bool start_tls(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  if (send(w.fd, &kMarker, 1, MSG_NOSIGNAL) != 1) {
    work_conn_fail(c, slot, "work conn: TLS marker send failed");
    return false;
  }
  w.bio_fd = w.fd;
  set_state(w, WorkState::TlsHandshake);
  w.tls = new (std::nothrow) WorkTls;
  if (!w.tls) {
    work_conn_fail(c, slot, "work conn: out of memory");
    return false;
  }
  WorkTls &t = *w.tls;
  char err[kTlsErrorCap] = "";
  if (qv_mbedtls_setup(&t.ssl, &t.conf, &t.entropy, &t.drbg, &w.bio_fd, tls_server_name(c),
                       c->ca_loaded ? &c->ca_chain : nullptr, err) != 0) {
    work_conn_fail(c, slot, "%s", err);
    return false;
  }
  qv_tls_bio_reset(&w.io->mux->bio, w.fd);
  qv_tls_bio_attach(&t.ssl, &w.io->mux->bio);
  // A failed resumption falls back to a full, verifying handshake.
  if (c->tls_session_kept) (void)mbedtls_ssl_set_session(&t.ssl, &c->tls_session);
  int32_t limit = c->tls_handshake_limit_ms > 0 ? c->tls_handshake_limit_ms : kTlsHandshakeLimitMs;
  w.deadline_ms = qv_monotonic_ms() + limit;
  w.io->tls_wants = POLLOUT;
  return true;
}

void step_handshake(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  int rc = mbedtls_ssl_handshake(&w.tls->ssl);
  // What the step wrote goes out now; the rest waits for writability.
  int sent = qv_tls_bio_flush(&w.io->mux->bio);
  if (sent < 0 && (rc == 0 || rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE))
    rc = MBEDTLS_ERR_NET_SEND_FAILED;
  if (sent == 0 && rc == MBEDTLS_ERR_SSL_WANT_READ) rc = MBEDTLS_ERR_SSL_WANT_WRITE;
  if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
    w.io->tls_wants = POLLIN;
    return;
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    w.io->tls_wants = POLLOUT;
    return;
  }
  if (rc != 0) {
    work_conn_fail(c, slot, "work conn: TLS handshake failed: -0x%04x", static_cast<unsigned>(-rc));
    return;
  }
  w.tls_active = 1;
  w.io->tls_wants = 0;
  frp_debug(c, "[frp] work conn: TLS handshake complete\n");
  start_stream(c, slot);
}

void tcp_connected(qv_frp_client *c, int slot) {
  frp_debug(c, "[frp] work conn: TCP connected to %s:%d\n", c->server_addr, c->server_port);
  set_keepalive(c->work_conns[slot].fd);
  if (c->use_tls) {
    if (start_tls(c, slot)) step_handshake(c, slot);
    return;
  }
  start_stream(c, slot);
}

enum class Dial { Pending, Connected, Failed };

// Follows a non-blocking connect on *fd: done, still going, or on to the
// next address of list when this one failed (Failed once none is left).
Dial advance_dial(int *fd, uint32_t *gen, const dial_list &list, uint8_t *next, short revents) {
  if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return Dial::Pending;
  if (connect_result(*fd) == 0) return Dial::Connected;
  close(*fd);
  *fd = connect_next(list, next);
  ++*gen;
  return *fd < 0 ? Dial::Failed : Dial::Pending;
}

// Sends what the proxy handshake has to send and reads what the proxy
// answered, as far as the socket allows now; on to TLS or the stream once
// the proxy's tunnel stands. The connect limit still runs.
void step_proxy(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  ProxyHandshake &hs = *w.proxy_hs;
  constexpr const char *kClosed = "proxy closed the connection during the handshake";
  while (hs.step() == ProxyHandshake::Step::Send || hs.step() == ProxyHandshake::Step::Receive) {
    if (hs.step() == ProxyHandshake::Step::Send) {
      ssize_t n = send(w.fd, hs.pending(), hs.pending_len(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0) {
        hs.fail(kClosed);
        break;
      }
      hs.sent(static_cast<size_t>(n));
      continue;
    }
    // Peeked, so that bytes after the proxy's reply stay for the tunnel.
    uint8_t buf[kProxyHttpHeadLimit];
    ssize_t n = recv(w.fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      hs.fail(kClosed);
      break;
    }
    size_t used = hs.feed(buf, static_cast<size_t>(n));
    if (used > 0 && recv(w.fd, buf, used, MSG_DONTWAIT) != static_cast<ssize_t>(used)) {
      hs.fail(kClosed);
      break;
    }
  }
  if (hs.step() != ProxyHandshake::Step::Done) {
    if (hs.step() == ProxyHandshake::Step::Failed) work_conn_fail(c, slot, "%s", hs.error());
    return;
  }
  delete w.proxy_hs;
  w.proxy_hs = nullptr;
  frp_debug(c, "[frp] work conn: %s proxy tunnel open\n", proxy_kind_name(c->proxy.kind));
  tcp_connected(c, slot);
}

void proxy_connect_failed(qv_frp_client *c, int slot) {
  char where[kProxyPartCap + 16];
  proxy_endpoint(c->proxy, where, sizeof where);
  work_conn_fail(c, slot, "cannot connect to the proxy %s", where);
}

void step_connect(qv_frp_client *c, int slot, short revents) {
  work_conn &w = c->work_conns[slot];
  if (w.proxy_hs) {
    switch (advance_dial(&w.fd, &w.fd_gen, c->proxy_dial, &w.next_addr, revents)) {
      case Dial::Connected:
        set_state(w, WorkState::ProxyHandshake);
        w.proxy_hs->start(c->proxy, c->server_addr, c->server_port);
        step_proxy(c, slot);
        break;
      case Dial::Failed:
        proxy_connect_failed(c, slot);
        break;
      case Dial::Pending:
        break;
    }
    return;
  }
  switch (advance_dial(&w.fd, &w.fd_gen, c->server_dial, &w.next_addr, revents)) {
    case Dial::Connected:
      tcp_connected(c, slot);
      break;
    case Dial::Failed:
      work_conn_fail(c, slot, "work conn: connect to %s:%d failed", c->server_addr, c->server_port);
      break;
    case Dial::Pending:
      break;
  }
}

void local_failed(qv_frp_client *c, int slot) {
  frp_debug(c, "[frp] work conn: local connect %s:%d failed\n", c->local_ip, c->local_port);
  stats_conn_failed(c, "local connect failed");
  // Every address refused: the name is looked up again for the next one,
  // in case the service moved.
  c->local_stale = 1;
  c->resolver.forget(c->local_ip, c->local_port);
  close_work_conn(c, slot);
}

void local_connected(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  set_state(w, WorkState::Bridging);
  w.bridging = 1;
  stats_conn_opened(c);
  w.deadline_ms = 0;
  frp_debug(c, "[frp] work conn: bridging (slot %d, stream %u)\n", slot, w.stream_id);
}

void step_local_connect(qv_frp_client *c, int slot, short local_revents) {
  work_conn &w = c->work_conns[slot];
  switch (advance_dial(&w.local_fd, &w.fd_gen, c->local_dial, &w.next_addr, local_revents)) {
    case Dial::Connected:
      local_connected(c, slot);
      break;
    case Dial::Failed:
      local_failed(c, slot);
      break;
    case Dial::Pending:
      break;
  }
}

// A step's time limit has passed.
void expire(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  switch (state_of(w)) {
    case WorkState::Connecting:
      if (w.proxy_hs)
        proxy_connect_failed(c, slot);
      else
        work_conn_fail(c, slot, "work conn: connect to %s:%d failed", c->server_addr,
                       c->server_port);
      break;
    case WorkState::ProxyHandshake:
      work_conn_fail(c, slot, "proxy handshake timed out");
      break;
    case WorkState::TlsHandshake:
      work_conn_fail(c, slot, "work conn: TLS handshake failed: -0x%04x",
                     static_cast<unsigned>(-MBEDTLS_ERR_SSL_TIMEOUT));
      break;
    case WorkState::WaitStart:
      if (!work_stream(w).established) {  // no ACK within the open limit
        work_conn_fail(c, slot, "work conn: yamux stream open failed");
        break;
      }
      if (w.io->msg_len == 0) {  // idle in the server's pool for too long
        frp_debug(c, "[frp] pooled work conn idle too long (slot %d)\n", slot);
        close_work_conn(c, slot);
        break;
      }
      work_conn_start_failed(c, slot, w.io->msg[0], QV_FRP_ETIMEOUT);
      break;
    case WorkState::LocalLookup:
      work_conn_lookup_expired(c, slot);
      break;
    case WorkState::LocalConnecting:
      local_failed(c, slot);
      break;
    case WorkState::Closing:
      work_conn_closing_step(c, slot, qv_monotonic_ms());
      break;
    default:  // a pending RST's time: the byte pump acts on it in this cycle
      break;
  }
}

}  // namespace

void work_conn_fail(qv_frp_client *c, int slot, const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  c->last_error.set("%s", text);
  stats_conn_failed(c, text);
  frp_debug(c, "[frp] work connection failed: %s\n", text);
  if (slot >= 0) close_work_conn(c, slot);
}

namespace {

// work_conn_open with a proxy set: the connection dials the proxy, whose
// addresses the session keeps as it keeps the server's.
void work_conn_open_proxied(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  if (int rc = work_conn_dial_addrs(c, c->proxy.host, c->proxy.port, &c->proxy_dial)) {
    work_conn_fail(c, slot, "work conn: DNS lookup of the proxy %s failed: %s", c->proxy.host,
                   gai_strerror(rc));
    return;
  }
  w.io = new_io(c, slot);
  w.proxy_hs = w.io ? new (std::nothrow) ProxyHandshake : nullptr;
  if (!w.proxy_hs) {
    release_slot(c, slot, false);
    work_conn_fail(c, -1, "work conn: out of memory");
    return;
  }
  w.next_addr = 0;
  w.fd = connect_next(c->proxy_dial, &w.next_addr);
  ++w.fd_gen;
  set_state(w, WorkState::Connecting);
  if (w.fd < 0) {
    proxy_connect_failed(c, slot);
    return;
  }
  w.deadline_ms = qv_monotonic_ms() + kWorkConnectLimitMs;
  pollfd p{w.fd, POLLOUT, 0};
  if (poll(&p, 1, 0) == 1) step_connect(c, slot, p.revents);
}

}  // namespace

namespace {

// Descriptors kept free for everything else the process does.
constexpr rlim_t kFdReserve = 64;

// How many work connections may be open at once: the host's limit, within
// what the descriptor limit leaves (two each: server and local socket).
int32_t open_limit(const qv_frp_client *c) {
  int32_t limit = c->max_work_conns > 0 ? c->max_work_conns : kDefaultMaxWorkConns;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const rlim_t room = rl.rlim_cur > kFdReserve ? (rl.rlim_cur - kFdReserve) / 2 : 1;
    if (room < static_cast<rlim_t>(limit)) limit = static_cast<int32_t>(room < 1 ? 1 : room);
  }
  return limit;
}

// A free record at the lowest free slot number, or -1 when none can be had.
int take_slot(qv_frp_client *c) {
  WorkTable &t = c->work_conns;
  int slot = 0;
  while (slot < t.size() && t.slots[slot]) ++slot;
  auto *w = new (std::nothrow) work_conn{};
  if (!w) return -1;
  if (slot == t.size()) {
    try {
      t.slots.push_back(nullptr);
    } catch (...) {
      delete w;
      return -1;
    }
  }
  clear_slot(*w);
  w->serial = t.next_serial++;
  t.slots[slot] = w;
  ++t.open;
  work_slots_touch(c, slot);
  return slot;
}

void open_now(qv_frp_client *c);

// A server on hashicorp yamux resets new streams beyond its accept
// backlog (256 not yet acknowledged); the client's own streams of the
// control connection stay within it, as hashicorp's own clients do.
constexpr int32_t kMaxUnackedStreams = 256;

bool room_to_open(const qv_frp_client *c) {
  const WorkTable &t = c->work_conns;
  if (t.open >= open_limit(c)) return false;
  return !(c->tcp_mux && c->mux && !c->mux->gone && t.unacked >= kMaxUnackedStreams);
}

}  // namespace

void work_conn_open(qv_frp_client *c) {
  WorkTable &t = c->work_conns;
  if (!room_to_open(c) || !t.waiting.empty()) {
    // Full: the request waits its turn for a connection to end.
    try {
      t.waiting.push_back(qv_monotonic_ms());
    } catch (...) {
      work_conn_fail(c, -1, "too many work connections");
      return;
    }
    frp_debug(c, "[frp] ReqWorkConn waits: %d work connections open\n", t.open);
    return;
  }
  open_now(c);
}

int work_conn_admit(qv_frp_client *c, int64_t now_ms, int wait_ms) {
  WorkTable &t = c->work_conns;
  while (!t.waiting.empty() && now_ms - t.waiting.front() >= kWorkQueueLimitMs) {
    t.waiting.pop_front();
    work_conn_fail(c, -1, "too many work connections");
  }
  while (!t.waiting.empty() && room_to_open(c)) {
    t.waiting.pop_front();
    open_now(c);
  }
  if (t.waiting.empty()) return wait_ms;
  const int64_t left = t.waiting.front() + kWorkQueueLimitMs - now_ms;
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(left, 0), wait_ms));
}

namespace {

void open_now(qv_frp_client *c) {
  const int slot = take_slot(c);
  if (slot < 0) {
    work_conn_fail(c, -1, "work conn: out of memory");
    return;
  }
  work_conn &w = c->work_conns[slot];

  if (c->tcp_mux && c->mux && !c->mux->gone) {
    // A new stream of the control connection: no connect, no handshake.
    w.io = new_io(c, slot);
    if (!w.io) {
      work_conn_fail(c, slot, "work conn: out of memory");
      return;
    }
    start_stream(c, slot);
    return;
  }
  if (c->proxy.kind != ProxyKind::None) {
    work_conn_open_proxied(c, slot);
    return;
  }
  if (int rc = work_conn_dial_addrs(c, c->server_addr, c->server_port, &c->server_dial)) {
    work_conn_fail(c, slot, "work conn DNS failed: %s", gai_strerror(rc));
    return;
  }
  w.io = new_io(c, slot);
  if (!w.io) {
    work_conn_fail(c, slot, "work conn: out of memory");
    return;
  }
  w.next_addr = 0;
  w.fd = connect_next(c->server_dial, &w.next_addr);
  ++w.fd_gen;
  set_state(w, WorkState::Connecting);
  if (w.fd < 0) {
    work_conn_fail(c, slot, "work conn: connect to %s:%d failed", c->server_addr, c->server_port);
    return;
  }
  w.deadline_ms = qv_monotonic_ms() + kWorkConnectLimitMs;
  // A loopback connect may already stand; otherwise readiness tells.
  pollfd p{w.fd, POLLOUT, 0};
  if (poll(&p, 1, 0) == 1) step_connect(c, slot, p.revents);
}

}  // namespace

bool work_conn_established(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  yamux_stream &st = work_stream(w);
  st.established = 1;
  if (!w.io->own) --c->work_conns.unacked;
  if (c->verbose) {
    fprintf(stderr, "[yamux] stream %u established (window=%d)\n", st.id, st.send_window);
    fprintf(stderr, "[frp] work conn: yamux stream %u opened\n", st.id);
  }
  // From the ACK on, the connection may wait in the server's pool up to the
  // pool limit (or for the rest of StartWorkConn, once it has begun).
  if (state_of(w) == WorkState::WaitStart && w.io->msg_len == 0)
    w.deadline_ms = c->pool_idle_limit_ms > 0 ? qv_monotonic_ms() + c->pool_idle_limit_ms : 0;
  return true;
}

namespace {

// Queues NewWorkConn behind the SYN; the stream's ACK must then come within
// the open limit.
bool send_new_work_conn(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  yamux_stream &st = work_stream(w);
  const int64_t now = c->wall_clock_s();
  char key[kAuthKeySize];
  compute_auth_key(c->token, now, key);
  char run_id[64];
  {
    std::array<char, 64> copy;
    c->run_id.copy_to(copy);
    memcpy(run_id, copy.data(), sizeof run_id);
  }
  std::string body;
  if (!new_work_conn_body(run_id, now, key, &body)) {
    work_conn_fail(c, slot, "work conn: JSON encode failed");
    return false;
  }
  if (c->verbose) {
    std::string shown;
    if (new_work_conn_body(run_id, now, kMaskedKey, &shown))
      fprintf(stderr, "[frp] → NewWorkConn: %s\n", shown.c_str());
  }
  WorkIo &io = *w.io;
  const size_t total = kFrpMsgHeaderSize + body.size();
  // The body is small: it must fit one data frame, the window and the room left.
  uint8_t frame[kFrpMsgHeaderSize + 512];
  if (total > sizeof frame || static_cast<int64_t>(total) > st.send_window) {
    work_conn_fail(c, slot, "work conn: NewWorkConn send failed");
    return false;
  }
  frp_encode_msg_header(kFrpMsgNewWorkConn, body.size(), frame);
  memcpy(frame + kFrpMsgHeaderSize, body.data(), body.size());
  if (!mux_queue_data(io.mux, st.id, 0, frame, total)) {
    work_conn_fail(c, slot, "work conn: NewWorkConn send failed");
    return false;
  }
  st.send_window -= static_cast<int32_t>(total);
  w.in_use = 1;
  w.bridging = 0;
  set_state(w, WorkState::WaitStart);
  w.deadline_ms = qv_monotonic_ms() + kWorkAckLimitMs;
  return bridge_flush(c, slot);
}

}  // namespace

void work_conn_start_failed(qv_frp_client *c, int slot, uint8_t type, int rc) {
  frp_debug(c, "[frp] failed to read StartWorkConn (slot %d, type=0x%02x rc=%d)\n", slot, type, rc);
  if (c->work_conns[slot].io->msg_len > 0) stats_conn_failed(c, "StartWorkConn not read");
  close_work_conn(c, slot);
}

bool work_conn_started(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  const char *body = reinterpret_cast<const char *>(io.msg + kFrpMsgHeaderSize);
  const size_t len = io.msg_len - kFrpMsgHeaderSize;
  io.msg[io.msg_len] = 0;
  if (c->verbose) frp_debug(c, "[frp] ← StartWorkConn: %s\n", printable(body, len).c_str());
  std::string error;
  start_addrs addrs;
  if (len > 0 && parse_start_work_conn(body, len, &error, &addrs) && !error.empty()) {
    frp_debug(c, "[frp] work conn rejected: %s\n", printable(error).c_str());
    stats_conn_failed(c, ("work connection rejected: " + printable(error)).c_str());
    close_work_conn(c, slot);
    return false;
  }
  // The header is built now and goes before the user's first byte.
  if (c->proxy_protocol != kProxyProtocolNone)
    io.pp_len = static_cast<uint8_t>(proxy_header(c->proxy_protocol, addrs, io.pp));
  switch (work_conn_local_addrs(c, slot)) {
    case LocalAddrs::Ready:
      return work_conn_local_connect(c, slot);
    case LocalAddrs::Waiting:
      return true;
    case LocalAddrs::Failed:
      break;
  }
  return false;
}

bool work_conn_local_connect(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  set_state(w, WorkState::LocalConnecting);
  w.deadline_ms = qv_monotonic_ms() + kLocalConnectLimitMs;
  w.next_addr = 0;
  work_slots_touch(c, slot);
  if (udp_proxy(c)) return udp_work_start(c, slot);  // a relay, no local connect
  w.local_fd = connect_next(c->local_dial, &w.next_addr);
  ++w.fd_gen;
  if (w.local_fd < 0) {
    local_failed(c, slot);
    return false;
  }
  pollfd p{w.local_fd, POLLOUT, 0};
  if (poll(&p, 1, 0) == 1) step_local_connect(c, slot, p.revents);
  return c->work_conns.used(slot);
}

void work_conn_events(const work_conn &w, short *server_events, short *local_events) {
  *server_events = 0;
  *local_events = 0;
  const WorkIo *io = w.io;
  if (!io) return;
  switch (state_of(w)) {
    case WorkState::Free:
      return;
    case WorkState::Connecting:
      *server_events = POLLOUT;
      return;
    case WorkState::ProxyHandshake:
      *server_events = w.proxy_hs && w.proxy_hs->pending_len() > 0 ? POLLOUT : POLLIN;
      return;
    case WorkState::TlsHandshake:
      *server_events = io->tls_wants ? io->tls_wants : POLLIN;
      return;
    default:
      break;
  }
  // A stream of the control connection is read and written with it.
  if (io->own && !io->server_gone) *server_events = mux_events(io->mux);
  if (state_of(w) == WorkState::LocalConnecting) {
    *local_events = POLLOUT;
  } else if (state_of(w) == WorkState::Bridging && io->udp) {
    *local_events = udp_work_events(w);  // the relay's epoll descriptor
  } else if (state_of(w) == WorkState::Bridging && w.local_fd >= 0) {
    const yamux_stream &st = io->stream;
    const bool room = io->own ? !mux_up_waiting(io->mux) : mux_has_room(io->mux);
    if (!io->local_eof && room && st.send_window > 0 && !io->server_gone) *local_events |= POLLIN;
    if ((io->down_len > 0 || header_waiting(*io)) && !io->down_done) *local_events |= POLLOUT;
  }
}

bool work_conn_ready(const work_conn &w) {
  if (!w.io || !w.io->own || !w.tls_active || w.io->server_gone) return false;
  return mux_input_ready(w.io->mux);
}

bool work_conn_on_control(const work_conn &w) { return w.io && !w.io->own; }

bool work_conn_wants_room(const work_conn &w) {
  const WorkIo *io = w.io;
  if (!io || state_of(w) != WorkState::Bridging || io->server_gone || io->stream.send_window <= 0 ||
      mux_has_room(io->mux))
    return false;
  if (io->udp) return io->udp->out_len() > 0;  // datagrams wait in the relay's outbox
  return w.local_fd >= 0 && !io->local_eof;
}

void work_conn_free_retired(qv_frp_client *c) {
  for (MuxConn *m : c->mux_retired) mux_free(m);
  c->mux_retired.clear();
}

void work_conn_serve(qv_frp_client *c, int slot, work_ready server, work_ready local,
                     int64_t now_ms) {
  const short server_revents = server.got;
  const short local_revents = local.got;
  work_conn &w = c->work_conns[slot];
  if (!w.io) return;
  work_slots_touch(c, slot);
  switch (state_of(w)) {
    case WorkState::Free:
      return;
    case WorkState::Connecting:
      step_connect(c, slot, server_revents);
      break;
    case WorkState::ProxyHandshake:
      if (server_revents) step_proxy(c, slot);
      break;
    case WorkState::TlsHandshake:
      if (server_revents) step_handshake(c, slot);
      break;
    default:
      if (w.io->own) {
        if (server_revents & POLLOUT && !bridge_flush(c, slot)) return;
        if ((server_revents & (POLLIN | POLLHUP | POLLERR)) || work_conn_ready(w))
          if (!bridge_read_server(c, slot, kWorkFairShare)) return;
        if (!c->work_conns.used(slot)) return;
        if (c->proxy.kind != ProxyKind::None && (!w.bridging || (server_revents & POLLIN))) ack_now(w.fd);
      }
      if (state_of(w) == WorkState::LocalLookup && !work_conn_lookup_step(c, slot)) return;
      if (state_of(w) == WorkState::LocalConnecting) step_local_connect(c, slot, local_revents);
      if (!c->work_conns.used(slot)) return;
      if (state_of(w) == WorkState::Bridging && w.io->udp) {
        if (!udp_work_pump(c, slot, now_ms)) return;
      } else if (state_of(w) == WorkState::Bridging && !bridge_pump(c, slot, local)) {
        return;
      }
      break;
    case WorkState::Closing:
      if (server_revents & POLLOUT && !bridge_flush(c, slot)) return;
      if ((server_revents & (POLLIN | POLLHUP | POLLERR)) || work_conn_ready(w))
        if (!bridge_read_server(c, slot, kWorkFairShare)) return;
      if (!c->work_conns.used(slot)) return;
      work_conn_closing_step(c, slot, now_ms);
      break;
  }
  if (c->work_conns.used(slot) && w.deadline_ms != 0 && now_ms >= w.deadline_ms) expire(c, slot);
}

void close_work_conn(qv_frp_client *c, int slot) { release_work_conn(c, slot, false); }

int work_conn_local_fd(const work_conn &w) {
  return w.io && w.io->udp ? udp_work_fd(w) : w.local_fd;
}

void release_work_conn(qv_frp_client *c, int slot, bool reset_local) {
  frp_debug(c, "[frp] closing work conn (slot %d)%s\n", slot, reset_local ? ", local reset" : "");
  release_slot(c, slot, reset_local);
}

bool work_conn_abort(qv_frp_client *c, int slot, const char *why) {
  frp_debug(c, "[frp] work conn aborted (slot %d): %s\n", slot, why);
  release_slot(c, slot, true);
  return false;
}

bool work_conn_linger(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  if (!io.own) {
    // The control connection stays: the stream is simply done.
    release_work_conn(c, slot, false);
    return false;
  }
  if (w.local_fd != -1) {
    if (io.local_reset) {
      close(w.local_fd);
    } else {
      drain(w.local_fd);
      close(w.local_fd);
    }
    w.local_fd = -1;
  }
  set_state(w, WorkState::Closing);
  const int64_t now = qv_monotonic_ms();
  io.linger_cap_ms = now + kWorkLingerCapMs;
  io.linger_due_ms = now + kWorkLingerMs;
  w.deadline_ms = io.linger_due_ms;
  frp_debug(c, "[frp] work conn closing (slot %d)\n", slot);
  work_conn_closing_step(c, slot, now);
  return true;
}

namespace {

// The smoothed round trip of a TCP connection in milliseconds (0 unknown).
int64_t srtt_ms(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return 0;
  return ti.tcpi_rtt / 1000;
}

// When a closing connection's end may go: once the server's kernel has
// everything and the server has had the time to read what may still wait
// in its stream (the window not given back yet).
int64_t end_due_ms(work_conn &w, int64_t now) {
  WorkIo &io = *w.io;
  const yamux_stream &st = work_stream(w);
  if (now >= io.linger_due_ms) return now;
  const int unsent = unsent_bytes(w.fd);
  if (unsent != 0) {
    io.delivered_ms = 0;
    return std::min(io.linger_due_ms, now + kWorkCloseCheckMs);
  }
  if (io.delivered_ms == 0) io.delivered_ms = now;
  const int64_t waiting = std::max<int64_t>(0, static_cast<int64_t>(io.peak_window) - st.send_window);
  if (waiting == 0) return now;
  int64_t grace = std::max<int64_t>(kWorkTailGraceMs, 4 * srtt_ms(w.fd));
  if (waiting > kWorkSmallTail) {
    const int64_t taken = static_cast<int64_t>(io.sent_bytes) - waiting;
    const int64_t span = io.last_window_ms - io.first_send_ms;
    if (taken <= 0 || span <= 0 || io.first_send_ms == 0) return io.linger_due_ms;
    grace += 2 * waiting * span / taken;
  }
  return std::min(io.linger_due_ms, io.delivered_ms + grace);
}

}  // namespace

void work_conn_closing_step(qv_frp_client *c, int slot, int64_t now_ms) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  if (io.mux->gone) return;
  if (io.shut_sent) {
    // The server has not ended its side after ours: it is done with.
    if (now_ms >= io.end_sent_ms + kWorkEndWaitMs) close_work_conn(c, slot);
    return;
  }
  if (mux_up_waiting(io.mux)) {  // the socket's readiness brings it back
    w.deadline_ms = io.linger_due_ms;
    return;
  }
  const int64_t due = end_due_ms(w, now_ms);
  if (now_ms < due) {
    w.deadline_ms = due;
    return;
  }
  // Our end after our last bytes: the server ends its side in turn, and
  // the socket is read until then, so that nothing it sends meets a
  // closed socket.
  shutdown(w.fd, SHUT_WR);
  io.shut_sent = true;
  io.end_sent_ms = now_ms;
  w.deadline_ms = now_ms + kWorkEndWaitMs;
  frp_debug(c, "[frp] work conn end sent (slot %d)\n", slot);
}

void work_conn_drop(qv_frp_client *c, int slot) {
  const work_conn &w = c->work_conns[slot];
  release_slot(c, slot, static_cast<WorkState>(w.state) == WorkState::Bridging);
}
