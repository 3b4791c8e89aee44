// The control connection's first steps on the engine: the stream opened
// and acknowledged, a wait for a step's answer, the encryption layer.
#include "client/control_io.h"

#include <new>

#include "client/control_stream.h"
#include "client/session.h"
#include "wire/mux.h"

namespace {

constexpr char kHandshakeFailed[] = "yamux handshake failed";

}  // namespace

int control_open(qv_frp_client *c) {
  MuxConn *m = mux_new(c->sock, c->tls_active ? c->tls : nullptr, c->verbose);
  if (!m) {
    c->last_error.set("out of memory");
    return QV_FRP_ENOMEM;
  }
  // A server that stops reading is not read either; the send limit ends it.
  m->backpressure = true;
  c->mux = m;
  // The socket is new, though its number may be an earlier one's.
  c->work_conns.own_fd = -1;
  c->control = new (std::nothrow) ControlStream(c, m);
  if (!c->control) {
    c->last_error.set("out of memory");
    return QV_FRP_ENOMEM;
  }
  ControlStream &cs = *c->control;
  if (cs.result()) return cs.result();
  // The acknowledgement must come within the time a message may take,
  // however many other frames the server sends first.
  const int rc =
      control_await(c, [&] { return cs.acknowledged() || cs.ended(); }, frp_read_timeout_ms(c));
  if (rc == QV_FRP_EIO && !cs.result() && !c->stop_requested.load()) {
    c->last_error.set("%s", kHandshakeFailed);
    return QV_FRP_ETIMEOUT;
  }
  if (rc != 0) return rc;
  // A FIN instead of the acknowledgement: the server will not take it.
  if (!cs.acknowledged()) {
    c->last_error.set("%s", kHandshakeFailed);
    return QV_FRP_EIO;
  }
  frp_debug(c, "[frp] yamux session established, control stream=%u\n", cs.id());
  return QV_FRP_OK;
}

int frp_cipher_enable(qv_frp_client *c) {
  if (!c->control) {
    c->last_error.set("%s", "no control stream");
    return QV_FRP_EPROTO;
  }
  return c->control->enable_cipher();
}
