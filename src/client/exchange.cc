// A request and its reply on the control stream (Login, NewProxy), with
// the failure texts of the step that runs it; the wait for the reply
// serves the work connections.
#include "client/control_io.h"
#include "client/exchange.h"

#include "client/control_stream.h"
#include "client/messages.h"
#include "wire/codec.h"
#include "wire/mux.h"

int control_exchange(qv_frp_client *c, const ControlExchange &x, const std::string &body,
                     std::string *kept) {
  // Written at once, so that a server already gone fails the send.
  if (!c->control || !c->control->send(x.type, body) || !mux_flush(c->mux, c->monotonic_ms()) ||
      c->control->result()) {
    c->last_error.set("%s", x.send_failed);
    return c->control && c->control->result() ? c->control->result() : QV_FRP_EIO;
  }
  ControlStream &cs = *c->control;
  // The whole reply must come within one message's time limit.
  int rc = control_await(c, [&cs] { return cs.has_message(); }, frp_read_timeout_ms(c));
  if (rc != 0) {
    c->last_error.set("%s", x.read_failed);
    return rc;
  }
  cs.next();
  const uint8_t type = cs.type();
  const char *reply = cs.body().data();
  const size_t len = cs.body().size();
  if (type != x.reply_type) {
    c->last_error.set("unexpected response type: 0x%02x", type);
    return QV_FRP_EPROTO;
  }
  if (c->verbose) frp_debug(c, "[frp] ← %s: %s\n", x.reply_name, printable(reply, len).c_str());

  std::string error;
  if (!parse_reply(reply, len, &error, kept, x.kept_member)) {
    c->last_error.set("%s", x.parse_failed);
    return QV_FRP_EPROTO;
  }
  if (!error.empty()) {
    c->last_error.set("%s: %s", x.rejected, printable(error).c_str());
    return x.rejected_code;
  }
  return QV_FRP_OK;
}
