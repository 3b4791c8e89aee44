// Serving the work connections from one epoll set: interest updated for
// the connections that changed since the last wait, a turn for those the
// wait reported, those that can move bytes without waiting and those whose
// time limit came, and the wait that keeps live ones going between two
// control sessions.
#include "work/work_slots.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "util/monotonic.h"
#include "work/health_probe.h"
#include "work/old_control.h"
#include "work/relay_tag.h"
#include "work/udp_work.h"
#include "work/work_close.h"
#include "work/work_events.h"
#include "work/visitor.h"
#include "work/work_lookup.h"

namespace {

// The tag of the caller's own socket; a connection's tag is its serial,
// its slot and which socket (server 0, local 1).
constexpr uint64_t kOwnTag = ~uint64_t{0};
constexpr uint64_t kResolverTag = ~uint64_t{0} - 1;
constexpr uint64_t kVisitorTag = ~uint64_t{0} - 2;
constexpr uint64_t kHealthTag = ~uint64_t{0} - 3;

uint64_t tag_of(const work_conn &w, int slot, int which) {
  return w.serial << (kSlotBits + 1) | static_cast<uint64_t>(slot) << 1 | static_cast<uint64_t>(which);
}

bool ensure_set(qv_frp_client *c) {
  WorkTable &t = c->work_conns;
  if (t.epfd < 0) t.epfd = epoll_create1(EPOLL_CLOEXEC);
  return t.epfd >= 0;
}

// Registers fd for mask under tag, or changes what is registered; a
// socket closed since (the kernel then dropped it) is added again.
void set_interest(int epfd, int fd, bool known, uint32_t mask, uint64_t tag) {
  epoll_event ev{};
  ev.events = mask;
  ev.data.u64 = tag;
  if (known) {
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0 || errno != ENOENT) return;
    (void)epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    return;
  }
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
    (void)epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
}

// Brings one connection's registered interest in line with what it waits
// for now. A socket that was replaced is never touched in the set: the
// kernel dropped it at its close, and its number may be another's now.
void sync_one(qv_frp_client *c, int slot) {
  WorkTable &t = c->work_conns;
  work_conn &w = t[slot];
  short want[2] = {0, 0};
  work_conn_events(w, &want[0], &want[1]);
  const int fds[2] = {w.fd, work_conn_local_fd(w)};
  for (int k = 0; k < 2; ++k) {
    const bool same = w.ep_fd[k] == fds[k] && w.ep_gen[k] == w.fd_gen;
    if (!same) {
      w.ep_fd[k] = -1;
      w.ep_mask[k] = 0;
    }
    if (fds[k] < 0) continue;
    const uint32_t mask = static_cast<uint16_t>(want[k]);
    if (same && w.ep_mask[k] == mask) continue;
    if (!same && mask == 0) continue;  // nothing wanted: no need to add it
    set_interest(t.epfd, fds[k], same, mask, tag_of(w, slot, k));
    w.ep_fd[k] = fds[k];
    w.ep_gen[k] = w.fd_gen;
    w.ep_mask[k] = mask;
  }
  // A stream of the control connection that would read its local service
  // but finds the write queue full is looked at again once it drains.
  if (work_conn_on_control(w) && work_conn_wants_room(w)) {
    try {
      t.room_waiters.push_back(slot);
    } catch (...) {
    }
  }
  if (w.deadline_ms != 0 && (t.next_deadline == 0 || w.deadline_ms < t.next_deadline))
    t.next_deadline = w.deadline_ms;
  if (work_conn_ready(w) || work_conn_layers_ready(w) || udp_work_ready(w)) t.pending.push_back(slot);
}

// Updates every connection touched since the last wait.
void sync_touched(qv_frp_client *c) {
  WorkTable &t = c->work_conns;
  t.pending.clear();
  for (int slot : t.touched) {
    if (!t.used(slot)) continue;
    t[slot].touched = 0;
    sync_one(c, slot);
  }
  t.touched.clear();
}

// The health check's socket, while a check runs on one: registered anew
// for each socket (the kernel dropped the last at its close).
void sync_health(qv_frp_client *c) {
  HealthProbe &p = c->health->probe;
  if (!p.fd.valid()) return;
  const uint32_t mask = static_cast<uint16_t>(health_probe_events(p));
  if (mask == 0 || mask == p.ep_mask) return;
  set_interest(c->work_conns.epfd, p.fd.get(), p.ep_mask != 0, mask, kHealthTag);
  p.ep_mask = mask;
}

// Adds slot to this turn's list once.
void add_turn(qv_frp_client *c, std::vector<int> *turn, int slot) {
  work_conn &w = c->work_conns[slot];
  if (w.listed) return;
  w.listed = 1;
  turn->push_back(slot);
}

}  // namespace

