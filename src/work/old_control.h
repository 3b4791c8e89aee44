// Control connections that the server sent away (GoAway) while work
// connections still ran as their streams (tcp_mux): kept, read, answered
// and flushed in the same readiness waits as the work connections, and
// closed once their last stream has ended and the server has gone quiet.
#pragma once

#include <cstdint>

#include "client/client.h"

// Moves the client's control connection (socket, TLS, engine) aside when
// work connections still run as its streams; the client's fields are then
// free for the next session. Nothing happens when no stream is left.
void old_control_retire(qv_frp_client *c);

// True while a connection finishes.
bool old_control_any(const qv_frp_client *c);

// The connection a work connection's stream runs on is one finishing.
bool old_control_holds(const qv_frp_client *c, const MuxConn *m);

// The work connection is a stream of a finishing connection.
bool old_control_runs(const qv_frp_client *c, const work_conn &w);

// Work streams of finishing connections still waiting for their ACK.
int old_control_unacked(const qv_frp_client *c);

// The readiness set: registers each connection's socket for what its
// engine waits for; tags carry kOldTagBit. True when one can be read
// without waiting (TLS holds input).
constexpr uint64_t kOldTagBit = uint64_t{1} << 63;
bool old_control_sync(qv_frp_client *c, int epfd);

// Notes what the wait reported for the connection tagged tag.
void old_control_note(qv_frp_client *c, uint64_t tag, uint32_t events);

// Reads and flushes the connections as the wait reported (before the work
// connections' turns), and after them flushes what the turns queued and
// closes the connections that are done.
void old_control_serve(qv_frp_client *c, int64_t now_ms);
void old_control_finish(qv_frp_client *c, int64_t now_ms);

// Closes every finishing connection at once (its streams dropped first).
void old_control_close_all(qv_frp_client *c);
