// A request and its reply on the control stream (Login, NewProxy), with
// the failure texts of the step that runs it.
#include "client/control_io.h"
#include "client/exchange.h"

#include "client/messages.h"
#include "wire/codec.h"

// Stops at the first step that fails, so last_error names that step, while the returned code lets
// the caller tell a refusal from a lost connection.
int control_exchange(qv_frp_client *c, const ControlExchange &x, const std::string &body,
                     std::string *kept) {
  int rc = frp_write_msg(c, x.type, body.data(), body.size());
  if (rc != 0) {
    c->last_error.set("%s", x.send_failed);
    return rc;
  }
  uint8_t type = 0;
  char reply[kFrpMsgBufSize];
  size_t len = 0;
  rc = frp_read_msg(c, &type, reply, &len);
  if (rc != 0) {
    c->last_error.set("%s", x.read_failed);
    return rc;
  }
  // No other message is skipped while waiting: whatever arrives first must be the reply.
  if (type != x.reply_type) {
    c->last_error.set("unexpected response type: 0x%02x", type);
    return QV_FRP_EPROTO;
  }
  if (c->verbose) frp_debug(c, "[frp] ← %s: %s\n", x.reply_name, printable(reply, len).c_str());

  std::string error;
  // Fills *kept before the verdict is known, so a refusal can leave a value there; do_login uses
  // it only after QV_FRP_OK.
  if (!parse_reply(reply, len, &error, kept, x.kept_member)) {
    c->last_error.set("%s", x.parse_failed);
    return QV_FRP_EPROTO;
  }
  if (!error.empty()) {
    // Control bytes in the server's text are escaped, a newline becoming \x0a.
    c->last_error.set("%s: %s", x.rejected, printable(error).c_str());
    return x.rejected_code;
  }
  return QV_FRP_OK;
}
