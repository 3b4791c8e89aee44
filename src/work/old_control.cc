// Finishing control connections: after a GoAway the client logs in again
// at once on a new connection, while the streams that run on the old one
// (tcp_mux work connections) finish there. The old connection is read and
// flushed with the work connections in every readiness wait, and closed
// once its last stream has ended and the server has been quiet a moment
// (its late window updates must not meet a closed socket, whose reset
// would throw away the streams' last bytes), or at the pool's limit.
#include "work/old_control.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "wire/mux.h"
#include "work/work_close.h"
#include "work/work_io.h"
#include "work/work_touch.h"

namespace {

// Quiet time before the close once the last stream has ended, and the
// longest wait for it; queued bytes the socket does not take for this
// long end the connection.
constexpr int64_t kQuietMs = 1000;
constexpr int64_t kLingerMs = 10000;
constexpr int64_t kSendLimitMs = 15000;
// Server bytes read per connection per cycle.
constexpr size_t kReadShare = 256 * 1024;

void close_one(qv_frp_client *c, OldControl *o) {
  MuxConn *m = o->mux;
  // Streams still on it (the pool's limit came first) end with it.
  for (int i = 0; i < c->work_conns.size(); ++i)
    if (c->work_conns.used(i) && c->work_conns[i].io && c->work_conns[i].io->mux == m)
      work_conn_drop(c, i);
  tls_conn_free(o->tls, !m->gone);  // with the close-notify
  mux_free(m);
  if (o->fd >= 0) close(o->fd);
  delete o;
}

}  // namespace

void old_control_retire(qv_frp_client *c) {
  MuxConn *m = c->mux;
  if (!m || m->gone || m->streams.empty()) return;
  auto *o = new (std::nothrow) OldControl;
  if (!o) return;  // closed with the session instead
  const int64_t now = qv_monotonic_ms();
  o->fd = c->sock;
  o->tls = c->tls_active ? c->tls : nullptr;
  o->mux = m;
  o->serial = c->work_conns.next_old_serial++;
  o->since_ms = now;
  o->last_input_ms = now;
  try {
    c->work_conns.old.push_back(o);
  } catch (...) {
    delete o;
    return;
  }
  c->sock = -1;
  if (o->tls) {
    c->tls = nullptr;
    c->tls_active = 0;
  }
  c->mux = nullptr;
  frp_debug(c, "[frp] old control connection kept for %zu running streams\n", m->streams.size());
}

bool old_control_any(const qv_frp_client *c) { return !c->work_conns.old.empty(); }

bool old_control_holds(const qv_frp_client *c, const MuxConn *m) {
  for (const OldControl *o : c->work_conns.old)
    if (o->mux == m) return true;
  return false;
}

bool old_control_runs(const qv_frp_client *c, const work_conn &w) {
  return w.io && !w.io->own && old_control_holds(c, w.io->mux);
}

int old_control_unacked(const qv_frp_client *c) {
  int n = 0;
  for (int i = 0; i < c->work_conns.size(); ++i) {
    if (!c->work_conns.used(i)) continue;
    const work_conn &w = c->work_conns[i];
    if (w.stream_id != 0 && old_control_runs(c, w) && !w.io->stream.established)
      ++n;
  }
  return n;
}

bool old_control_sync(qv_frp_client *c, int epfd) {
  bool ready = false;
  for (OldControl *o : c->work_conns.old) {
    MuxConn *m = o->mux;
    const uint32_t mask = m->gone ? 0 : static_cast<uint16_t>(mux_events(m));
    if (mux_input_ready(m)) ready = true;
    if (mask == o->ep_mask && o->ep_mask != 0) continue;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = kOldTagBit | o->serial;
    // The socket may still be registered under the control loop's tag.
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, o->fd, &ev) != 0) (void)epoll_ctl(epfd, EPOLL_CTL_ADD, o->fd, &ev);
    o->ep_mask = mask != 0 ? mask : EPOLLERR;  // registered, even if for nothing
  }
  return ready;
}

void old_control_note(qv_frp_client *c, uint64_t tag, uint32_t events) {
  for (OldControl *o : c->work_conns.old)
    if ((kOldTagBit | o->serial) == tag) o->revents = static_cast<short>(events);
}

void old_control_serve(qv_frp_client *c, int64_t now_ms) {
  for (OldControl *o : c->work_conns.old) {
    MuxConn *m = o->mux;
    const short rev = o->revents;
    o->revents = 0;
    if (m->gone) continue;
    if (rev & POLLOUT) (void)mux_flush(m, now_ms);
    if ((rev & (POLLIN | POLLHUP | POLLERR)) || mux_input_ready(m)) {
      if (rev & POLLIN) o->last_input_ms = now_ms;
      (void)mux_read(m, kReadShare);
    }
  }
}

void old_control_finish(qv_frp_client *c, int64_t now_ms) {
  std::vector<OldControl *> &old = c->work_conns.old;
  const int64_t limit = c->pool_idle_limit_ms > 0 ? c->pool_idle_limit_ms : kWorkPoolIdleLimitMs;
  for (size_t i = 0; i < old.size();) {
    OldControl *o = old[i];
    MuxConn *m = o->mux;
    if (!m->gone && mux_up_waiting(m)) (void)mux_flush(m, now_ms);
    if (!m->gone && m->stalled_ms != 0 && now_ms - m->stalled_ms > kSendLimitMs) mux_end(m, true);
    if (!m->gone && !c->work_conns.room_waiters.empty() && mux_has_room(m)) work_slots_room_made(c);
    bool done = false;
    if (m->streams.empty()) {
      if (o->drained_ms == 0) o->drained_ms = now_ms;
      done = m->gone || (!mux_up_waiting(m) && now_ms - o->last_input_ms >= kQuietMs) ||
             now_ms - o->drained_ms >= kLingerMs;
    }
    if (done || now_ms - o->since_ms >= limit) {
      frp_debug(c, "[frp] old control connection closed\n");
      old.erase(old.begin() + static_cast<std::ptrdiff_t>(i));
      close_one(c, o);
      continue;
    }
    ++i;
  }
}

void old_control_close_all(qv_frp_client *c) {
  std::vector<OldControl *> old;
  old.swap(c->work_conns.old);
  for (OldControl *o : old) close_one(c, o);
}
