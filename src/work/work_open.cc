// Opening work connections: records at the lowest free slot and the
// requests that wait for one, the non-blocking connect to the server (or
// to the outbound proxy, and its handshake), the TLS marker and handshake,
// the stream's SYN with NewWorkConn behind it, the ACK and StartWorkConn's
// verdict, each step advanced by readiness and bounded by its time limit.
#include "work/work_open.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "client/messages.h"
#include "client/stats.h"
#include "egress/outbound_proxy.h"
#include "wire/auth_key.h"
#include "util/monotonic.h"
#include "work/work_close.h"
#include "work/work_dial.h"
#include "work/work_io.h"
#include "work/work_local.h"
#include "work/work_lookup.h"
#include "work/work_touch.h"

namespace {

constexpr unsigned char kMarker = 0x17;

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
// its reset, and its TLS connection is made afresh before each use and
// released after it.
void clear_slot(work_conn &w) {
  w.fd = -1;
  w.tls_active = 0;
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

bool send_new_work_conn(qv_frp_client *c, int slot);

// Sets up the slot's session and stream 1, and queues the SYN.
bool start_stream(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  MuxConn *m = io.mux;
  if (io.own) {
    m->fd = w.fd;
    m->tls = w.tls_active ? w.tls : nullptr;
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
  set_state(w, WorkState::TlsHandshake);
  char err[kTlsErrorCap] = "";
  w.tls = tls_conn_new(w.fd, tls_server_name(c), c->trust, c->tls_identity, err);
  if (!w.tls) {
    work_conn_fail(c, slot, "%s", err);
    return false;
  }
  // The control connection's session, once it has one worth resuming (over
  // TLS 1.3 it comes with the server's first ticket, after the handshake).
  if (!c->tls_session && c->tls && c->tls_active) c->tls_session = tls_session_get(c->tls);
  tls_conn_resume(w.tls, c->tls_session);
  int32_t limit = c->tls_handshake_limit_ms > 0 ? c->tls_handshake_limit_ms : kTlsHandshakeLimitMs;
  w.deadline_ms = qv_monotonic_ms() + limit;
  w.io->tls_wants = POLLOUT;
  return true;
}

}  // namespace

void work_conn_step_tls(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  const int rc = tls_handshake_step(w.tls);
  if (rc == kTlsWantRead) {
    w.io->tls_wants = POLLIN;
    return;
  }
  if (rc == kTlsWantWrite) {
    w.io->tls_wants = POLLOUT;
    return;
  }
  if (rc != 0) {
    frp_debug(c, "[frp] work conn: TLS: %s\n", tls_failure_detail(w.tls));
    work_conn_fail(c, slot, "work conn: TLS handshake failed: -0x%04x%s", static_cast<unsigned>(-rc),
                   tls_failure_note(w.tls));
    return;
  }
  w.tls_active = 1;
  w.io->tls_wants = 0;
  frp_debug(c, "[frp] work conn: TLS handshake complete%s\n", tls_resumed(w.tls) ? " (session resumed)" : "");
  start_stream(c, slot);
}

namespace {

// The session of the slot's own TLS connection, once the server has
// answered on it, in place of the client's when it is a newer one.
void keep_session(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  if (!w.tls_active || !w.tls || !w.io || !w.io->own) return;
  if (TlsSession *s = tls_session_newer(w.tls, c->tls_session)) {
    tls_session_free(c->tls_session);
    c->tls_session = s;
  }
}

void tcp_connected(qv_frp_client *c, int slot) {
  frp_debug(c, "[frp] work conn: TCP connected to %s:%d\n", c->server_addr, c->server_port);
  set_keepalive(c->work_conns[slot].fd);
  if (c->use_tls) {
    if (start_tls(c, slot)) work_conn_step_tls(c, slot);
    return;
  }
  start_stream(c, slot);
}

}  // namespace

// Sends what the proxy handshake has to send and reads what the proxy
// answered, as far as the socket allows now; on to TLS or the stream once
// the proxy's tunnel stands. The connect limit still runs.
void work_conn_step_proxy(qv_frp_client *c, int slot) {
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

namespace {

void proxy_connect_failed(qv_frp_client *c, int slot) {
  char where[kProxyPartCap + 16];
  proxy_endpoint(c->proxy, where, sizeof where);
  work_conn_fail(c, slot, "cannot connect to the proxy %s", where);
}

}  // namespace

void work_conn_step_connect(qv_frp_client *c, int slot, short revents) {
  work_conn &w = c->work_conns[slot];
  if (w.proxy_hs) {
    switch (advance_dial(&w.fd, &w.fd_gen, c->proxy_dial, &w.next_addr, revents)) {
      case Dial::Connected:
        set_state(w, WorkState::ProxyHandshake);
        w.proxy_hs->start(c->proxy, c->server_addr, c->server_port);
        work_conn_step_proxy(c, slot);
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

void work_conn_open_expired(qv_frp_client *c, int slot) {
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
                     static_cast<unsigned>(-kTlsErrTimeout));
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
    default:
      break;
  }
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
    free_work_conn(c, slot, false);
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
  if (poll(&p, 1, 0) == 1) work_conn_step_connect(c, slot, p.revents);
}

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

void open_now(qv_frp_client *c, int user_fd = -1);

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

void work_conn_open_visitor(qv_frp_client *c, int user_fd) {
  if (!room_to_open(c) && user_fd >= 0) {
    // Turned away at once: a user should not wait for a slot unseen.
    linger lg{1, 0};
    (void)setsockopt(user_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(user_fd);
    stats_conn_failed(c, "too many work connections");
    frp_debug(c, "[frp] visitor connection refused: %d connections open\n", c->work_conns.open);
    return;
  }
  if (!room_to_open(c)) return;
  open_now(c, user_fd);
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

void open_now(qv_frp_client *c, int user_fd) {
  const int slot = take_slot(c);
  if (slot < 0) {
    if (user_fd >= 0) close(user_fd);
    work_conn_fail(c, -1, "work conn: out of memory");
    return;
  }
  work_conn &w = c->work_conns[slot];
  // A visitor's user waits, unread, for the server's answer.
  w.local_fd = user_fd;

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
  if (poll(&p, 1, 0) == 1) work_conn_step_connect(c, slot, p.revents);
}

}  // namespace

bool work_conn_established(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  yamux_stream &st = work_stream(w);
  st.established = 1;
  if (!w.io->own) --c->work_conns.unacked;
  keep_session(c, slot);
  if (c->verbose) {
    fprintf(stderr, "[yamux] stream %u established (window=%d)\n", st.id, st.send_window);
    fprintf(stderr, "[frp] work conn: yamux stream %u opened\n", st.id);
  }
  // From the ACK on, the connection may wait in the server's pool up to the
  // pool limit (or for the rest of StartWorkConn, once it has begun).
  // A visitor's answer comes at once, as a StartWorkConn that has begun.
  if (state_of(w) == WorkState::WaitStart && w.io->msg_len == 0)
    w.deadline_ms = c->visitor.on                   ? qv_monotonic_ms() + kWorkStartLimitMs
                    : c->pool_idle_limit_ms > 0 ? qv_monotonic_ms() + c->pool_idle_limit_ms
                                                : 0;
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
  const bool visitor = c->visitor.on;
  const ProxyOptions &o = c->options;
  if (visitor) compute_auth_key(c->visitor.secret_key.c_str(), now, key);
  if (visitor ? !new_visitor_conn_body(run_id, c->visitor, now, key, o.use_encryption, o.use_compression, &body)
              : !new_work_conn_body(run_id, now, key, &body)) {
    work_conn_fail(c, slot, "work conn: JSON encode failed");
    return false;
  }
  if (c->verbose) {
    std::string shown;
    if (visitor ? new_visitor_conn_body(run_id, c->visitor, now, kMaskedKey, o.use_encryption,
                                        o.use_compression, &shown)
                : new_work_conn_body(run_id, now, kMaskedKey, &shown))
      fprintf(stderr, "[frp] → %s: %s\n", visitor ? "NewVisitorConn" : "NewWorkConn", shown.c_str());
  }
  WorkIo &io = *w.io;
  const size_t total = kFrpMsgHeaderSize + body.size();
  // The body is small: it must fit one data frame, the window and the room left.
  uint8_t frame[kFrpMsgHeaderSize + 512];
  if (total > sizeof frame || static_cast<int64_t>(total) > st.send_window) {
    work_conn_fail(c, slot, "work conn: NewWorkConn send failed");
    return false;
  }
  frp_encode_msg_header(visitor ? kFrpMsgNewVisitorConn : kFrpMsgNewWorkConn, body.size(), frame);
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