// Bridging, or closing after both directions ended (bridging stays set).
bool work_conn_live(const work_conn &w) { return w.bridging != 0; }

bool work_slots_any_live(const qv_frp_client *c) {
  if (old_control_any(c)) return true;
  for (int i = 0; i < c->work_conns.size(); ++i)
    if (c->work_conns.used(i) && work_conn_live(c->work_conns[i])) return true;
  return false;
}

int work_slots_wait(qv_frp_client *c, int own_fd, short own_events, int wait_ms, bool ready,
                    WorkWait *w) {
  WorkTable &t = c->work_conns;
  w->own_revents = 0;
  w->count = 0;
  if (!ensure_set(c)) return -1;
  // A sudp visitor's connection is made before the set is brought up to date.
  wait_ms = visitor_keep(c, qv_monotonic_ms(), wait_ms);
  sync_touched(c);
  // The caller's socket: registered anew whenever it is another one.
  const uint32_t own_mask = static_cast<uint16_t>(own_events);
  if (own_fd != t.own_fd || own_mask != t.own_mask) {
    if (own_fd >= 0) set_interest(t.epfd, own_fd, own_fd == t.own_fd, own_mask, kOwnTag);
    t.own_fd = own_fd;
    t.own_mask = own_mask;
  }
  // The resolver's descriptor, once its first lookup has made it; it stays
  // the same until the client is closed.
  if (const int rfd = c->resolver.fd(); rfd >= 0 && rfd != t.resolver_fd) {
    set_interest(t.epfd, rfd, false, EPOLLIN, kResolverTag);
    t.resolver_fd = rfd;
  }
  // A visitor's listener, read while the session is up.
  const int vfd = c->visitor.udp ? -1 : c->visitor_fd;  // a sudp port is its relay's
  const uint32_t vmask = vfd >= 0 && !c->visitor.udp && c->registered.load() ? uint32_t{EPOLLIN} : 0;
  if (vfd != t.visitor_fd || vmask != t.visitor_mask) {
    if (vfd >= 0) set_interest(t.epfd, vfd, vfd == t.visitor_fd, vmask, kVisitorTag);
    t.visitor_fd = vfd;
    t.visitor_mask = vmask;
  }
  if (c->health) sync_health(c);
  w->answers = false;
  w->visitors = false;
  // Finishing control connections: their quiet time is looked at each second.
  if (old_control_any(c)) {
    if (old_control_sync(c, t.epfd)) ready = true;
    wait_ms = std::min(wait_ms, 1000);
  }
  const int64_t now = qv_monotonic_ms();
  if (t.next_deadline != 0)
    wait_ms = static_cast<int>(std::clamp<int64_t>(t.next_deadline - now, 0, wait_ms));
  if (!t.pending.empty() || ready) wait_ms = 0;
  int n = epoll_wait(t.epfd, w->events, kWorkWaitEvents, wait_ms);
  if (n < 0) {
    if (errno != EINTR) return -1;
    n = 0;  // a signal: the caller's next turn looks again
  }
  w->count = n;
  for (int k = 0; k < n; ++k) {
    const epoll_event &ev = w->events[k];
    if (ev.data.u64 == kOwnTag)
      w->own_revents = static_cast<short>(ev.events);
    else if (ev.data.u64 == kResolverTag)
      w->answers = true;
    else if (ev.data.u64 == kVisitorTag)
      w->visitors = true;
    else if (ev.data.u64 == kHealthTag) {
      if (c->health) c->health->probe.revents |= static_cast<short>(ev.events);
    } else if (ev.data.u64 & kOldTagBit)
      old_control_note(c, ev.data.u64, ev.events);
  }
  return n;
}

