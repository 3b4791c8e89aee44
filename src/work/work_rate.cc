// The bandwidth limit on the engine: a limited connection's turn asks each
// direction's shared bucket for its grant, moves within it (bridge.cc,
// udp_work.cc), gives back what it did not use and then either goes on as
// usual, waits in line for the bucket (no readiness wanted in that
// direction, a time limit at the front of the line) or leaves the line.
#include "work/work_rate.h"

#include <poll.h>

#include <algorithm>
#include <new>

#include "udp/udp_relay.h"
#include "util/monotonic.h"
#include "work/bridge.h"
#include "work/udp_work.h"
#include "work/work_io.h"
#include "work/work_layers.h"
#include "work/work_touch.h"

void WorkRatesFree::operator()(WorkRates *r) const { delete r; }

namespace {

// The limit the options ask the client itself to hold (bytes per second,
// 0: none).
int64_t client_limit(const qv_frp_client *c) {
  const ProxyOptions &o = c->options;
  return o.bandwidth_mode == BandwidthMode::Client ? o.bandwidth_bytes : 0;
}

// The time limit the bucket set for a slot is taken back at the start of
// its turn: the turn sets it again if it still waits. What the slot's own
// steps set in bridging (a pending RST, the udp relay's next round) they
// set anew in every turn.
void drop_due(work_conn &w) {
  WorkRateMark &m = w.io->rate;
  if (m.set_ms != 0 && w.deadline_ms == m.set_ms) w.deadline_ms = 0;
  m.set_ms = 0;
}

// A direction waiting at the front of its line brings the slot's time
// limit forward to when its bytes will be there.
void apply_due(work_conn &w) {
  WorkRateMark &m = w.io->rate;
  int64_t due = 0;
  for (const RateUser &u : m.user)
    if (u.due_ms != 0 && (due == 0 || u.due_ms < due)) due = u.due_ms;
  if (due != 0 && (w.deadline_ms == 0 || due < w.deadline_ms)) {
    w.deadline_ms = due;
    m.set_ms = due;
  }
}

// The connection that came to the front of a line gets its time limit,
// and the readiness wait hears of it (it has no interest in that
// direction while it waits).
void wake(qv_frp_client *c, RateShare &share) {
  RateUser *u = share.woken();
  if (!u) return;
  WorkTable &t = c->work_conns;
  const int slot = static_cast<int>(u->tag);
  if (!t.used(slot) || !t[slot].io) return;
  apply_due(t[slot]);
  work_slots_touch(c, slot);
}

RateUser &user_of(qv_frp_client *c, int slot, RateDir d) { return c->work_conns[slot].io->rate.user[d]; }

// The bytes the slot may move in direction d in this turn, of want (0:
// it has nothing to move that way now).
size_t grant(qv_frp_client *c, int slot, RateDir d, size_t want, int64_t now) {
  if (want == 0) return 0;
  RateShare &share = c->rates->dir[d];
  RateUser &u = user_of(c, slot, d);
  u.tag = static_cast<uint64_t>(slot);
  const size_t got = share.take(u, now, want);
  wake(c, share);
  return got;
}

// After the move: what was granted and not moved goes back; a direction
// that used all of a grant smaller than it wanted waits in line for more;
// one that wanted nothing leaves the line (it takes its place at the end
// again once it has bytes to move).
void settle(qv_frp_client *c, int slot, RateDir d, size_t want, size_t granted, size_t moved,
            int64_t now) {
  RateShare &share = c->rates->dir[d];
  RateUser &u = user_of(c, slot, d);
  if (granted > moved) share.refund(granted - moved, now);
  if (want == 0)
    share.leave(u, now);
  else if (granted > 0 && moved == granted && granted < want)
    share.wait(u, now, want);
  wake(c, share);
}

void leave_both(qv_frp_client *c, int slot, int64_t now) {
  for (RateDir d : {kRateFromLocal, kRateToLocal}) {
    RateShare &share = c->rates->dir[d];
    share.leave(user_of(c, slot, d), now);
    wake(c, share);
  }
}

// The end of a limited turn whose slot is still open.
void finish(qv_frp_client *c, int slot, const size_t want[2], const WorkGrant &g, int64_t now) {
  settle(c, slot, kRateFromLocal, want[kRateFromLocal], g.up, g.up_moved, now);
  settle(c, slot, kRateToLocal, want[kRateToLocal], g.down, g.down_moved, now);
  work_conn &w = c->work_conns[slot];
  if (state_of(w) != WorkState::Bridging) {  // closing: no more bytes of the local service
    leave_both(c, slot, now);
    return;
  }
  apply_due(w);
}

// What a direction waits for when it has a socket of its own in the turn:
// its readiness came, or was not asked for (then it may be ready).
bool ready(work_ready local, short events) {
  return !(local.asked & events) || (local.got & (events | POLLHUP | POLLERR));
}

}  // namespace

