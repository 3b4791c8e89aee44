// Fuzzes a session's steps on the engine with whatever a server sends:
// the control stream's opening, Login and LoginResp, the encryption layer,
// NewProxy and NewProxyResp and the control loop, one after the other as
// the driver runs them, until a step fails or the server's bytes end.
#include <cstdint>
#include <cstring>
#include <string>

#include "client/control_io.h"
#include "client/control_stream.h"
#include "client/session.h"
#include "fuzz_support.h"

using namespace qvfuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quiet_logs();
  return 0;
}

// Input: a flags byte (bit 0 verbose), then the server's bytes, all sent at
// once before the server's end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.byte();
  const std::string bytes = in.rest();
  Connected conn(flags & 1, false);
  qv_frp_client *c = conn.c;
  c->heartbeat_timeout = 2;
  if (!conn.pair.send(bytes)) return 0;
  conn.pair.end();

  int rc = control_open(c);
  if (rc == 0) {
    rc = do_login(c);
    QV_FUZZ_CHECK(rc == QV_FRP_OK || rc == QV_FRP_ELOGIN || rc == QV_FRP_EPROTO || rc == QV_FRP_EIO ||
                  rc == QV_FRP_ENOMEM);
  }
  if (rc == 0) {
    QV_FUZZ_CHECK(frp_cipher_enable(c) == 0);
    rc = do_register_proxy(c);
    QV_FUZZ_CHECK(rc == QV_FRP_OK || rc == QV_FRP_EPROXY || rc == QV_FRP_EPROTO ||
                  rc == QV_FRP_EIO || rc == QV_FRP_ENOMEM);
  }
  // The server's bytes have ended: the loop ends with them.
  if (rc == 0) rc = control_loop(c);
  QV_FUZZ_CHECK(rc != 0);
  const char *err = c->last_error.c_str();
  QV_FUZZ_CHECK(err[0] != '\0' && terminated(err, decltype(c->last_error)::capacity()));
  const char *run_id = c->run_id.c_str();
  QV_FUZZ_CHECK(terminated(run_id, 64) && valid_utf8(run_id, strlen(run_id)));
  // The token travels only as a digest, and no text shows it.
  const std::string sent = conn.pair.drain();
  QV_FUZZ_CHECK(sent.find(kToken) == std::string::npos);
  QV_FUZZ_CHECK(strstr(err, kToken) == nullptr);
  return 0;
}
