// The hooks by which a work connection of a udp proxy carries datagrams:
// after StartWorkConn the slot holds a UdpRelay instead of a connection to
// the local service, and its stream carries frp messages both ways.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client.h"
#include "work/work_rate.h"

class UdpPump;

// The client's proxy is of type "udp" (or "sudp", a secret one).
bool udp_proxy(const qv_frp_client *c);

// Starts relaying on a slot whose StartWorkConn was accepted (the local
// addresses are known). false when the slot was closed.
bool udp_work_start(qv_frp_client *c, int slot);

// Stream bytes from the server after StartWorkConn. false when the slot
// was closed (the message framing was lost).
bool udp_work_feed(qv_frp_client *c, int slot, const uint8_t *p, size_t n);

// The end of one parse of the server's input: the datagrams it held go to
// the local service.
void udp_work_parsed(qv_frp_client *c, int slot);

// One turn of a relaying slot: reads the user sockets, writes the outbox
// to the stream within the send window, keeps the slot's deadline. false
// when the slot was closed (the server ended the stream).
bool udp_work_pump(qv_frp_client *c, int slot, int64_t now_ms);

// The relay's outbox to the stream within the window and g->up bytes
// (what moved noted in g), then the flush and the slot's deadline; the end
// of udp_work_pump. false when the slot was closed.
bool udp_work_send(qv_frp_client *c, int slot, WorkGrant *g);

// Feeds the relay n bytes of the stream's payload kept for it (a limited
// proxy's) and grants the window back. false when the slot was closed
// (the message framing was lost).
bool udp_work_feed_kept(qv_frp_client *c, int slot, size_t n);

// An event of the client's set for the relay's user socket index: false
// when the slot has no relay (the event is stale).
bool udp_work_note(work_conn &w, uint32_t index, uint32_t events);
// The relay would read user sockets now, without waiting.
bool udp_work_ready(const work_conn &w);

// The descriptor and events the slot waits for besides its server socket
// (none while the user sockets are in the client's set).
int udp_work_fd(const work_conn &w);
short udp_work_events(const work_conn &w);
