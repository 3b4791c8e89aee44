// The control loop of a registered session: the control connection runs on
// the yamux engine; each cycle is one readiness wait of at most a second
// over it and every work connection, then the heartbeat, the control
// messages that arrived, the health check's turn, a turn for each work
// connection and one flush.
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "client/control_io.h"
#include "client/control_stream.h"
#include "client/health_check.h"
#include "client/messages.h"
#include "client/session.h"
#include "wire/codec.h"
#include "wire/mux.h"
#include "work/old_control.h"
#include "work/work_dial.h"
#include "work/work_lookup.h"
#include "work/work_open.h"
#include "work/work_slots.h"
#include "work/work_touch.h"

namespace {

constexpr int kDefaultInterval = 30;
constexpr int kDefaultTimeout = 90;
constexpr int kCycleMs = 1000;
// Control messages handled in one cycle while more are waiting.
constexpr int kControlMessagesPerCycle = 16;
// Bytes read from the control connection per cycle before the work
// connections' turn.
constexpr size_t kCycleShare = 256 * 1024;

constexpr char kControlClosed[] = "control stream closed by the server";

// One control message; 0, or the code that ends the session.
int dispatch(qv_frp_client *c, const ControlStream &cs, int64_t now, int64_t *last_pong) {
  int rc = 0;
  switch (cs.type()) {
    case kFrpMsgPong:
      *last_pong = now;
      c->last_pong.store(now);
      frp_debug(c, "[frp] ← Pong\n");
      break;
    case kFrpMsgReqWorkConn:
      frp_debug(c, "[frp] ← ReqWorkConn\n");
      work_conn_open(c);
      break;
    case kFrpMsgNewProxyResp:
      // The answer to a registration after a passing health check, or a late one.
      if (!health_take_reply(c, cs.body(), &rc) && c->verbose)
        frp_debug(c, "[frp] ← NewProxyResp (late): %s\n", printable(cs.body()).c_str());
      break;
    default:
      frp_debug(c, "[frp] ← unknown msg type: 0x%02x (%zu bytes)\n", cs.type(), cs.body().size());
      break;
  }
  return rc;
}

// After the server's FIN on the control stream nothing more comes on it
// (no Pong, no ReqWorkConn): once the messages sent before it have been
// read, the session is over and the client reconnects at once, instead of
// looking connected until the heartbeat verdict.
int closed_by_server(qv_frp_client *c, const ControlStream &cs) {
  if (!cs.ended()) return 0;
  c->last_error.set("%s", kControlClosed);
  return QV_FRP_EIO;
}

// Queues one Ping with a fresh privilege key.
int queue_ping(qv_frp_client *c, ControlStream &cs) {
  std::string body;
  if (!ping_message(c, &body)) return QV_FRP_ENOMEM;
  return cs.send(kFrpMsgPing, body) ? QV_FRP_OK : cs.result();
}

// Milliseconds until `at` (monotonic), within [0, cap].
int until(int64_t at, int64_t now, int cap) {
  return static_cast<int>(std::clamp<int64_t>(at - now, 0, cap));
}

// The first half of one engine cycle: a readiness wait of at most wait_ms
// (less for the control stream's own deadline) over the control connection
// and every work connection, then the control connection's input as far
// as it has arrived. A message whose rest is late waits in the stream
// while the work connections go on. 0, or the code that ends the session.
int cycle_wait(qv_frp_client *c, MuxConn *m, ControlStream &cs, int wait_ms, WorkWait *wait,
               int64_t *now) {
  const bool ready = mux_input_ready(m) || cs.has_message();
  const int64_t start = c->monotonic_ms();
  if (int64_t d = cs.deadline_ms()) wait_ms = until(d + 1, start, wait_ms);
  if (work_slots_wait(c, m->fd, mux_events(m), wait_ms, ready, wait) < 0) {
    if (errno != EINTR) {
      c->last_error.set("select error: %s", strerror(errno));
      return QV_FRP_EIO;
    }
    wait->count = 0;
    wait->own_revents = 0;
  }
  *now = c->monotonic_ms();
  const short rev = wait->own_revents;
  if (rev & POLLOUT) (void)mux_flush(m, *now);
  if (!c->work_conns.room_waiters.empty() && mux_has_room(m)) work_slots_room_made(c);
  if ((rev & (POLLIN | POLLHUP | POLLERR)) || mux_input_ready(m)) {
    (void)mux_read(m, kCycleShare);
    // Through an outbound proxy, a delayed acknowledgement of what was read
    // holds the server's next message (a ReqWorkConn behind NewProxyResp)
    // in the proxy for up to 40 ms: acknowledge at once.
    if (c->proxy.kind != ProxyKind::None && !m->gone) ack_now(m->fd);
  }
  return cs.result();
}

// The second half: a turn for the work connections, one write for
// everything this cycle queued on the control connection, the stream's
// time limits.
int cycle_finish(qv_frp_client *c, MuxConn *m, ControlStream &cs, const WorkWait &wait,
                 int64_t now) {
  work_slots_serve(c, wait);
  if (mux_up_waiting(m)) (void)mux_flush(m, now);
  mux_trim(m);
  if (!c->work_conns.room_waiters.empty() && mux_has_room(m)) work_slots_room_made(c);
  return cs.check_deadlines(now);
}

int run_loop(qv_frp_client *c, MuxConn *m, ControlStream &cs) {
  const int interval = c->heartbeat_interval > 0 ? c->heartbeat_interval : kDefaultInterval;
  const int timeout = c->heartbeat_timeout > 0 ? c->heartbeat_timeout : kDefaultTimeout;
  const int64_t interval_ms = static_cast<int64_t>(interval) * 1000;
  int64_t last_ping = c->monotonic_ms();
  int64_t last_pong = last_ping;
  c->last_pong.store(last_pong);
  if (c->stop_requested.load()) return QV_FRP_ESTOPPED;
  if (cs.result()) return cs.result();
  // A FIN may have come with the registration's answer already.
  if (int rc = closed_by_server(c, cs)) return rc;
  work_conn_resolve_local(c);
  health_session_start(c, last_ping);

  WorkWait wait;
  for (;;) {
    // The wait: the control socket and whatever each work connection waits
    // for, no longer than until the next Ping, the verdict or a limit.
    const int64_t start = c->monotonic_ms();
    int wait_ms = kCycleMs;
    wait_ms = until(last_ping + interval_ms, start, wait_ms);
    wait_ms = until(last_pong + (static_cast<int64_t>(timeout) + 1) * 1000, start, wait_ms);
    wait_ms = work_conn_admit(c, start, wait_ms);
    wait_ms = health_wait_ms(c, start, wait_ms);
    int64_t now = 0;
    if (int rc = cycle_wait(c, m, cs, wait_ms, &wait, &now)) return rc;

    // Whole seconds, as the verdict has always been given.
    if ((now - last_pong) / 1000 > timeout) {
      c->last_error.set("heartbeat timeout (%d seconds)", timeout);
      return QV_FRP_ETIMEOUT;
    }
    if (now - last_ping >= interval_ms) {
      int rc = queue_ping(c, cs);
      if (rc != 0) return rc;
      last_ping = now;
      frp_debug(c, "[frp] → Ping\n");
    }
    for (int k = 0; k < kControlMessagesPerCycle && cs.has_message(); ++k) {
      cs.next();
      if (int rc = dispatch(c, cs, now, &last_pong)) return rc;
      if (c->stop_requested.load()) break;
    }
    if (int rc = closed_by_server(c, cs)) return rc;
    if (int rc = health_serve(c, now)) return rc;
    if (int rc = cycle_finish(c, m, cs, wait, now)) return rc;
    if (c->stop_requested.load()) return QV_FRP_ESTOPPED;
  }
}

}  // namespace

