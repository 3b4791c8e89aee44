// Proxy registration (NewProxy answered by NewProxyResp) and the heartbeat
// Ping with a fresh privilege key.
#include <string>

#include "client/exchange.h"
#include "client/messages.h"
#include "client/session.h"
#include "wire/auth_key.h"
#include "wire/codec.h"

namespace {

constexpr ControlExchange kNewProxy = {
    kFrpMsgNewProxy,
    kFrpMsgNewProxyResp,
    "NewProxyResp",
    "failed to send new_proxy",
    "failed to read new_proxy response",
    "failed to parse new_proxy response",
    "proxy rejected",
    QV_FRP_EPROXY,
};

}  // namespace

int do_register_proxy(qv_frp_client *c) {
  std::string body;
  if (!new_proxy_body(c, &body)) {
    c->last_error.set("JSON encode failed for new_proxy");
    return QV_FRP_ENOMEM;
  }
  frp_debug(c, "[frp] → NewProxy: %s\n", body.c_str());
  return control_exchange(c, kNewProxy, body, nullptr);
}

int do_ping(qv_frp_client *c) {
  const int64_t now = c->wall_clock_s();
  char key[kAuthKeySize];
  compute_auth_key(c->token, now, key);
  std::string body;
  if (!ping_body(now, key, &body)) return QV_FRP_ENOMEM;
  return frp_write_msg(c, kFrpMsgPing, body.data(), body.size());
}
