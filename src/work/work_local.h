// The connect to the local service once StartWorkConn is accepted
// (work_local.cc): LocalConnecting, then Bridging.
#pragma once

#include "work/work_conn.h"

// Connects the local service (or starts a udp proxy's relay) from the
// session's list of its addresses. false when the slot was closed.
bool work_conn_local_connect(qv_frp_client *c, int slot);

// A turn of a slot in LocalConnecting with what its local socket reported.
void work_conn_step_local(qv_frp_client *c, int slot, short local_revents);

// The local side stands (the local service, or a visitor's user): the
// bytes flow from now on.
void work_conn_bridging(qv_frp_client *c, int slot);

// Every address of the local service refused (or the connect ran out of
// time): the slot is closed and the name is looked up again for the next.
void work_conn_local_failed(qv_frp_client *c, int slot);
