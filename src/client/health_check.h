// The session's health checker of the local service
// (qv_frp_set_health_check), run by the control loop on the session's
// engine: a check every interval from the registration on, the proxy
// withdrawn with CloseProxy after max_failed failures in a row while the
// session goes on, and registered again with NewProxy once a check passes.
#pragma once

#include <cstdint>
#include <string>

#include "client/client.h"

// The proxy has just been registered by a new session: with a check set,
// the proxy counts as healthy and the first check begins one interval
// from now.
void health_session_start(qv_frp_client *c, int64_t now_ms);

// wait_ms, lowered to the checker's next moment: the next check, the
// running one's time limit, the limit for a NewProxyResp.
int health_wait_ms(const qv_frp_client *c, int64_t now_ms, int wait_ms);

// The checker's turn after a wait: the running check's step, a new check
// when one is due, and what its verdict leads to. 0, or the code that ends
// the session (last_error written).
int health_serve(qv_frp_client *c, int64_t now_ms);

// A NewProxyResp came: true when it answers the checker's registration
// (and is taken: *rc is 0, or the code that ends the session); false when
// the checker waits for none.
bool health_take_reply(qv_frp_client *c, const std::string &body, int *rc);

// The session has ended: a running check stops, an awaited answer is
// forgotten; the last verdict stays readable.
void health_session_end(qv_frp_client *c);

// Frees the checker and its socket (disconnect).
void health_free(qv_frp_client *c);
