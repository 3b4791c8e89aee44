// The session driver qv_frp_run: one attempt after another (connect, yamux,
// login, encryption, registration, control loop) with a growing delay
// between them, until a stop, a refusal by the server or, with
// no_reconnect, the first ended attempt. Work connections that carry a
// user's bytes outlive the control session and are served meanwhile.
#include <new>

#include <cstring>

#include "client/control_io.h"
#include "client/connect.h"
#include "client/messages.h"
#include "client/session.h"
#include "client/stats.h"
#include "wire/cipher.h"
#include "wire/codec.h"
#include "work/visitor.h"
#include "work/work_slots.h"

namespace {

constexpr int kFirstDelay = 5;
constexpr int kMaxDelay = 60;
constexpr int kSliceMs = 1000;
// A GoAway asks for a new session at once; one that comes again this soon
// after the last is a failure like any other, so that a server that only
// sends GoAway cannot make the client log in without pause.
constexpr int64_t kGoAwayRepeatMs = 5000;

// The wait before the next attempt: the delay plus a random extra of up
// to a fifth of it, in tenths of a second, so that clients that lost the
// same server do not all come back in the same second.
constexpr int kJitterPercent = 20;
int jittered_wait_ms(int delay_s) {
  uint32_t r = 0;
  frp_random_bytes(reinterpret_cast<uint8_t *>(&r), sizeof r);
  const uint32_t tenths = static_cast<uint32_t>(delay_s) * 10 * kJitterPercent / 100;
  return delay_s * 1000 + static_cast<int>(r % (tenths + 1)) * 100;
}

// Renew: the server sent the session away (GoAway); the next attempt
// follows at once. Retry also covers a GoAway too soon after the last.
enum class Attempt { Retry, AfterSession, Renew, Stopped, LoginRejected, ProxyRejected };

// What a GoAway that ended a registered session leads to; its one log line.
Attempt after_goaway(qv_frp_client *c, int64_t session_ms, int *delay) {
  const int64_t now = c->monotonic_ms();
  const bool again = c->last_goaway_ms != 0 && now - c->last_goaway_ms < kGoAwayRepeatMs;
  c->last_goaway_ms = now;
  if (again) {
    c->renew_from_ms = 0;
    frp_log("[frp] disconnected: %s (again within %d s of the last)\n", c->last_error.c_str(),
            static_cast<int>(kGoAwayRepeatMs / 1000));
    return Attempt::Retry;
  }
  // A session that ran a while starts the back-off afresh.
  if (session_ms >= kGoAwayRepeatMs) *delay = kFirstDelay;
  c->renew_from_ms = now;
  frp_log("[frp] GoAway from the server (code %u): logging in again at once\n", c->goaway_code);
  return Attempt::Renew;
}

// One attempt, from the connect phase to the end of the control loop.
Attempt attempt(qv_frp_client *c, int *delay) {
  c->goaway_seen = 0;
  if (connect_server(c) != 0) {
    c->renew_from_ms = 0;
    return Attempt::Retry;
  }

  int rc = control_open(c);
  if (rc != 0) {
    frp_log("[frp] yamux handshake failed\n");
    disconnect_control(c);
    return Attempt::Retry;
  }

  rc = do_login(c);
  if (rc != 0) {
    frp_log("[frp] login failed: %s\n", c->last_error.c_str());
    disconnect_control(c);
    c->renew_from_ms = 0;
    return rc == QV_FRP_ELOGIN && c->login_fail_exit ? Attempt::LoginRejected : Attempt::Retry;
  }
  {
    std::array<char, 64> id;
    c->run_id.copy_to(id);
    // A new session after a GoAway says so in one line, once registered.
    if (c->renew_from_ms == 0)
      frp_log("[frp] login success, run_id: %s\n", printable(id.data(), strlen(id.data())).c_str());
    else
      frp_debug(c, "[frp] login success, run_id: %s\n", printable(id.data(), strlen(id.data())).c_str());
  }

  if (frp_cipher_enable(c) != 0) {
    frp_log("[frp] crypto init failed: %s\n", c->last_error.c_str());
    disconnect_control(c);
    return Attempt::Retry;
  }

  if (c->visitor.on) {
    // A visitor registers nothing: its users are carried from now on.
    const VisitorOptions &v = c->visitor;
    frp_log("[frp] visitor [%s] ready: %s:%d → %s%s\n", c->proxy_name, v.bind_addr.c_str(), v.bind_port,
            v.proxy_name().c_str(), c->renew_from_ms ? " (new session after GoAway)" : "");
  } else {
    rc = do_register_proxy(c);
    if (rc != 0) {
      frp_log("[frp] proxy registration failed: %s\n", c->last_error.c_str());
      disconnect_control(c);
      return rc == QV_FRP_EPROXY ? Attempt::ProxyRejected : Attempt::Retry;
    }
    if (is_secret_proxy(c->proxy_type))
      frp_log("[frp] proxy [%s] registered: %s, reached through its visitors → %s:%d%s\n", c->proxy_name,
              c->proxy_type, c->local_ip, c->local_port, c->renew_from_ms ? " (new session after GoAway)" : "");
    else
      frp_log("[frp] proxy [%s] registered: %s:%d → %s:%d%s\n", c->proxy_name, c->server_addr, c->remote_port,
              c->local_ip, c->local_port, c->renew_from_ms ? " (new session after GoAway)" : "");
  }
  c->renew_from_ms = 0;

  stats_registered(c);
  c->registered.store(1);
  c->connect_count.fetch_add(1);
  const int64_t began = c->monotonic_ms();
  rc = control_loop(c);
  c->registered.store(0);
  c->remote_addr.set("%s", "");  // the server closes the public end with the session
  if (rc == QV_FRP_ESTOPPED) {
    disconnect(c);
    frp_log("[frp] shutting down\n");
    return Attempt::Stopped;
  }
  // Live work connections go on over their own server connections (and
  // streams of a control connection sent away, on it).
  disconnect_control(c);
  if (c->goaway_seen) return after_goaway(c, c->monotonic_ms() - began, delay);
  frp_log("[frp] disconnected: %s\n", c->last_error.c_str());
  return Attempt::AfterSession;
}

int32_t run(qv_frp_client *c) {
  int delay = kFirstDelay;
  for (;;) {
    Attempt a;
    try {
      a = attempt(c, &delay);
    } catch (...) {  // out of memory inside a step: drop this connection
      c->renew_from_ms = 0;
      c->registered.store(0);
      c->remote_addr.set("%s", "");
      c->last_error.set("out of memory");
      frp_log("[frp] disconnected: %s\n", c->last_error.c_str());
      disconnect(c);
      a = Attempt::Retry;
    }
    switch (a) {
      case Attempt::Stopped:
        return QV_FRP_OK;
      case Attempt::LoginRejected:
        return QV_FRP_ELOGIN;
      case Attempt::ProxyRejected:
        return QV_FRP_EPROXY;
      case Attempt::AfterSession:
        delay = kFirstDelay;
        break;
      case Attempt::Renew:
      case Attempt::Retry:
        break;
    }
    if (c->no_reconnect || c->stop_requested.load()) return QV_FRP_OK;
    if (a == Attempt::Renew) continue;
    const int wait_ms = jittered_wait_ms(delay);
    frp_log("[frp] reconnecting in %d.%d seconds...\n", wait_ms / 1000, wait_ms % 1000 / 100);
    // Live work connections are served through the wait, as they are
    // through the next attempt's steps.
    for (int left = wait_ms; left > 0 && !c->stop_requested.load(); left -= kSliceMs) {
      const int slice = left < kSliceMs ? left : kSliceMs;
      if (work_slots_any_live(c))
        serve_work_slots(c, slice);
      else
        c->sleep_ms(slice);
    }
    delay = delay * 2 > kMaxDelay ? kMaxDelay : delay * 2;
    if (c->stop_requested.load()) return QV_FRP_OK;
  }
}

}  // namespace

extern "C" QV_API int32_t qv_frp_run(qv_frp_client *client) {
  if (!client) return QV_FRP_EINVAL;
  if (client->stop_requested.load()) return QV_FRP_OK;
  int32_t rc = QV_FRP_OK;
  try {
    // A visitor's port is held for the whole run, so that its users are
    // never refused between two sessions.
    if (client->visitor.on && !visitor_listen(client)) return QV_FRP_EINVAL;
    rc = run(client);
  } catch (...) {  // nothing may cross the C interface
  }
  // The run is over: the work connections that outlived a session end too.
  disconnect(client);
  visitor_unlisten(client);
  return rc;
}
