// A udp proxy's work connection: the relay made after StartWorkConn, fed
// with the stream's bytes, and its outbox written as data frames within
// the window the server grants.
#include "work/udp_work.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "client/stats.h"
#include "udp/udp_relay.h"
#include "util/monotonic.h"
#include "work/bridge.h"
#include "work/work_close.h"
#include "work/work_io.h"
#include "work/work_layers.h"
#include "work/relay_tag.h"
#include "work/work_rate.h"

namespace {

// The users' datagrams count as bytes to the local service and the answers
// as bytes from it, as far as the relay has moved them since last time.
void count_bytes(qv_frp_client *c, WorkIo &io) {
  const UdpCounters &n = io.udp->counters();
  stats_bytes_to_local(c, n.bytes_to_local - io.udp_counted[0]);
  stats_bytes_from_local(c, n.bytes_to_server - io.udp_counted[1]);
  io.udp_counted[0] = n.bytes_to_local;
  io.udp_counted[1] = n.bytes_to_server;
}

}  // namespace

bool udp_proxy(const qv_frp_client *c) {
  return strcmp(c->proxy_type, "udp") == 0 || (strcmp(c->proxy_type, "sudp") == 0 && !c->visitor.on);
}

bool udp_work_start(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  const dial_addr &a = c->local_dial.addrs[0];
  UdpLimits limits;
  if (c->udp_idle_ms > 0) limits.idle_ms = c->udp_idle_ms;
  if (c->udp_max_sockets > 0) limits.max_sockets = static_cast<size_t>(c->udp_max_sockets);
  if (c->udp_ping_ms > 0) limits.ping_ms = c->udp_ping_ms;
  // The user sockets go into the client's readiness set, so that one wait
  // says which are ready.
  auto relay = UdpRelay::make(reinterpret_cast<const sockaddr *>(&a.addr), a.len, limits,
                              c->verbose != 0, qv_monotonic_ms(), c->work_conns.epfd,
                              relay_tag(w.serial, slot));
  if (!relay) {
    frp_debug(c, "[frp] udp work conn: no relay (slot %d): out of memory or descriptors\n", slot);
    close_work_conn(c, slot);
    return false;
  }
  w.io->udp = relay.release();
  ++w.fd_gen;  // the relay's descriptor takes the local socket's place
  w.state = static_cast<uint8_t>(WorkState::Bridging);
  w.bridging = 1;
  w.deadline_ms = w.io->udp->next_deadline_ms();
  c->udp_links.fetch_add(1);
  frp_debug(c, "[frp] udp work conn: relaying datagrams to %s:%d (slot %d, stream %u)\n",
            c->local_ip, c->local_port, slot, w.stream_id);
  // What the server sent while the local service's name was looked up
  // waits in the buffer: it goes to the relay now (with a bandwidth limit
  // the relay takes it at the rate).
  if (!c->rates && w.io->down_len > 0) return udp_work_feed_kept(c, slot, w.io->down_len);
  return true;
}

bool udp_work_feed(qv_frp_client *c, int slot, const uint8_t *p, size_t n) {
  work_conn &w = c->work_conns[slot];
  // The bytes are counted once the parse's datagrams are sent.
  if (w.io->udp->feed(p, n, qv_monotonic_ms())) return true;
  count_bytes(c, *w.io);
  return work_conn_abort(c, slot, "udp message framing lost");
}

void udp_work_parsed(qv_frp_client *c, int slot) {
  WorkIo &io = *c->work_conns[slot].io;
  io.udp->flush(qv_monotonic_ms());
  count_bytes(c, io);
}

bool udp_work_pump(qv_frp_client *c, int slot, int64_t now_ms) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  UdpPump &relay = *io.udp;
  if (io.remote_fin || io.server_gone) {
    frp_debug(c, "[frp] udp work conn ended by the server (slot %d)\n", slot);
    close_work_conn(c, slot);
    return false;
  }
  relay.serve(now_ms);
  count_bytes(c, io);
  // A limited proxy's bytes go within the bucket's grants (work_rate.cc).
  if (c->rates) return work_rate_udp_pump(c, slot, now_ms);
  WorkGrant all;
  return udp_work_send(c, slot, &all);
}

bool udp_work_send(qv_frp_client *c, int slot, WorkGrant *g) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  UdpPump &relay = *io.udp;
  // The outbox goes out as data frames within the window and the room of
  // the write queue (on the control connection, one frame per turn).
  yamux_stream &st = work_stream(w);
  MuxConn *m = io.mux;
  size_t moved = 0;
  if (io.layers) {
    // Through the layers: the outbox (within the grant) sealed as one
    // burst while they hold little, the relay keeping the rest (and its
    // backpressure).
    WorkLayers &l = *io.layers;
    const size_t n = std::min(relay.out_len(), g->up);
    if (l.wire_len() < kLayerPlainHigh && n > 0) {
      if (!l.put(relay.out(), n) || !l.flush()) return work_conn_abort(c, slot, l.error());
      relay.consume(n);
      moved = n;
    }
    (void)bridge_queue_wire(io, io.own ? kMuxUpFrames : 1);
  }
  for (int frames = 0; !io.layers && relay.out_len() > 0 && st.send_window > 0 && moved < g->up; ++frames) {
    if (!io.own && frames > 0) break;
    const size_t n = std::min({relay.out_len(), static_cast<size_t>(st.send_window),
                               static_cast<size_t>(kYamuxMaxFramePayload), g->up - moved});
    if (!mux_queue_data(m, st.id, 0, relay.out(), n)) break;  // no room now
    relay.consume(n);
    st.send_window -= static_cast<int32_t>(n);
    moved += n;
  }
  g->up_moved = moved;
  if (io.own && mux_up_waiting(m) && !bridge_flush(c, slot)) return false;
  w.deadline_ms = relay.next_deadline_ms();
  return true;
}

bool udp_work_feed_kept(qv_frp_client *c, int slot, size_t n) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  n = std::min(n, io.down_len);
  const int64_t now = qv_monotonic_ms();
  if (!io.udp->feed(io.down + io.down_off, n, now)) {
    count_bytes(c, io);
    return work_conn_abort(c, slot, "udp message framing lost");
  }
  io.down_off += n;
  io.down_len -= n;
  if (io.down_len == 0) io.down_off = 0;
  io.udp->flush(now);
  count_bytes(c, io);
  bridge_grant_window(c, slot);
  return true;
}

bool udp_work_note(work_conn &w, uint32_t index, uint32_t events) {
  if (!w.io || !w.io->udp || state_of(w) != WorkState::Bridging) return false;
  w.io->udp->note_ready(index, events);
  return true;
}

bool udp_work_ready(const work_conn &w) {
  return w.io && w.io->udp && state_of(w) == WorkState::Bridging && w.io->udp->has_ready();
}

int udp_work_fd(const work_conn &w) { return w.io && w.io->udp ? w.io->udp->fd() : -1; }

short udp_work_events(const work_conn &w) {
  return w.io && w.io->udp && w.io->udp->wants_input() ? POLLIN : 0;
}
