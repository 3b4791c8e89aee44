// The control connection's steps on the engine before and beside the
// control loop: opening the control stream and waiting for what a step
// expects, the work connections served meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "client/client.h"
#include "client/control_stream.h"

// Puts the connected control socket (c->sock, with c->tls when TLS is
// active) on the engine and opens the control stream on it, waiting for the
// server's acknowledgement at most one message's time limit. 0; -1 out of
// memory; -7 no acknowledgement in time; -9 stop requested; -6 the
// connection failed or the server reset or closed the stream instead; -4
// a protocol error or GoAway. c->mux and c->control are set on success and
// released by disconnect_control either way.
int control_open(qv_frp_client *c);

// Runs engine cycles over the control connection and the work connections
// until done() holds, at most limit_ms. 0; the control stream's result once
// it has failed; -9 stop requested; -6 time up, or the wait itself failed.
int control_await(qv_frp_client *c, const std::function<bool()> &done, int64_t limit_ms);

// Switches the control stream's encryption layer on after a login; on
// failure the reason is in last_error (-4).
int frp_cipher_enable(qv_frp_client *c);
