// Marks that the work connections' readiness wait acts on (work_touch.cc):
// a connection touched by a step outside its own turn, and the streams
// that wait for room in the control connection's write queue. Every step
// of a connection can set them; the wait (work_slots.cc) reads them.
#pragma once

#include "client/client.h"

// Marks a connection for an interest update and a look at its time limit
// after this turn (its sockets or state changed outside its own turn).
void work_slots_touch(qv_frp_client *c, int slot);

// The control connection's write queue has room again: the streams that
// waited for it are looked at again.
void work_slots_room_made(qv_frp_client *c);
