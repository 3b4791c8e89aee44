// The work connections' name lookups, off the session thread
// (work_lookup.cc): the local service's addresses kept for the session,
// LocalLookup for a connection that waits for them, and the server's (or
// the proxy's) addresses for a new connection.
#pragma once

#include <cstdint>

#include "work/work_conn.h"

// Starts the lookup of the local service's addresses for this session's
// work connections (a literal address is taken at once). A connection
// that finds none known, or every one refused, asks the resolver again
// and waits for its answer by readiness.
void work_conn_resolve_local(qv_frp_client *c);

// The resolver's descriptor turned readable: the session's lookup and the
// connections waiting for the local service's name take their answers.
void work_conn_lookups_answered(qv_frp_client *c);

// The local service's addresses for a connection whose StartWorkConn was
// accepted: Ready in the session's list, Waiting for a lookup (the slot is
// in LocalLookup, with its time limit), or Failed (the name did not
// resolve; the slot has been closed).
enum class LocalAddrs { Ready, Waiting, Failed };
LocalAddrs work_conn_local_addrs(qv_frp_client *c, int slot);

// A turn of a connection in LocalLookup: once its lookup has answered it
// goes on to the local connect, or fails. false when the slot was closed.
bool work_conn_lookup_step(qv_frp_client *c, int slot);

// The lookup did not answer within kLocalLookupLimitMs: the connection
// fails as one whose name did not resolve.
void work_conn_lookup_expired(qv_frp_client *c, int slot);

// The server's (or the proxy's) addresses for a new work connection: the
// session's list, else a kept answer of the resolver. 0, or a getaddrinfo
// code when none is at hand (no lookup is waited for here).
int work_conn_dial_addrs(qv_frp_client *c, const char *host, int32_t port, dial_list *list);
