// A work connection's turn: what its state waits for on the server and
// local sockets, and the step that comes when they are ready or when the
// state's time limit has passed, each done by the file of that phase:
// opening (work_open.cc), the local service (work_lookup.cc,
// work_local.cc), the bytes (bridge.cc, udp_work.cc) and the end
// (work_close.cc).
#include "work/work_events.h"

#include <poll.h>

#include "udp/udp_relay.h"
#include "work/bridge.h"
#include "work/udp_work.h"
#include "work/work_close.h"
#include "work/work_dial.h"
#include "work/work_io.h"
#include "work/work_layers.h"
#include "work/work_local.h"
#include "work/work_lookup.h"
#include "work/work_open.h"
#include "work/work_touch.h"

namespace {

// A step's time limit has passed.
void expire(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  switch (state_of(w)) {
    case WorkState::Connecting:
    case WorkState::ProxyHandshake:
    case WorkState::TlsHandshake:
    case WorkState::WaitStart:
      work_conn_open_expired(c, slot);
      break;
    case WorkState::LocalLookup:
      work_conn_lookup_expired(c, slot);
      break;
    case WorkState::LocalConnecting:
      work_conn_local_failed(c, slot);
      break;
    case WorkState::Closing:
      work_conn_closing_step(c, slot, qv_monotonic_ms());
      break;
    default:  // a pending RST's time: the byte pump acts on it in this cycle
      break;
  }
}

}  // namespace

void work_conn_events(const work_conn &w, short *server_events, short *local_events) {
  *server_events = 0;
  *local_events = 0;
  const WorkIo *io = w.io;
  if (!io) return;
  switch (state_of(w)) {
    case WorkState::Free:
      return;
    case WorkState::Connecting:
      *server_events = POLLOUT;
      return;
    case WorkState::ProxyHandshake:
      *server_events = w.proxy_hs && w.proxy_hs->pending_len() > 0 ? POLLOUT : POLLIN;
      return;
    case WorkState::TlsHandshake:
      *server_events = io->tls_wants ? io->tls_wants : POLLIN;
      return;
    default:
      break;
  }
  // A stream of the control connection is read and written with it.
  if (io->own && !io->server_gone) *server_events = mux_events(io->mux);
  if (state_of(w) == WorkState::LocalConnecting) {
    *local_events = POLLOUT;
  } else if (state_of(w) == WorkState::Bridging && io->udp) {
    // The relay's own set, when it keeps one; else its sockets are in ours.
    *local_events = udp_work_events(w);
  } else if (state_of(w) == WorkState::Bridging && w.local_fd >= 0) {
    const yamux_stream &st = io->stream;
    const bool room = io->own ? !mux_up_waiting(io->mux) : mux_has_room(io->mux);
    // Through layers, the local service is read once they hold nothing; a
    // direction that waits for the bandwidth limit's bucket waits for its
    // time limit instead.
    if (!io->local_eof && room && st.send_window > 0 && !io->server_gone && !layers_waiting(*io) &&
        !io->rate.user[kRateFromLocal].waiting())
      *local_events |= POLLIN;
    const bool inflated = io->layers && io->layers->plain_len() > 0;
    if ((((io->down_len > 0 || inflated) && !io->rate.user[kRateToLocal].waiting()) || header_waiting(*io)) &&
        !io->down_done)
      *local_events |= POLLOUT;
  }
}

bool work_conn_ready(const work_conn &w) {
  if (!w.io || !w.io->own || !w.tls_active || w.io->server_gone) return false;
  return mux_input_ready(w.io->mux);
}

bool work_conn_on_control(const work_conn &w) { return w.io && !w.io->own; }

bool work_conn_layers_ready(const work_conn &w) {
  const WorkIo *io = w.io;
  if (!io || state_of(w) != WorkState::Bridging || io->server_gone || !layers_waiting(*io) ||
      io->stream.send_window <= 0)
    return false;
  return io->own ? !mux_up_waiting(io->mux) : mux_has_room(io->mux);
}

bool work_conn_wants_room(const work_conn &w) {
  const WorkIo *io = w.io;
  if (!io || state_of(w) != WorkState::Bridging || io->server_gone || io->stream.send_window <= 0 ||
      mux_has_room(io->mux))
    return false;
  if (layers_waiting(*io)) return true;
  if (io->udp) return io->udp->out_len() > 0;  // datagrams wait in the relay's outbox
  return w.local_fd >= 0 && !io->local_eof;
}

void work_conn_serve(qv_frp_client *c, int slot, work_ready server, work_ready local,
                     int64_t now_ms) {
  const short server_revents = server.got;
  const short local_revents = local.got;
  work_conn &w = c->work_conns[slot];
  if (!w.io) return;
  work_slots_touch(c, slot);
  switch (state_of(w)) {
    case WorkState::Free:
      return;
    case WorkState::Connecting:
      work_conn_step_connect(c, slot, server_revents);
      break;
    case WorkState::ProxyHandshake:
      if (server_revents) work_conn_step_proxy(c, slot);
      break;
    case WorkState::TlsHandshake:
      if (server_revents) work_conn_step_tls(c, slot);
      break;
    default:
      if (w.io->own) {
        if (server_revents & POLLOUT && !bridge_flush(c, slot)) return;
        if ((server_revents & (POLLIN | POLLHUP | POLLERR)) || work_conn_ready(w))
          if (!bridge_read_server(c, slot, kWorkFairShare)) return;
        if (!c->work_conns.used(slot)) return;
        if (c->proxy.kind != ProxyKind::None && (!w.bridging || (server_revents & POLLIN))) ack_now(w.fd);
      }
      if (state_of(w) == WorkState::LocalLookup && !work_conn_lookup_step(c, slot)) return;
      if (state_of(w) == WorkState::LocalConnecting) work_conn_step_local(c, slot, local_revents);
      if (!c->work_conns.used(slot)) return;
      if (state_of(w) == WorkState::Bridging && w.io->udp) {
        if (!udp_work_pump(c, slot, now_ms)) return;
      } else if (state_of(w) == WorkState::Bridging && !bridge_pump(c, slot, local)) {
        return;
      }
      break;
    case WorkState::Closing:
      if (server_revents & POLLOUT && !bridge_flush(c, slot)) return;
      if ((server_revents & (POLLIN | POLLHUP | POLLERR)) || work_conn_ready(w))
        if (!bridge_read_server(c, slot, kWorkFairShare)) return;
      if (!c->work_conns.used(slot)) return;
      work_conn_closing_step(c, slot, now_ms);
      break;
  }
  if (c->work_conns.used(slot) && w.deadline_ms != 0 && now_ms >= w.deadline_ms) expire(c, slot);
  // A read of the local service that found nothing leaves an empty queue.
  if (c->work_conns.used(slot)) {
    const WorkIo *io = c->work_conns[slot].io;
    if (io && io->own) mux_trim(io->mux);
  }
}

int work_conn_local_fd(const work_conn &w) {
  return w.io && w.io->udp ? udp_work_fd(w) : w.local_fd;
}
