// A visitor's listener: the TCP port (stcp) whose users each get a visitor
// connection to the server, opened as a work connection is but announced
// with NewVisitorConn and bridged once NewVisitorConnResp accepts it; or
// the UDP port (sudp) whose datagrams travel on one visitor connection.
#pragma once

#include "client/client.h"

// Binds the visitor's address for the run; false with last_error naming
// the address when it cannot be had.
bool visitor_listen(qv_frp_client *c);

// Closes the listener (the run is over).
void visitor_unlisten(qv_frp_client *c);

// Accepts the users waiting on the listener, each on a new connection to
// the server (turned away with a reset when no connection can be opened).
void visitor_accept(qv_frp_client *c);

// A sudp visitor's one visitor connection, made while the session is up
// and none is open (at most once a second, so that a refusing server is
// not asked in a loop). Returns wait_ms, lowered to the next try.
int visitor_keep(qv_frp_client *c, int64_t now_ms, int wait_ms);

// The server's answer to a visitor connection has come whole (in the
// slot's message buffer): bridging on an empty error, else the user's
// connection closed and the error kept as the last failure. false when
// the slot was closed.
bool visitor_answered(qv_frp_client *c, int slot);
