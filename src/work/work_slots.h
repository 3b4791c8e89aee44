// The work connections' share of a readiness wait: one epoll set per client
// with every connection's sockets (and the caller's own, the resolver's,
// the health check's and the udp relays' user sockets), interest updated
// only for connections that changed, a turn only for those that are ready
// or whose time limit came, so a wait costs what is ready, not what is open.
// The control loop and the driver's reconnect wait serve them the same way.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include "client/client.h"

// A connection that carries a user's bytes and outlives the control
// session it was opened by: it goes on over its own server connection.
bool work_conn_live(const work_conn &w);

// True when any work connection is live.
bool work_slots_any_live(const qv_frp_client *c);

// Events per wait; more ready ones are taken by the next wait.
constexpr int kWorkWaitEvents = 256;

// One wait and what it reported.
struct WorkWait {
  epoll_event events[kWorkWaitEvents];
  int count = 0;  // of events
  short own_revents = 0;  // the caller's socket (the control connection)
  bool answers = false;   // the resolver's descriptor: lookups have answered
  bool visitors = false;  // a visitor's listener: users wait to be accepted
};

// Waits at most wait_ms (0 when a connection can move bytes without
// waiting, or *ready is set) for the caller's socket own_fd (-1: none)
// with own_events, and the work connections' sockets; lowers the wait to
// the nearest time limit of a connection. The count of events, or -1 with
// errno when the wait failed.
int work_slots_wait(qv_frp_client *c, int own_fd, short own_events, int wait_ms, bool ready,
                    WorkWait *w);

// A turn for every connection the wait reported, or that can move bytes
// without waiting, or whose time limit has come.
void work_slots_serve(qv_frp_client *c, const WorkWait &w);

// Serves the connections for wait_ms: waits and turns until the time is up
// or a stop is requested; sleeps with c->sleep_ms once none is left.
void serve_work_slots(qv_frp_client *c, int wait_ms);

// One poll of fd alone, at most wait_ms: its events, 0 when none came (or
// the wait was interrupted), -1 when the poll failed.
short poll_one(int fd, short events, int wait_ms);

// One wait of at most wait_ms for fd (-1: none) with events beside the
// work connections, then their turn: the steps of a session that wait for
// one socket (connect, handshakes, login) leave the others going. fd's
// events (0: none came), or -1 when the wait failed.
short work_slots_serve_beside(qv_frp_client *c, int fd, short events, int wait_ms);

// Closes the client's epoll set (once no connection is left).
void work_slots_close(qv_frp_client *c);
