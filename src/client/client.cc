// The client record (client.h) behind a qv_frp_client handle, and its log
// lines: always, and only with verbose. The C interface that opens, sets
// and reads a record is in client_api.cc; the release of its connections
// is in disconnect.cc.
#include "client/client.h"

void frp_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void frp_debug(const qv_frp_client *c, const char *fmt, ...) {
  if (!c->verbose) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
