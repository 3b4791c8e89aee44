// The control loop of a registered session: one readiness wait of at most
// a second over the control connection and every work connection, then the
// heartbeat, the control messages that arrived and a turn for each slot.
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "client/control_reader.h"
#include "client/messages.h"
#include "client/session.h"
#include "client/work_conn.h"
#include "client/work_slots.h"
#include "wire/codec.h"
#include "wire/session.h"

namespace {

constexpr int kDefaultInterval = 30;
constexpr int kDefaultTimeout = 90;
constexpr int kCycleMs = 1000;
// Control messages handled in one cycle while more are waiting.
constexpr int kControlMessagesPerCycle = 16;
// Send window a Ping needs on the control stream; with less the Ping waits
// for a later cycle instead of holding the loop until the server opens it.
constexpr int32_t kPingRoom = 256;

constexpr char kControlClosed[] = "control stream closed by the server";

void dispatch(qv_frp_client *c, const ControlReader &r, int64_t now, int64_t *last_pong) {
  switch (r.type()) {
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
      if (c->verbose)
        frp_debug(c, "[frp] ← NewProxyResp (late): %s\n", printable(r.body(), r.body_len()).c_str());
      break;
    default:
      frp_debug(c, "[frp] ← unknown msg type: 0x%02x (%zu bytes)\n", r.type(), r.body_len());
      break;
  }
}

// After the server's FIN on the control stream nothing more comes on it
// (no Pong, no ReqWorkConn): once the messages sent before it have been
// read, the session is over and the client reconnects at once, instead of
// looking connected until the heartbeat verdict.
int closed_by_server(qv_frp_client *c, const ControlReader &r) {
  if (!r.stream_ended()) return 0;
  c->last_error.set("%s", kControlClosed);
  return QV_FRP_EIO;
}

bool ping_fits(qv_frp_client *c) {
  const yamux_stream *st = yamux_find_stream(&c->session, c->control_stream_id);
  return st && st->send_window >= kPingRoom;
}

// Milliseconds until `at` (monotonic), within [0, cap].
int until(int64_t at, int64_t now, int cap) {
  return static_cast<int>(std::clamp<int64_t>(at - now, 0, cap));
}

}  // namespace

int control_loop(qv_frp_client *c) {
  const int interval = c->heartbeat_interval > 0 ? c->heartbeat_interval : kDefaultInterval;
  const int timeout = c->heartbeat_timeout > 0 ? c->heartbeat_timeout : kDefaultTimeout;
  const int64_t interval_ms = static_cast<int64_t>(interval) * 1000;
  int64_t last_ping = c->monotonic_ms();
  int64_t last_pong = last_ping;
  c->last_pong.store(last_pong);
  if (c->stop_requested.load()) return QV_FRP_ESTOPPED;
  ControlReader reader(c);
  // A FIN may have come with the registration's answer already.
  if (int rc = closed_by_server(c, reader)) return rc;
  work_conn_resolve_local(c);

  work_polls polls;

  for (;;) {
    // The wait: the control socket and whatever each slot waits for, no
    // longer than until the next Ping, the verdict or a message's limit.
    polls.fds.clear();
    polls.fds.push_back(pollfd{c->sock, POLLIN, 0});
    bool ready = reader.buffered();
    const int64_t start = c->monotonic_ms();
    int wait_ms = kCycleMs;
    if (ping_fits(c)) wait_ms = until(last_ping + interval_ms, start, wait_ms);
    wait_ms = until(last_pong + (static_cast<int64_t>(timeout) + 1) * 1000, start, wait_ms);
    if (reader.deadline_ms() != 0) wait_ms = until(reader.deadline_ms() + 1, start, wait_ms);
    wait_ms = work_conn_admit(c, start, wait_ms);
    work_slots_add_polls(c, &polls, &wait_ms, &ready);

    int got = poll(polls.fds.data(), static_cast<nfds_t>(polls.fds.size()), ready ? 0 : wait_ms);
    if (got < 0 && errno != EINTR) {
      c->last_error.set("select error: %s", strerror(errno));
      return QV_FRP_EIO;
    }
    if (got >= 0) {
      const int64_t now = c->monotonic_ms();
      // Whole seconds, as the verdict has always been given.
      if ((now - last_pong) / 1000 > timeout) {
        c->last_error.set("heartbeat timeout (%d seconds)", timeout);
        return QV_FRP_ETIMEOUT;
      }
      if (now - last_ping >= interval_ms && ping_fits(c)) {
        int rc = do_ping(c);
        if (rc != 0) return rc;
        last_ping = now;
        frp_debug(c, "[frp] → Ping\n");
      }

      // Control input first, as far as it has arrived: a message whose
      // rest is late waits in the reader while the slots go on.
      if (polls.fds[0].revents || reader.buffered()) {
        reader.begin_cycle();
        for (int k = 0; k < kControlMessagesPerCycle; ++k) {
          int rc = reader.next(now);
          if (rc < 0) return rc;
          if (rc == 0) break;
          dispatch(c, reader, now, &last_pong);
          if (c->stop_requested.load()) break;
        }
        if (int rc = closed_by_server(c, reader)) return rc;
      }
      if (int rc = reader.check_deadline(now)) return rc;

      work_slots_serve(c, polls);
    }
    if (c->stop_requested.load()) return QV_FRP_ESTOPPED;
  }
}
