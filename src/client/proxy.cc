// Proxy registration (NewProxy answered by NewProxyResp) and the body of
// the heartbeat Ping with a fresh privilege key.
#include <string>

#include "client/control_io.h"
#include "client/control_stream.h"
#include "client/exchange.h"
#include "client/messages.h"
#include "client/session.h"
#include "wire/auth_key.h"
#include "wire/codec.h"
#include "util/text.h"

namespace {

// Registers the proxy over the control connection and sends heartbeats on it. Registration builds
// the body, hands it to control_exchange with the table below, and stores the address it returns
// in the client for status. A heartbeat is only written, without reading a reply, and its body
// builder is kept apart from the sending.
constexpr ControlExchange kNewProxy = {
    kFrpMsgNewProxy,
    kFrpMsgNewProxyResp,
    "NewProxyResp",
    "failed to send new_proxy",
    "failed to read new_proxy response",
    "failed to parse new_proxy response",
    "proxy rejected",
    QV_FRP_EPROXY,
    "remote_addr",
};

constexpr size_t kRemoteAddrMax = decltype(qv_frp_client::remote_addr)::capacity() - 1;

}  // namespace

namespace {

// NewProxy's body, with its debug line (secrets masked).
bool new_proxy_message(qv_frp_client *c, std::string *body) {
  if (!new_proxy_body(c, body)) {
    c->last_error.set("JSON encode failed for new_proxy");
    return false;
  }
  if (c->verbose) {
    std::string shown;
    if (new_proxy_body(c, &shown, true)) frp_debug(c, "[frp] → NewProxy: %s\n", shown.c_str());
  }
  return true;
}

}  // namespace

void keep_remote_addr(qv_frp_client *c, const std::string &remote_addr) {
  // Cut before a whole character, so that the status stays UTF-8.
  const size_t n = utf8_prefix_len(remote_addr.data(), remote_addr.size(), kRemoteAddrMax);
  c->remote_addr.set("%.*s", static_cast<int>(n), remote_addr.c_str());
}

int do_register_proxy(qv_frp_client *c) {
  std::string body;
  if (!new_proxy_message(c, &body)) return QV_FRP_ENOMEM;
  std::string remote_addr;
  int rc = control_exchange(c, kNewProxy, body, &remote_addr);
  if (rc != QV_FRP_OK) return rc;
  keep_remote_addr(c, remote_addr);
  return QV_FRP_OK;
}

int queue_new_proxy(qv_frp_client *c) {
  std::string body;
  if (!new_proxy_message(c, &body)) return QV_FRP_ENOMEM;
  if (!c->control->send(kFrpMsgNewProxy, body)) return c->control->result() ? c->control->result() : QV_FRP_ENOMEM;
  return QV_FRP_OK;
}

bool ping_message(const qv_frp_client *c, std::string *body) {
  // One clock reading serves both the key and the body: the key is computed from this timestamp,
  // and a second reading could fall in the next second and no longer match.
  const int64_t now = c->wall_clock_s();
  char key[kAuthKeySize];
  compute_auth_key(c->token, now, key);
  return ping_body(now, key, body);
}
