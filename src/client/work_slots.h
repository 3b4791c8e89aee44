// The work connections' share of a readiness wait: the sockets each one
// waits for and a turn for every one with what they reported; the control
// loop and the driver's reconnect wait serve them the same way.
#pragma once

#include <poll.h>

#include <vector>

#include "client/client.h"

// A connection that carries a user's bytes and outlives the control
// session it was opened by: it goes on over its own server connection.
bool work_conn_live(const work_conn &w);

// True when any work connection is live.
bool work_slots_any_live(const qv_frp_client *c);

// The sockets of one wait: the caller's own first, then those of the work
// connections, with where each connection's sit, for the turn that follows.
struct work_polls {
  std::vector<pollfd> fds;
  struct at {
    int slot, server, local;  // indexes into fds, -1: not polled
  };
  std::vector<at> conns;
};

// Appends the sockets that every open connection waits for to p->fds,
// lowers *wait_ms to the nearest time limit of one and sets *ready when one
// can move bytes without waiting.
void work_slots_add_polls(const qv_frp_client *c, work_polls *p, int *wait_ms, bool *ready);

// A turn for every connection recorded in p, with what the wait reported.
void work_slots_serve(qv_frp_client *c, const work_polls &p);

// Serves the connections for wait_ms: readiness waits over their sockets
// and a turn after each, until the time is up or a stop is requested;
// sleeps with c->sleep_ms once none is left.
void serve_work_slots(qv_frp_client *c, int wait_ms);
