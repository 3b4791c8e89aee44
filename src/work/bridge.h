// The byte pump of a bridging work connection (bridge.cc): the server
// connection read and its frames handed to the stream, and the bytes moved
// between the stream and the local service until both directions end.
#pragma once

#include <cstddef>

#include "work/work_conn.h"
#include "work/work_rate.h"

// Reads the server connection of an own connection and hands the frames
// to the stream; queues answers. false when the slot must be closed (it
// has been, with its log line).
bool bridge_read_server(qv_frp_client *c, int slot, size_t budget);

// Moves bytes between the local service and the server once bridging:
// delivers what the server sent, reads the local service while the window
// is open, grants window for what was delivered and finishes the halves.
// false when the slot was closed.
bool bridge_pump(qv_frp_client *c, int slot, work_ready local);

// The same within a grant: at most g->down bytes to the local service and
// g->up from it, what moved noted in g (bridge_pump without a limit grants
// all). false when the slot was closed.
bool bridge_move(qv_frp_client *c, int slot, work_ready local, WorkGrant *g);

// Grants the server window for what has left the stream's buffer.
void bridge_grant_window(qv_frp_client *c, int slot);
