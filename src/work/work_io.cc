// Writing a work connection's stream: frames queued on its engine (and
// what its layers made, copied into data frames), and the flush of an own
// connection's write queue to the server, which marks our direction done
// once its FIN or RST has gone.
#include "work/work_io.h"

#include <algorithm>
#include <cstring>

#include "work/work_layers.h"

bool bridge_queue_frame(WorkIo &io, uint8_t type, uint16_t flags, uint32_t stream, uint32_t len) {
  return mux_queue_frame(io.mux, type, flags, stream, len);
}

bool bridge_flush(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  if (!io.own) return true;
  MuxConn *m = io.mux;
  if (m->gone) return true;  // told already
  // On a failure the stream has been told, and is closed now.
  if (!mux_flush(m, qv_monotonic_ms())) return false;
  if (!mux_up_waiting(m) && (io.fin_queued || io.rst_queued)) io.up_done = true;
  return true;
}

size_t bridge_queue_wire(WorkIo &io, int frames) {
  WorkLayers &l = *io.layers;
  yamux_stream &st = io.stream;
  MuxConn *m = io.mux;
  if (st.send_window <= 0 || l.wire_len() == 0) return 0;
  const size_t room = std::min(mux_payload_room(m), static_cast<size_t>(frames) * kYamuxMaxFramePayload);
  const size_t n = std::min({room, l.wire_len(), static_cast<size_t>(st.send_window)});
  if (n == 0) return 0;
  // The frame places lie back to back behind the queue's tail.
  for (size_t at = 0; at < n;) {
    const size_t k = std::min<size_t>(n - at, kYamuxMaxFramePayload);
    memcpy(mux_payload_at(m, static_cast<int>(at / kYamuxMaxFramePayload)), l.wire() + at, k);
    at += k;
  }
  mux_commit_data(m, st.id, n);
  l.wire_taken(n);
  st.send_window -= static_cast<int32_t>(n);
  if (io.first_send_ms == 0) io.first_send_ms = qv_monotonic_ms();
  io.sent_bytes += n;
  return n;
}

bool layers_waiting(const WorkIo &io) { return io.layers && io.layers->wire_len() > 0; }