int control_await(qv_frp_client *c, const std::function<bool()> &done, int64_t limit_ms) {
  MuxConn *m = c->mux;
  ControlStream &cs = *c->control;
  const int64_t end = c->monotonic_ms() + limit_ms;
  WorkWait wait;
  for (;;) {
    if (done()) return QV_FRP_OK;
    if (cs.result()) return cs.result();
    if (c->stop_requested.load()) return QV_FRP_ESTOPPED;
    const int64_t start = c->monotonic_ms();
    if (start >= end) return QV_FRP_EIO;
    int64_t now = 0;
    const int rc = cycle_wait(c, m, cs, until(end, start, kCycleMs), &wait, &now);
    // An answer that came before the connection ended still counts: what
    // ended it is the next step's to see.
    if (done()) {
      // What came with the answer is still for the work connections, and
      // a frame begun behind it is timed from now.
      (void)cycle_finish(c, m, cs, wait, now);
      return QV_FRP_OK;
    }
    if (rc != 0) return rc;
    if (int finish = cycle_finish(c, m, cs, wait, now)) return finish;
  }
}

int control_loop(qv_frp_client *c) {
  if (!c->mux || !c->control) {
    c->last_error.set("%s", "control connection lost");
    return QV_FRP_EIO;
  }
  const int rc = run_loop(c, c->mux, *c->control);
  health_session_end(c);
  // Sent away while work connections run as its streams: the connection
  // stays for them, served by the next sessions' waits, and the client
  // makes a new one.
  if (rc == QV_FRP_EPROTO && c->goaway_seen) {
    delete c->control;
    c->control = nullptr;
    old_control_retire(c);
  }
  return rc;
}
