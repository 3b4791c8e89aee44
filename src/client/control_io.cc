// The wire layer's codec and encryption layer bound to one client's
// control stream.
#include "client/control_io.h"

int64_t frp_read_timeout_ms(const qv_frp_client *c) {
  // The conditional yields 64 bits, so the multiplication below is done in 64 bits too; a time-out
  // of 0 gives 90 * 1000 = 90000 ms.
  const int64_t seconds = c->heartbeat_timeout > 0 ? c->heartbeat_timeout : kFrpDefaultReadTimeoutS;
  return seconds * 1000;
}

// Built afresh for each call: it points into the client record, so it must not outlive c, while
// the verbose flag and time limit are values taken now.
frp_channel control_channel(qv_frp_client *c) {
  return frp_channel{&c->session,        c->control_stream_id, &c->cipher,
                     c->verbose != 0,    &c->stop_requested,   frp_read_timeout_ms(c)};
}

int frp_write_msg(qv_frp_client *c, uint8_t type, const void *body, size_t len) {
  // The frp_channel argument selects the codec's overload, so this does not call itself.
  return frp_write_msg(control_channel(c), type, body, len);
}

int frp_read_msg(qv_frp_client *c, uint8_t *type, char *buf, size_t *len) {
  return frp_read_msg(control_channel(c), type, buf, len);
}

int frp_cipher_enable(qv_frp_client *c) {
  const char *why = "";
  const int rc = frp_cipher_enable(&c->cipher, c->token, c->verbose != 0, &why);
  // On success last_error keeps its earlier text.
  if (rc != 0) c->last_error.set("%s", why);
  return rc;
}