void work_slots_serve(qv_frp_client *c, const WorkWait &w) {
  WorkTable &t = c->work_conns;
  const int64_t now = qv_monotonic_ms();
  // Kept in the table, so that a cycle allocates nothing once it has grown.
  std::vector<int> &turn = t.turn;
  turn.clear();
  if (w.answers) {
    c->resolver.drain();
    work_conn_lookups_answered(c);
  }
  if (w.visitors) visitor_accept(c);
  // What came on finishing control connections reaches their streams first.
  old_control_serve(c, now);
  for (int k = 0; k < w.count; ++k) {
    const epoll_event &ev = w.events[k];
    if (ev.data.u64 == kOwnTag || ev.data.u64 == kResolverTag || ev.data.u64 == kVisitorTag ||
        ev.data.u64 == kHealthTag ||
        (ev.data.u64 & kOldTagBit))
      continue;
    if (ev.data.u64 & kRelayTagBit) {
      // A relay's user socket: marked in its relay, which reads it in the
      // connection's turn.
      const int slot = static_cast<int>(ev.data.u64 >> 32 & ((uint64_t{1} << kSlotBits) - 1));
      if (!t.used(slot) || (t[slot].serial & kRelaySerialMask) != (ev.data.u64 >> kRelaySerialShift & kRelaySerialMask))
        continue;
      if (!udp_work_note(t[slot], static_cast<uint32_t>(ev.data.u64), ev.events)) continue;
      if (!t[slot].listed) t[slot].got[0] = t[slot].got[1] = 0;
      add_turn(c, &turn, slot);
      continue;
    }
    const int slot = static_cast<int>(ev.data.u64 >> 1 & ((uint64_t{1} << kSlotBits) - 1));
    const uint64_t serial = ev.data.u64 >> (kSlotBits + 1);
    if (!t.used(slot) || t[slot].serial != serial) continue;  // closed meanwhile
    work_conn &wc = t[slot];
    if (!wc.listed) wc.got[0] = wc.got[1] = 0;
    wc.got[ev.data.u64 & 1] |= ev.events;
    add_turn(c, &turn, slot);
  }
  // Streams whose frames came on the control connection since the wait
  // get a turn too: what came may want their local side (a FIN to pass
  // on, bytes kept for a local service that is not asking for them).
  for (size_t i = 0; i < t.touched.size(); ++i) {
    const int slot = t.touched[i];
    if (!t.used(slot)) continue;
    if (!t[slot].listed) t[slot].got[0] = t[slot].got[1] = 0;
    add_turn(c, &turn, slot);
  }
  for (int slot : t.pending)
    if (t.used(slot)) {
      if (!t[slot].listed) t[slot].got[0] = t[slot].got[1] = 0;
      add_turn(c, &turn, slot);
    }
  t.pending.clear();
  // Time limits: every connection is looked at once the nearest has come.
  if (t.next_deadline != 0 && now >= t.next_deadline) {
    t.next_deadline = 0;
    for (int slot = 0; slot < t.size(); ++slot) {
      if (!t.used(slot)) continue;
      const work_conn &wc = t[slot];
      if (wc.deadline_ms == 0) continue;
      if (now >= wc.deadline_ms) {
        if (!wc.listed) t[slot].got[0] = t[slot].got[1] = 0;
        add_turn(c, &turn, slot);
      } else if (t.next_deadline == 0 || wc.deadline_ms < t.next_deadline) {
        t.next_deadline = wc.deadline_ms;
      }
    }
  }
  for (int slot : turn) {
    if (!t.used(slot)) continue;
    work_conn &wc = t[slot];
    wc.listed = 0;
    const work_ready sr{static_cast<short>(wc.ep_mask[0]), static_cast<short>(wc.got[0])};
    const work_ready lr{static_cast<short>(wc.ep_mask[1]), static_cast<short>(wc.got[1])};
    work_conn_serve(c, slot, sr, lr, now);
  }
  old_control_finish(c, now);
  work_conn_free_retired(c);
}

void serve_work_slots(qv_frp_client *c, int wait_ms) {
  WorkWait w;
  const int64_t end = qv_monotonic_ms() + wait_ms;
  while (!c->stop_requested.load()) {
    const int64_t left = end - qv_monotonic_ms();
    if (left <= 0) return;
    if (c->work_conns.open == 0 && !old_control_any(c)) {
      c->sleep_ms(static_cast<int>(left));
      return;
    }
    const int got = work_slots_wait(c, -1, 0, static_cast<int>(left), false, &w);
    if (got < 0) {
      c->sleep_ms(static_cast<int>(left));
      return;
    }
    work_slots_serve(c, w);
  }
}

short poll_one(int fd, short events, int wait_ms) {
  pollfd p{fd, events, 0};
  const int n = poll(&p, 1, wait_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n == 0 ? 0 : p.revents;
}

short work_slots_serve_beside(qv_frp_client *c, int fd, short events, int wait_ms) {
  // Nothing else to serve: the one socket is polled alone.
  if (c->work_conns.open == 0 && !old_control_any(c)) {
    if (fd < 0) {
      c->sleep_ms(wait_ms);
      return 0;
    }
    return poll_one(fd, events, wait_ms);
  }
  WorkWait w;
  const int got = work_slots_wait(c, fd, events, wait_ms, false, &w);
  if (got < 0) {
    if (errno != EINTR) return -1;
    w.count = 0;
    w.own_revents = 0;
  }
  work_slots_serve(c, w);
  return w.own_revents;
}

void work_slots_close(qv_frp_client *c) {
  WorkTable &t = c->work_conns;
  if (t.epfd >= 0) close(t.epfd);
  t.epfd = -1;
  t.own_fd = -1;
  t.own_mask = 0;
  t.resolver_fd = -1;
  t.visitor_fd = -1;
  t.visitor_mask = 0;
  t.lookup_waiters.clear();
  t.touched.clear();
  t.pending.clear();
  t.room_waiters.clear();
  t.next_deadline = 0;
}
