// Dropping a client's server connections: the control session's own
// resources (control stream, TLS, engine, socket), the work connections
// that end with it, and with disconnect everything, the work slots, the
// health checker and the trust that their handshakes read included.
#include <unistd.h>

#include "client/client.h"
#include "client/control_stream.h"
#include "client/health_check.h"
#include "wire/mux.h"
#include "work/old_control.h"
#include "work/work_close.h"
#include "work/work_events.h"
#include "work/work_slots.h"

namespace {

void release_control(qv_frp_client *c) {
  delete c->control;
  c->control = nullptr;
  if (c->tls) {
    // The close-notify, if the socket takes it.
    tls_conn_free(c->tls, c->tls_active && c->mux && !c->mux->gone);
    c->tls = nullptr;
    c->tls_active = 0;
  }
  if (c->mux) {
    mux_free(c->mux);
    c->mux = nullptr;
  }
  work_conn_free_retired(c);
  if (c->sock != -1) {
    close(c->sock);
    c->sock = -1;
  }
}

// The trusted certificates and the kept TLS session, which work
// connections' handshakes use.
void release_tls_trust(qv_frp_client *c) {
  tls_session_free(c->tls_session);
  c->tls_session = nullptr;
  tls_trust_free(c->trust);
  c->trust = nullptr;
  c->ca_loaded = 0;
}

}  // namespace

void disconnect_control(qv_frp_client *c) {
  bool live = false;
  for (int i = 0; i < c->work_conns.size(); ++i) {
    if (!c->work_conns.used(i)) continue;
    const work_conn &w = c->work_conns[i];
    // Streams of the control connection end with it, unless they carry
    // bytes on one finishing after a GoAway, which is not this session's;
    // those still opening there end like any other.
    if (work_conn_live(w) && (!work_conn_on_control(w) || old_control_runs(c, w)))
      live = true;
    else
      work_conn_drop(c, i);
  }
  // Requests that wait belong to the session that asked.
  c->work_conns.waiting.clear();
  c->work_conns.unacked = old_control_unacked(c);
  release_control(c);
  // Kept while live slots remain: simplest to be sure no handshake of theirs
  // still reads them. The next connect replaces the TLS session.
  if (!live) release_tls_trust(c);
}

void disconnect(qv_frp_client *c) {
  health_free(c);
  old_control_close_all(c);
  for (int i = 0; i < c->work_conns.size(); ++i)
    if (c->work_conns.used(i)) work_conn_drop(c, i);
  c->work_conns.waiting.clear();
  work_slots_close(c);
  release_control(c);
  release_tls_trust(c);
}
