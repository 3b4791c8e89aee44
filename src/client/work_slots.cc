// Serving the work connections from a readiness wait: building the wait's
// socket set from each one's needs, the turn of each afterwards, and the
// wait that keeps live ones going between two control sessions.
#include "client/work_slots.h"

#include <errno.h>

#include <algorithm>

#include "client/work_conn.h"
#include "wire/transport.h"

// Bridging, or closing after both directions ended (bridging stays set).
bool work_conn_live(const work_conn &w) { return w.bridging != 0; }

bool work_slots_any_live(const qv_frp_client *c) {
  for (int i = 0; i < c->work_conns.size(); ++i)
    if (c->work_conns.used(i) && work_conn_live(c->work_conns[i])) return true;
  return false;
}

void work_slots_add_polls(const qv_frp_client *c, work_polls *p, int *wait_ms, bool *ready) {
  // Time limits are on the monotonic clock the work connections use.
  const int64_t now = qv_monotonic_ms();
  p->conns.clear();
  for (int i = 0; i < c->work_conns.size(); ++i) {
    if (!c->work_conns.used(i)) continue;
    const work_conn &w = c->work_conns[i];
    work_polls::at at{i, -1, -1};
    short se = 0, le = 0;
    work_conn_events(w, &se, &le);
    if (se) {
      at.server = static_cast<int>(p->fds.size());
      p->fds.push_back(pollfd{w.fd, se, 0});
    }
    if (le) {
      at.local = static_cast<int>(p->fds.size());
      p->fds.push_back(pollfd{w.local_fd, le, 0});
    }
    p->conns.push_back(at);
    if (work_conn_ready(w)) *ready = true;
    if (w.deadline_ms != 0)
      *wait_ms = static_cast<int>(std::clamp<int64_t>(w.deadline_ms - now, 0, *wait_ms));
  }
}

void work_slots_serve(qv_frp_client *c, const work_polls &p) {
  // Connections opened after the wait was built get their turn in the next.
  const int64_t now = qv_monotonic_ms();
  for (const work_polls::at &at : p.conns) {
    if (!c->work_conns.used(at.slot)) continue;
    work_ready sr{}, lr{};
    if (at.server >= 0) sr = {p.fds[at.server].events, p.fds[at.server].revents};
    if (at.local >= 0) lr = {p.fds[at.local].events, p.fds[at.local].revents};
    work_conn_serve(c, at.slot, sr, lr, now);
  }
  work_conn_free_retired(c);
}

void serve_work_slots(qv_frp_client *c, int wait_ms) {
  work_polls p;
  const int64_t end = qv_monotonic_ms() + wait_ms;
  while (!c->stop_requested.load()) {
    const int64_t left = end - qv_monotonic_ms();
    if (left <= 0) return;
    int wait = static_cast<int>(left);
    bool ready = false;
    p.fds.clear();
    work_slots_add_polls(c, &p, &wait, &ready);
    if (p.fds.empty() && !ready) {
      c->sleep_ms(wait);
      return;
    }
    const int got = poll(p.fds.data(), static_cast<nfds_t>(p.fds.size()), ready ? 0 : wait);
    if (got < 0 && errno != EINTR) {
      c->sleep_ms(static_cast<int>(left));
      return;
    }
    if (got >= 0) work_slots_serve(c, p);
  }
}
