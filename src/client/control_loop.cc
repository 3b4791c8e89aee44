// The control loop of a registered session: one readiness wait of at most
// a second over the control connection and every work connection, then the
// heartbeat, the control frames that arrived and a turn for each work slot.
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "client/messages.h"
#include "client/session.h"
#include "client/work_conn.h"
#include "wire/codec.h"
#include "wire/session.h"
#include "wire/transport.h"

namespace {

constexpr int kDefaultInterval = 30;
constexpr int kDefaultTimeout = 90;
constexpr int kCycleMs = 1000;
// Control frames handled in one cycle while more are waiting.
constexpr int kControlFramesPerCycle = 16;

constexpr char kConnectionLost[] = "control connection lost";
constexpr char kControlClosed[] = "control stream closed by the server";

// Bytes of the control connection that are already here: decrypted TLS
// bytes, the rest of a data frame, or bytes put aside for the control stream.
bool control_buffered(qv_frp_client *c) {
  if (c->tls_active && mbedtls_ssl_get_bytes_avail(&c->ssl) > 0) return true;
  if (c->session.pending_len > 0) return true;
  return yamux_buffered(&c->session, c->control_stream_id) > 0;
}

bool control_readable(qv_frp_client *c) {
  if (control_buffered(c)) return true;
  pollfd p{c->sock, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// A failed read: a stop seen in the middle of it ends the loop as a stop.
int lost(qv_frp_client *c, int rc) {
  if (rc == QV_FRP_ESTOPPED || c->stop_requested.load()) return QV_FRP_ESTOPPED;
  c->last_error.set("%s", kConnectionLost);
  return QV_FRP_EIO;
}

// After the server's FIN on the control stream nothing more comes on it
// (no Pong, no ReqWorkConn): once the messages sent before it have been
// read, the session is over and the client reconnects at once, instead of
// looking connected until the heartbeat verdict.
int after_frame(qv_frp_client *c) {
  yamux_session *s = &c->session;
  const uint32_t sid = c->control_stream_id;
  const yamux_stream *st = yamux_find_stream(s, sid);
  if (!st || !st->remote_fin) return 0;
  if ((s->pending_len > 0 && s->pending_stream == sid) || yamux_buffered(s, sid) > 0) return 0;
  c->last_error.set("%s", kControlClosed);
  return QV_FRP_EIO;
}

void dispatch(qv_frp_client *c, uint8_t type, const char *body, size_t len, int64_t now,
              int64_t *last_pong) {
  switch (type) {
    case kFrpMsgPong:
      *last_pong = now;
      c->last_pong.store(c->wall_clock_s());
      frp_debug(c, "[frp] ← Pong\n");
      break;
    case kFrpMsgReqWorkConn:
      frp_debug(c, "[frp] ← ReqWorkConn\n");
      work_conn_open(c);
      break;
    case kFrpMsgNewProxyResp:
      if (c->verbose) frp_debug(c, "[frp] ← NewProxyResp (late): %s\n", printable(body, len).c_str());
      break;
    default:
      frp_debug(c, "[frp] ← unknown msg type: 0x%02x (%zu bytes)\n", type, len);
      break;
  }
}

// Reads one control frame and acts on it. Messages are a byte stream on
// the control stream: one that began in a frame read earlier is read on
// from there. 0, or the loop's result.
int read_control_frame(qv_frp_client *c, char *msg, int64_t now, int64_t *last_pong) {
  yamux_session *s = &c->session;
  const uint32_t sid = c->control_stream_id;
  const bool message_here =
      (s->pending_len > 0 && s->pending_stream == sid) || yamux_buffered(s, sid) > 0;
  if (!message_here) {
    if (s->pending_len > 0) {  // the rest of another stream's frame
      int rc = yamux_discard_payload(s, s->pending_len);
      s->pending_len = 0;
      if (rc != 0) return rc == QV_FRP_ESTOPPED ? rc : QV_FRP_EIO;
    }
    yamux_header h{};
    int rc = yamux_read_header(s, &h);
    if (rc != 0) return lost(c, rc);
    rc = yamux_handle_control_frame(s, &h);
    if (rc == QV_FRP_EPROTO) {
      c->last_error.set("yamux GoAway received");
      return QV_FRP_EPROTO;
    }
    if (rc < 0) return lost(c, rc);  // the answer to a ping could not be written
    if (h.type == kYamuxTypeData && h.stream_id == sid && (h.flags & kYamuxFlagFin))
      if (yamux_stream *st = yamux_find_stream(s, sid)) st->remote_fin = 1;
    if (rc == 1 || h.type != kYamuxTypeData || h.length == 0) return after_frame(c);
    if (h.stream_id != sid) {
      if (yamux_data_intake(s, &h) != 0) return lost(c, QV_FRP_EIO);
      rc = yamux_discard_payload(s, h.length);
      return rc == 0 ? 0 : (rc == QV_FRP_ESTOPPED ? rc : QV_FRP_EIO);
    }
    // The frame's bytes are pending before the intake, so that window is
    // granted for them only as the message is read.
    s->pending_len = h.length;
    s->pending_stream = h.stream_id;
    if (yamux_data_intake(s, &h) != 0) return lost(c, QV_FRP_EIO);
  }
  uint8_t type = 0;
  size_t len = 0;
  int rc = frp_read_msg(c, &type, msg, &len);
  if (rc != 0) return lost(c, rc);
  dispatch(c, type, msg, len, now, last_pong);
  return after_frame(c);
}

// One control frame within the time a message may take: a trickled header
// or a payload for another stream must not hold the loop, and with it the
// heartbeat, for longer.
int handle_control_frame(qv_frp_client *c, char *msg, int64_t now, int64_t *last_pong) {
  yamux_set_deadline(&c->session, frp_read_timeout_ms(c));
  int rc = read_control_frame(c, msg, now, last_pong);
  yamux_clear_deadline(&c->session);
  return rc;
}

}  // namespace

int control_loop(qv_frp_client *c) {
  const int interval = c->heartbeat_interval > 0 ? c->heartbeat_interval : kDefaultInterval;
  const int timeout = c->heartbeat_timeout > 0 ? c->heartbeat_timeout : kDefaultTimeout;
  const int64_t interval_ms = static_cast<int64_t>(interval) * 1000;
  int64_t last_ping = c->monotonic_ms();
  int64_t last_pong = last_ping;
  c->last_pong.store(c->wall_clock_s());
  if (c->stop_requested.load()) return QV_FRP_ESTOPPED;
  // A FIN may have come with the registration's answer already.
  if (int rc = after_frame(c)) return rc;
  work_conn_resolve_local(c);

  char msg[kFrpMsgBufSize];
  pollfd fds[1 + 2 * kWorkSlots];
  int server_at[kWorkSlots];
  int local_at[kWorkSlots];
  bool polled[kWorkSlots];

  for (;;) {
    // Build the wait: the control socket and whatever each slot waits for.
    int n = 0;
    fds[n++] = pollfd{c->sock, POLLIN, 0};
    bool ready = control_buffered(c);
    int wait_ms = kCycleMs;
    const int64_t start_ms = qv_monotonic_ms();
    for (int i = 0; i < kWorkSlots; ++i) {
      const work_conn &w = c->work_conns[i];
      polled[i] = work_conn_taken(w);
      server_at[i] = local_at[i] = -1;
      if (!polled[i]) continue;
      short se = 0, le = 0;
      work_conn_events(w, &se, &le);
      if (se) {
        server_at[i] = n;
        fds[n++] = pollfd{w.fd, se, 0};
      }
      if (le) {
        local_at[i] = n;
        fds[n++] = pollfd{w.local_fd, le, 0};
      }
      if (work_conn_ready(w)) ready = true;
      if (w.deadline_ms != 0)
        wait_ms = static_cast<int>(std::clamp<int64_t>(w.deadline_ms - start_ms, 0, wait_ms));
    }

    int got = poll(fds, static_cast<nfds_t>(n), ready ? 0 : wait_ms);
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
      if (now - last_ping >= interval_ms) {
        int rc = do_ping(c);
        if (rc != 0) return rc;
        last_ping = now;
        frp_debug(c, "[frp] → Ping\n");
      }

      // Control frames first, so that no slot's work delays them.
      if (fds[0].revents || control_buffered(c)) {
        for (int k = 0; k < kControlFramesPerCycle; ++k) {
          int rc = handle_control_frame(c, msg, now, &last_pong);
          if (rc != 0) return rc;
          if (c->stop_requested.load() || !control_readable(c)) break;
        }
      }

      // A turn for every slot that took part in the wait; slots opened
      // just now get theirs in the next cycle.
      const int64_t now_ms = qv_monotonic_ms();
      for (int i = 0; i < kWorkSlots; ++i) {
        if (!polled[i]) continue;
        work_ready sr{}, lr{};
        if (server_at[i] >= 0) sr = {fds[server_at[i]].events, fds[server_at[i]].revents};
        if (local_at[i] >= 0) lr = {fds[local_at[i]].events, fds[local_at[i]].revents};
        work_conn_serve(c, i, sr, lr, now_ms);
      }
    }
    if (c->stop_requested.load()) return QV_FRP_ESTOPPED;
  }
}
