// The work slots' share of a readiness wait: the sockets each slot waits
// for and a turn for every slot with what they reported. The control loop
// and the driver's reconnect wait serve the slots the same way.
#pragma once

#include <poll.h>

#include "client/client.h"

// A slot that carries a user's connection and outlives the control session
// it was opened by: it goes on over its own server connection.
bool work_conn_live(const work_conn &w);

// True when any slot is live.
bool work_slots_any_live(const qv_frp_client *c);

// Where each slot's sockets sit in a pollfd array, for the turn that
// follows the wait.
struct work_polls {
  bool polled[kWorkSlots];
  int server_at[kWorkSlots];
  int local_at[kWorkSlots];
};

// Room a pollfd array needs for every slot's sockets.
constexpr int kWorkSlotPolls = 2 * kWorkSlots;

// Appends the sockets that every taken slot waits for to fds from index n
// (kWorkSlotPolls entries of room), lowers *wait_ms to the nearest time
// limit of a slot and sets *ready when a slot can move bytes without
// waiting. Returns the new count.
int work_slots_add_polls(const qv_frp_client *c, pollfd *fds, int n, work_polls *at, int *wait_ms,
                         bool *ready);

// A turn for every slot recorded in at, with what the wait reported.
void work_slots_serve(qv_frp_client *c, const pollfd *fds, const work_polls &at);

// Serves the slots for wait_ms: readiness waits over their sockets and a
// turn after each, until the time is up or a stop is requested; sleeps
// with c->sleep_ms once no slot is left.
void serve_work_slots(qv_frp_client *c, int wait_ms);
