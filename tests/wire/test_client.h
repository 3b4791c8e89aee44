// A client record for wire-layer tests, made the way the client makes it
// (one zero-filled allocation), with its connection state released at the end.
#pragma once

#include <cstdlib>
#include <new>

#include "client/client.h"
#include "client/control_io.h"
#include "wire/cipher.h"
#include "wire/session.h"

namespace wiretest {

struct TestClient {
  qv_frp_client *c;
  TestClient() : c(new (calloc(1, sizeof(qv_frp_client))) qv_frp_client()) {}
  ~TestClient() {
    frp_cipher_release(&c->cipher);
    yamux_session_reset(&c->session);
    c->~qv_frp_client();
    free(c);
  }
  TestClient(const TestClient &) = delete;
  TestClient &operator=(const TestClient &) = delete;
  qv_frp_client *operator->() const { return c; }
};

}  // namespace wiretest
