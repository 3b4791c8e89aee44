// The end of a work connection: the release of a slot, the lines that say
// why it ended, and the closing of one whose two directions have ended
// (work_close.cc).
#pragma once

#include <cstdint>

#include "work/work_conn.h"

// Frees one slot: its sockets, TLS, stream, buffers and record, with no log
// line; with reset_local its local socket is reset (SO_LINGER 0) instead
// of closed with a FIN, so the local service sees an abort.
void free_work_conn(qv_frp_client *c, int slot, bool reset_local);

// Closes one slot: its sockets, TLS and buffers (with the verbose line).
void close_work_conn(qv_frp_client *c, int slot);

// Closes one slot; with reset_local its local socket is reset (SO_LINGER
// 0) instead of closed with a FIN, so the local service sees an abort.
void release_work_conn(qv_frp_client *c, int slot, bool reset_local);

// Drops one slot with the whole session: a bridging local connection is
// reset, since its transfer is cut.
void work_conn_drop(qv_frp_client *c, int slot);

// Ends a bridging slot for an abort on the server side (stream RST,
// broken or ended server connection): the local socket is reset, never
// closed with a FIN. Always returns false (the slot is closed).
bool work_conn_abort(qv_frp_client *c, int slot, const char *why);

// Writes an opening failure's text, logs it with verbose, closes the slot.
void work_conn_fail(qv_frp_client *c, int slot, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Both directions have ended. An own connection closes the local socket,
// writes what is queued and then ends its side of the server connection:
// the server, which leaves a session's end to the side that opened it,
// ends its side in turn. The connection is read (and the server's late
// window updates taken) until then, or until the kernel has delivered
// every byte we sent, so that no close turns into a reset of bytes the
// server has not read yet. A stream of the control connection is done.
// false when the slot was closed.
bool work_conn_linger(qv_frp_client *c, int slot);

// A closing connection's next step: its end sent once nothing is queued.
void work_conn_closing_step(qv_frp_client *c, int slot, int64_t now_ms);

// Frees the engines of closed connections (kept until no call is inside
// them).
void work_conn_free_retired(qv_frp_client *c);
