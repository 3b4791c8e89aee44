// Writing a work connection's stream: frames queued on its engine, and
// the flush of an own connection's write queue to the server, which marks
// our direction done once its FIN or RST has gone.
#include "work/work_io.h"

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
