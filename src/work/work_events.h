// A work connection's turn (work_events.cc): the events its sockets wait
// for in its state, and the step that their readiness, or a time limit
// that has passed, brings.
#pragma once

#include <cstdint>

#include "work/work_conn.h"

// The poll events the slot waits for on its server and local sockets.
void work_conn_events(const work_conn &w, short *server_events, short *local_events);

// The descriptor the slot's local events are for: the local socket, or a
// udp proxy's relay.
int work_conn_local_fd(const work_conn &w);

// True when the slot can move bytes without waiting (TLS holds decrypted
// bytes the slot has not read yet).
bool work_conn_ready(const work_conn &w);

// True when the slot's layers hold bytes for the server that the window
// and the write queue would take now (a turn queues only part of them on
// the control connection).
bool work_conn_layers_ready(const work_conn &w);

// Advances the slot with this cycle's readiness of its sockets; closes it
// when both directions have ended, on a failure or after a time limit.
void work_conn_serve(qv_frp_client *c, int slot, work_ready server, work_ready local,
                     int64_t now_ms);

// The connection is a stream of the control connection (tcp_mux), which
// ends with it.
bool work_conn_on_control(const work_conn &w);

// A bridging stream of the control connection would read its local
// service but the connection's write queue is full.
bool work_conn_wants_room(const work_conn &w);
