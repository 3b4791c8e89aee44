// The health checker's policy: checks start interval apart (the first one
// interval after the registration), failures in a row are counted, the
// max_failed-th withdraws the proxy (CloseProxy; the session, its
// heartbeat and its running work connections go on) and the first check
// that passes after that registers it again (NewProxy, whose answer the
// control loop hands back here). While withdrawn the proxy does not count
// as registered: qv_frp_state is 0, the public address empty, and the
// status error says why. A new session registers as always and starts the
// checker afresh.
#include "client/health_check.h"

#include <algorithm>
#include <new>

#include "client/control_stream.h"
#include "client/messages.h"
#include "client/session.h"
#include "client/stats.h"
#include "wire/codec.h"
#include "work/health_probe.h"

namespace {

int64_t interval_ms(const qv_frp_client *c) { return static_cast<int64_t>(c->options.health.interval_s) * 1000; }

bool checked(const qv_frp_client *c) { return c->options.health.type != HealthCheckType::None; }

void set_health(qv_frp_client *c, ProxyHealth h) {
  c->stats.health.store(static_cast<uint8_t>(h), std::memory_order_relaxed);
}

int withdraw(qv_frp_client *c, HealthCheckState &h) {
  std::string body;
  if (!close_proxy_body(c->proxy_name, &body)) {
    c->last_error.set("JSON encode failed for close_proxy");
    return QV_FRP_ENOMEM;
  }
  frp_debug(c, "[frp] → CloseProxy: %s\n", body.c_str());
  if (!c->control->send(kFrpMsgCloseProxy, body)) return c->control->result();
  h.withdrawn = true;
  c->registered.store(0);
  c->remote_addr.set("%s", "");  // the server closes the public end
  set_health(c, ProxyHealth::Failed);
  c->last_error.set("local service unhealthy: %s", h.probe.why.c_str());
  frp_log("[frp] proxy [%s] withdrawn: local service unhealthy\n", c->proxy_name);
  return QV_FRP_OK;
}

int failed(qv_frp_client *c, HealthCheckState &h) {
  const int32_t max = c->options.health.max_failed;
  if (h.failures < INT32_MAX) ++h.failures;
  if (h.withdrawn) {
    frp_debug(c, "[frp] proxy [%s] health check failed while withdrawn: %s\n", c->proxy_name,
              h.probe.why.c_str());
    if (h.registering_ms == 0) c->last_error.set("local service unhealthy: %s", h.probe.why.c_str());
    return QV_FRP_OK;
  }
  frp_log("[frp] proxy [%s] health check failed (%d of %d): %s\n", c->proxy_name, std::min(h.failures, max), max,
          h.probe.why.c_str());
  return h.failures >= max ? withdraw(c, h) : QV_FRP_OK;
}

int passed(qv_frp_client *c, HealthCheckState &h, int64_t now_ms) {
  h.failures = 0;
  if (!h.withdrawn || h.registering_ms != 0) return QV_FRP_OK;
  frp_log("[frp] proxy [%s] healthy again, registering\n", c->proxy_name);
  set_health(c, ProxyHealth::Ok);
  if (int rc = queue_new_proxy(c)) return rc;
  h.registering_ms = std::max<int64_t>(now_ms, 1);
  return QV_FRP_OK;
}

}  // namespace

void health_session_start(qv_frp_client *c, int64_t now_ms) {
  if (!checked(c)) return;
  if (!c->health) c->health = new HealthCheckState;  // out of memory: the attempt fails
  HealthCheckState &h = *c->health;
  health_probe_stop(&h.probe);
  h.failures = 0;
  h.withdrawn = false;
  h.registering_ms = 0;
  h.next_ms = now_ms + interval_ms(c);
  set_health(c, ProxyHealth::Ok);
}

int health_wait_ms(const qv_frp_client *c, int64_t now_ms, int wait_ms) {
  const HealthCheckState *h = c->health;
  if (!h) return wait_ms;
  int64_t at = h->probe.state == ProbeState::Idle ? h->next_ms : h->probe.deadline_ms;
  if (h->registering_ms != 0) at = std::min(at, h->registering_ms + frp_read_timeout_ms(c));
  return static_cast<int>(std::clamp<int64_t>(at - now_ms, 0, wait_ms));
}

int health_serve(qv_frp_client *c, int64_t now_ms) {
  if (!c->health) return QV_FRP_OK;
  HealthCheckState &h = *c->health;
  // The same limit as the first registration's answer.
  if (h.registering_ms != 0 && now_ms - h.registering_ms >= frp_read_timeout_ms(c)) {
    c->last_error.set("%s", "failed to read new_proxy response");
    return QV_FRP_ETIMEOUT;
  }
  ProbeResult r = ProbeResult::Running;
  if (h.probe.state != ProbeState::Idle) {
    r = health_probe_step(c, &h.probe, now_ms);
  } else if (now_ms >= h.next_ms) {
    // A check that ran past its turn is followed by the next at once.
    h.next_ms = std::max(h.next_ms + interval_ms(c), now_ms);
    r = health_probe_start(c, &h.probe, now_ms);
  }
  if (r == ProbeResult::Passed) return passed(c, h, now_ms);
  if (r == ProbeResult::Failed) return failed(c, h);
  return QV_FRP_OK;
}

bool health_take_reply(qv_frp_client *c, const std::string &body, int *rc) {
  *rc = QV_FRP_OK;
  if (!c->health || c->health->registering_ms == 0) return false;
  HealthCheckState &h = *c->health;
  h.registering_ms = 0;
  if (c->verbose) frp_debug(c, "[frp] ← NewProxyResp: %s\n", printable(body).c_str());
  std::string error, remote_addr;
  if (!parse_reply(body.data(), body.size(), &error, &remote_addr, "remote_addr")) {
    c->last_error.set("%s", "failed to parse new_proxy response");
    *rc = QV_FRP_EPROTO;
    return true;
  }
  if (!error.empty()) {
    // Still withdrawn; the next check that passes asks again.
    c->last_error.set("proxy rejected: %s", printable(error).c_str());
    frp_log("[frp] proxy [%s] registration failed: %s\n", c->proxy_name, c->last_error.c_str());
    return true;
  }
  keep_remote_addr(c, remote_addr);
  h.withdrawn = false;
  stats_registered(c);
  c->registered.store(1);
  c->connect_count.fetch_add(1);
  frp_log("[frp] proxy [%s] registered again: %s:%d → %s:%d\n", c->proxy_name, c->server_addr, c->remote_port,
          c->local_ip, c->local_port);
  // Checks that failed while the answer was on its way count.
  if (h.failures >= c->options.health.max_failed) *rc = withdraw(c, h);
  return true;
}

void health_session_end(qv_frp_client *c) {
  if (!c->health) return;
  health_probe_stop(&c->health->probe);
  c->health->registering_ms = 0;
}

void health_free(qv_frp_client *c) {
  delete c->health;
  c->health = nullptr;
}
