// The steps of one session on the client's session thread: login,
// proxy registration and heartbeat, and the control loop that serves the
// work connections until the session ends.
#pragma once

#include <cstdint>
#include <string>

#include "client/client.h"

// Sends Login and reads LoginResp; keeps the run id the server assigns.
// 0; -3 rejected; -4 wrong reply type or not JSON; -1 body not built; the
// codec's code otherwise. Every failure writes last_error first.
int do_login(qv_frp_client *c);

// Sends NewProxy and reads NewProxyResp. 0; -5 rejected; -4 wrong reply
// type or not JSON; -1 body not built; the codec's code otherwise. Every
// failure writes last_error first.
int do_register_proxy(qv_frp_client *c);

// Queues NewProxy on the running control stream without waiting; its
// NewProxyResp reaches the control loop. 0, or -1 / the stream's code
// with last_error written.
int queue_new_proxy(qv_frp_client *c);

// Keeps the remote_addr a NewProxyResp named for the status.
void keep_remote_addr(qv_frp_client *c, const std::string &remote_addr);

// The body of a Ping with a fresh privilege key; false when it cannot be
// built.
bool ping_message(const qv_frp_client *c, std::string *body);

// Keeps the registered session alive and serves its work connections until
// it ends: -9 stop requested, -7 no Pong in time, -6 connection lost or the
// readiness wait failed, -4 GoAway, or do_ping's code.
int control_loop(qv_frp_client *c);