void work_rate_setup(qv_frp_client *c) {
  const int64_t rate = client_limit(c);
  // Connections still open keep the buckets whose lines they are in.
  if (c->work_conns.open != 0 && c->rates) return;
  if (rate <= 0) {
    c->rates.reset();
    return;
  }
  try {
    auto *r = new WorkRates;
    const int64_t now = qv_monotonic_ms();
    for (RateShare &s : r->dir) s.set_rate(rate, now);
    c->rates.reset(r);
  } catch (...) {
    c->rates.reset();
    frp_log("[frp] bandwidth limit not held: out of memory\n");
    return;
  }
  frp_debug(c, "[frp] bandwidth limit: %lld bytes/s each way, held by the client\n",
            static_cast<long long>(c->rates->dir[0].rate()));
}

bool work_rate_pump(qv_frp_client *c, int slot, work_ready local) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  const yamux_stream &st = io.stream;
  const int64_t now = qv_monotonic_ms();
  drop_due(w);
  // What each direction would move now, as the byte pump sees it.
  size_t want[2] = {0, 0};
  const bool room = io.own ? !mux_up_waiting(io.mux) : mux_has_room(io.mux);
  if (ready(local, POLLIN) && !io.local_eof && !io.server_gone && st.send_window > 0 && room)
    want[kRateFromLocal] = std::min(static_cast<size_t>(st.send_window), kWorkFairShare);
  // Behind a compressed stream what waits is also what was inflated.
  const size_t waiting = io.down_len + (io.layers ? io.layers->plain_len() : 0);
  if (ready(local, POLLOUT) && waiting > 0 && !io.down_done) want[kRateToLocal] = std::min(waiting, kWorkFairShare);
  WorkGrant g;
  g.up = grant(c, slot, kRateFromLocal, want[kRateFromLocal], now);
  g.down = grant(c, slot, kRateToLocal, want[kRateToLocal], now);
  if (!bridge_move(c, slot, local, &g)) return false;
  finish(c, slot, want, g, now);
  return true;
}

bool work_rate_udp_pump(qv_frp_client *c, int slot, int64_t now_ms) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  drop_due(w);
  size_t want[2] = {0, 0};
  WorkGrant g;
  // The server's messages kept for the relay, then the relay's outbox.
  want[kRateToLocal] = std::min(io.down_len, kWorkFairShare);
  g.down = grant(c, slot, kRateToLocal, want[kRateToLocal], now_ms);
  if (g.down > 0) {
    if (!udp_work_feed_kept(c, slot, g.down)) return false;
    g.down_moved = g.down;
  }
  if (io.stream.send_window > 0)
    want[kRateFromLocal] = std::min({io.udp->out_len(), static_cast<size_t>(io.stream.send_window), kWorkFairShare});
  g.up = grant(c, slot, kRateFromLocal, want[kRateFromLocal], now_ms);
  if (!udp_work_send(c, slot, &g)) return false;
  finish(c, slot, want, g, now_ms);
  return true;
}

void work_rate_forget(qv_frp_client *c, int slot) {
  if (!c->work_conns.used(slot) || !c->work_conns[slot].io) return;
  leave_both(c, slot, qv_monotonic_ms());
}
