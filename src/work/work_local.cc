// Connecting the local service for a work connection whose StartWorkConn
// was accepted: the addresses of the session's list in turn without
// waiting (a udp proxy starts its relay instead), bridging once one
// answers, and a failure that marks the list stale so that the next
// connection looks the name up again.
#include "work/work_local.h"

#include <poll.h>

#include "client/stats.h"
#include "work/udp_work.h"
#include "work/work_close.h"
#include "work/work_dial.h"
#include "work/work_touch.h"

void work_conn_bridging(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  set_state(w, WorkState::Bridging);
  w.bridging = 1;
  stats_conn_opened(c);
  w.deadline_ms = 0;
  frp_debug(c, "[frp] work conn: bridging (slot %d, stream %u)\n", slot, w.stream_id);
}

void work_conn_local_failed(qv_frp_client *c, int slot) {
  frp_debug(c, "[frp] work conn: local connect %s:%d failed\n", c->local_ip, c->local_port);
  stats_conn_failed(c, "local connect failed");
  // Every address refused: the name is looked up again for the next one,
  // in case the service moved.
  c->local_stale = 1;
  c->resolver.forget(c->local_ip, c->local_port);
  close_work_conn(c, slot);
}

void work_conn_step_local(qv_frp_client *c, int slot, short local_revents) {
  work_conn &w = c->work_conns[slot];
  switch (advance_dial(&w.local_fd, &w.fd_gen, c->local_dial, &w.next_addr, local_revents)) {
    case Dial::Connected:
      work_conn_bridging(c, slot);
      break;
    case Dial::Failed:
      work_conn_local_failed(c, slot);
      break;
    case Dial::Pending:
      break;
  }
}

bool work_conn_local_connect(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  set_state(w, WorkState::LocalConnecting);
  w.deadline_ms = qv_monotonic_ms() + kLocalConnectLimitMs;
  w.next_addr = 0;
  work_slots_touch(c, slot);
  if (udp_proxy(c)) return udp_work_start(c, slot);  // a relay, no local connect
  w.local_fd = connect_next(c->local_dial, &w.next_addr);
  ++w.fd_gen;
  if (w.local_fd < 0) {
    work_conn_local_failed(c, slot);
    return false;
  }
  pollfd p{w.local_fd, POLLOUT, 0};
  if (poll(&p, 1, 0) == 1) work_conn_step_local(c, slot, p.revents);
  return c->work_conns.used(slot);
}
