// Opening a work connection (work_open.cc), from a ReqWorkConn to
// StartWorkConn's verdict: Connecting (to the server, or to the outbound
// proxy), ProxyHandshake, TlsHandshake, then WaitStart once the stream's
// SYN and NewWorkConn are queued, until the ACK and StartWorkConn come.
#pragma once

#include <cstdint>

#include "work/work_conn.h"

// Starts a work connection for a ReqWorkConn in the lowest free slot (to
// the proxy when one is set, whose handshake then runs by readiness), or
// queues the request while as many connections are open as the limit
// allows. On failure the text is in last_error, the failure is logged
// with verbose, and no slot is taken.
void work_conn_open(qv_frp_client *c);

// Opens a visitor connection for the user connection user_fd (which the
// slot owns from now on: closed with it, at once when no slot can be had).
void work_conn_open_visitor(qv_frp_client *c, int user_fd);

// Opens connections for waiting requests as far as the limit allows now,
// and refuses those that waited too long with "too many work connections".
// Returns wait_ms, lowered to when the oldest waiting request runs out.
int work_conn_admit(qv_frp_client *c, int64_t now_ms, int wait_ms);

// The opening steps a turn advances: the connect in progress (on to the
// proxy's handshake, TLS or the stream once it stands), the proxy's
// handshake, the TLS handshake.
void work_conn_step_connect(qv_frp_client *c, int slot, short revents);
void work_conn_step_proxy(qv_frp_client *c, int slot);
void work_conn_step_tls(qv_frp_client *c, int slot);

// The time limit of an opening step has passed (Connecting,
// ProxyHandshake, TlsHandshake, WaitStart): the slot fails, or is closed
// when it waited in the server's pool longer than the pool allows.
void work_conn_open_expired(qv_frp_client *c, int slot);

// Called once the stream's acknowledgement has arrived. false when the
// slot was closed. On a TLS connection of its own, the session it ends up
// with by then (a ticket the server sent on it, or a full handshake's) is
// what the next connections resume, so that the tickets offered stay
// fresh instead of ageing with the control connection's first one.
bool work_conn_established(qv_frp_client *c, int slot);

// Called by the byte pump once StartWorkConn is complete: checks it and
// starts the local connect. false when the slot was closed.
bool work_conn_started(qv_frp_client *c, int slot);

// Logs the StartWorkConn failure line and closes the slot.
void work_conn_start_failed(qv_frp_client *c, int slot, uint8_t type, int rc);
