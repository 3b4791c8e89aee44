// Serving the work slots from a readiness wait: building the wait's socket
// set from each slot's needs, the turn of each slot afterwards, and the
// wait that keeps live slots going between two control sessions.
#include "client/work_slots.h"

#include <errno.h>

#include <algorithm>

#include "client/work_conn.h"
#include "wire/transport.h"

// Bridging, or closing after both directions ended (bridging stays set).
bool work_conn_live(const work_conn &w) { return w.bridging != 0; }

bool work_slots_any_live(const qv_frp_client *c) {
  return std::any_of(std::begin(c->work_conns), std::end(c->work_conns), work_conn_live);
}

int work_slots_add_polls(const qv_frp_client *c, pollfd *fds, int n, work_polls *at, int *wait_ms,
                         bool *ready) {
  // Slot time limits are on the monotonic clock the work connections use.
  const int64_t now = qv_monotonic_ms();
  for (int i = 0; i < kWorkSlots; ++i) {
    const work_conn &w = c->work_conns[i];
    at->polled[i] = work_conn_taken(w);
    at->server_at[i] = at->local_at[i] = -1;
    if (!at->polled[i]) continue;
    short se = 0, le = 0;
    work_conn_events(w, &se, &le);
    if (se) {
      at->server_at[i] = n;
      fds[n++] = pollfd{w.fd, se, 0};
    }
    if (le) {
      at->local_at[i] = n;
      fds[n++] = pollfd{work_conn_local_fd(w), le, 0};
    }
    if (work_conn_ready(w)) *ready = true;
    if (w.deadline_ms != 0)
      *wait_ms = static_cast<int>(std::clamp<int64_t>(w.deadline_ms - now, 0, *wait_ms));
  }
  return n;
}

void work_slots_serve(qv_frp_client *c, const pollfd *fds, const work_polls &at) {
  // Slots opened after the wait was built get their turn in the next one.
  const int64_t now = qv_monotonic_ms();
  for (int i = 0; i < kWorkSlots; ++i) {
    if (!at.polled[i]) continue;
    work_ready sr{}, lr{};
    if (at.server_at[i] >= 0) sr = {fds[at.server_at[i]].events, fds[at.server_at[i]].revents};
    if (at.local_at[i] >= 0) lr = {fds[at.local_at[i]].events, fds[at.local_at[i]].revents};
    work_conn_serve(c, i, sr, lr, now);
  }
}

void serve_work_slots(qv_frp_client *c, int wait_ms) {
  pollfd fds[kWorkSlotPolls];
  work_polls at;
  const int64_t end = qv_monotonic_ms() + wait_ms;
  while (!c->stop_requested.load()) {
    const int64_t left = end - qv_monotonic_ms();
    if (left <= 0) return;
    int wait = static_cast<int>(left);
    bool ready = false;
    const int n = work_slots_add_polls(c, fds, 0, &at, &wait, &ready);
    if (n == 0 && !ready) {
      c->sleep_ms(wait);
      return;
    }
    const int got = poll(fds, static_cast<nfds_t>(n), ready ? 0 : wait);
    if (got < 0 && errno != EINTR) {
      c->sleep_ms(static_cast<int>(left));
      return;
    }
    if (got >= 0) work_slots_serve(c, fds, at);
  }
}
