// The client-side bandwidth limit on the engine: each direction of the
// proxy's traffic, all its work connections together, held to the rate
// by a shared bucket (rate_share.h). A turn of a limited connection asks
// the bucket first how much each direction may move, moves at most that,
// gives back what it did not use; a direction that got nothing stops
// reading its source (the local socket, or the stream payload kept for
// the local service, whose window then holds the server back) and waits
// for its time limit, with no sleep and no busy wait. Without a limit
// the client holds no buckets and a turn costs one test more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client.h"
#include "work/rate_share.h"
#include "work/work_conn.h"

// The two directions, each held to the rate on its own.
enum RateDir : int {
  kRateFromLocal = 0,  // read from the local service, towards the server
  kRateToLocal = 1,    // written to the local service
};

struct WorkRates {
  RateShare dir[2];
};

// A work connection's part: its place in each direction's line, and the
// time limit the limit last gave the slot (0: none).
struct WorkRateMark {
  RateUser user[2];
  int64_t set_ms = 0;
};

// What one turn may move each way, and what it moved, in bytes of the
// local service's side; without a limit everything may move.
struct WorkGrant {
  size_t up = SIZE_MAX;    // from the local service
  size_t down = SIZE_MAX;  // to the local service
  size_t up_moved = 0;
  size_t down_moved = 0;
};

// At the start of a run: buckets for a limit held by the client (the
// client mode), none otherwise. Kept across sessions, since work
// connections outlive them.
void work_rate_setup(qv_frp_client *c);

// The turn of a limited bridging tcp connection, in place of the plain
// byte pump (bridge_pump hands over to it). false when the slot was closed.
bool work_rate_pump(qv_frp_client *c, int slot, work_ready local);

// The part of a limited udp connection's turn after its relay was served:
// stream payload kept for the relay and the relay's outbox, each within
// its grant. false when the slot was closed.
bool work_rate_udp_pump(qv_frp_client *c, int slot, int64_t now_ms);

// A slot whose record goes: it leaves the lines (the next one comes up).
void work_rate_forget(qv_frp_client *c, int slot);
