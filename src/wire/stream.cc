// Yamux stream data: reading exactly n bytes of a stream and sending bytes
// within the peer's window, waiting for window updates when it is closed.
#include <algorithm>

#include "qv_frp.h"
#include "wire/session.h"
#include "wire/transport.h"

namespace {

int64_t monotonic_seconds() { return qv_monotonic_ms() / 1000; }

// Waits until the stream's send window opens, handling every frame that
// arrives meanwhile. Data frames are put aside for their streams. The stop
// flag and the session's deadline are looked at between readiness waits.
int wait_for_window(yamux_session *s, yamux_stream *st) {
  // A partly read frame must be moved aside first, or the next header read
  // would start inside its payload.
  int rc = yamux_put_pending_aside(s);
  if (rc != 0) return rc;
  const int64_t start = monotonic_seconds();
  while (st->send_window <= 0) {
    if (s->broken) return QV_FRP_EIO;
    if (s->stop && s->stop->load(std::memory_order_acquire)) return QV_FRP_ESTOPPED;
    int64_t slice = kIoWaitSliceMs;
    if (s->deadline_ms) {
      int64_t left = s->deadline_ms - qv_monotonic_ms();
      if (left <= 0) return QV_FRP_EIO;
      slice = std::min(slice, left);
    }
    int ready = qv_wait_readable(s->sock, s->tls, static_cast<int>(slice));
    if (ready < 0) {
      s->broken = 1;
      return QV_FRP_EIO;
    }
    if (monotonic_seconds() - start > kYamuxWindowWaitSeconds) return QV_FRP_EWINDOW;
    if (ready == 0) continue;  // nothing yet, or interrupted by a signal
    yamux_header h{};
    rc = yamux_read_header(s, &h);
    if (rc != 0) return rc;
    rc = yamux_handle_control_frame(s, &h);
    if (rc < 0) return rc;
    if (rc == 0 && h.type == kYamuxTypeData) {
      rc = yamux_put_aside(s, &h);
      if (rc != 0) return rc;
    }
  }
  return QV_FRP_OK;
}

}  // namespace

int yamux_recv_data(yamux_session *s, uint32_t stream_id, void *buf, size_t len) {
  auto *out = static_cast<uint8_t *>(buf);
  yamux_stream *st = yamux_find_stream(s, stream_id);
  size_t got = 0;
  while (got < len) {
    // Bytes put aside earlier are older than anything still on the wire.
    if (st && st->recv_len > 0) {
      got += yamux_take_buffered(s, stream_id, out + got, len - got);
      continue;
    }
    if (s->pending_len > 0) {
      if (s->pending_stream == stream_id) {
        size_t n = std::min<size_t>(s->pending_len, len - got);
        int rc = yamux_io_recv(s, out + got, n);
        if (rc != 0) return rc;
        s->pending_len -= static_cast<uint32_t>(n);
        got += n;
        // The rest of the frame held window; what was just taken frees it.
        if (st) {
          rc = yamux_grant_window(s, st);
          if (rc != 0) return rc;
        }
        continue;
      }
      int rc = yamux_put_pending_aside(s);
      if (rc != 0) return rc;
    }
    // Nothing more can arrive after the peer's FIN.
    if (st && st->remote_fin) return QV_FRP_EIO;

    yamux_header h{};
    int rc = yamux_read_header(s, &h);
    if (rc != 0) return rc;
    rc = yamux_handle_control_frame(s, &h);
    if (rc < 0) return rc;
    if (rc == 1 || h.type != kYamuxTypeData) continue;

    if (h.stream_id != stream_id) {
      rc = yamux_put_aside(s, &h);
      if (rc != 0) return rc;
      continue;
    }
    // What this read leaves of the frame is pending before the intake, so
    // that it keeps holding window until it is consumed.
    const size_t n = std::min<size_t>(h.length, len - got);
    s->pending_len = h.length - static_cast<uint32_t>(n);
    s->pending_stream = stream_id;
    rc = yamux_data_intake(s, &h);
    if (rc != 0) return rc;
    if (n > 0) {
      rc = yamux_io_recv(s, out + got, n);
      if (rc != 0) return rc;
      got += n;
    }
    if (h.flags & kYamuxFlagFin) {
      if (st) st->remote_fin = 1;
      return got == len ? QV_FRP_OK : QV_FRP_EIO;
    }
  }
  return QV_FRP_OK;
}

int yamux_send_data(yamux_session *s, uint32_t stream_id, const void *data, size_t len) {
  yamux_stream *st = yamux_find_stream(s, stream_id);
  if (!st || st->remote_fin) return QV_FRP_EIO;
  const auto *p = static_cast<const uint8_t *>(data);
  while (len > 0) {
    if (st->send_window <= 0) {
      int rc = wait_for_window(s, st);
      if (rc != 0) return rc;
      continue;
    }
    size_t n = std::min<size_t>({static_cast<size_t>(st->send_window), len, kYamuxMaxFramePayload});
    yamux_header h{kYamuxVersion, kYamuxTypeData, 0, stream_id, static_cast<uint32_t>(n)};
    int rc = yamux_send_frame(s, &h, p, n);
    if (rc != 0) return rc;
    st->send_window -= static_cast<int32_t>(n);
    p += n;
    len -= n;
  }
  return QV_FRP_OK;
}
