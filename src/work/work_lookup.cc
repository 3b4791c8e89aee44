// The work connections' name lookups, off the session thread: the local
// service's addresses are kept for the session and asked of the resolver
// again when none is known or every one refused; a connection that needs
// them waits in LocalLookup for its own lookup (shared with the others of
// the same name) while every other connection goes on, and fails alone
// when the lookup fails or does not answer in time. A failure is not kept:
// the next user asks again.
#include "work/work_lookup.h"

#include <netdb.h>

#include <utility>
#include <vector>

#include "client/stats.h"
#include "work/work_close.h"
#include "work/work_local.h"
#include "work/work_touch.h"

namespace {

void take_local(qv_frp_client *c, const net_addr_list &addrs) {
  c->local_dial = addrs;
  c->local_stale = 0;
}

void say_unresolved(qv_frp_client *c, int error) {
  c->last_error.set("work conn: local address %s does not resolve: %s", c->local_ip,
                    gai_strerror(error));
  frp_debug(c, "[frp] %s\n", c->last_error.c_str());
}

// The lookup gave no address: the known ones (refused last time) are
// tried once more if there are any; else the connection fails.
LocalAddrs unresolved(qv_frp_client *c, int slot, int error) {
  if (c->local_dial.count > 0) return LocalAddrs::Ready;
  say_unresolved(c, error);
  stats_conn_failed(c, c->last_error.c_str());
  close_work_conn(c, slot);
  return LocalAddrs::Failed;
}

}  // namespace

void work_conn_resolve_local(qv_frp_client *c) {
  c->local_dial.count = 0;
  c->local_stale = 0;
  c->local_lookup = 0;
  ResolveAnswer a{};
  uint64_t ticket = 0;
  switch (c->resolver.lookup(c->local_ip, c->local_port, &ticket, &a)) {
    case ResolveStatus::Done:
      take_local(c, a.addrs);
      break;
    case ResolveStatus::Pending:
      c->local_lookup = ticket;  // taken when the resolver's descriptor says so
      break;
    case ResolveStatus::Failed:
      say_unresolved(c, a.error);
      break;
  }
}

LocalAddrs work_conn_local_addrs(qv_frp_client *c, int slot) {
  if (c->local_dial.count > 0 && !c->local_stale) return LocalAddrs::Ready;
  work_conn &w = c->work_conns[slot];
  ResolveAnswer a{};
  uint64_t ticket = 0;
  switch (c->resolver.lookup(c->local_ip, c->local_port, &ticket, &a)) {
    case ResolveStatus::Done:
      take_local(c, a.addrs);
      return LocalAddrs::Ready;
    case ResolveStatus::Failed:
      return unresolved(c, slot, a.error);
    case ResolveStatus::Pending:
      break;
  }
  try {
    c->work_conns.lookup_waiters.emplace_back(slot, w.serial);
  } catch (...) {
    return unresolved(c, slot, EAI_MEMORY);
  }
  w.lookup_ticket = ticket;
  w.state = static_cast<uint8_t>(WorkState::LocalLookup);
  w.deadline_ms = qv_monotonic_ms() + kLocalLookupLimitMs;
  work_slots_touch(c, slot);
  frp_debug(c, "[frp] work conn: waiting for the lookup of %s (slot %d)\n", c->local_ip, slot);
  return LocalAddrs::Waiting;
}

bool work_conn_lookup_step(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  ResolveAnswer a{};
  switch (c->resolver.result(c->local_ip, c->local_port, w.lookup_ticket, &a)) {
    case ResolveStatus::Pending:
      return true;
    case ResolveStatus::Done:
      take_local(c, a.addrs);
      break;
    case ResolveStatus::Failed:
      if (unresolved(c, slot, a.error) == LocalAddrs::Failed) return false;
      break;
  }
  return work_conn_local_connect(c, slot);
}

void work_conn_lookup_expired(qv_frp_client *c, int slot) {
  if (unresolved(c, slot, EAI_AGAIN) == LocalAddrs::Ready) (void)work_conn_local_connect(c, slot);
}

void work_conn_lookups_answered(qv_frp_client *c) {
  if (c->local_lookup != 0) {
    ResolveAnswer a{};
    switch (c->resolver.result(c->local_ip, c->local_port, c->local_lookup, &a)) {
      case ResolveStatus::Pending:
        break;
      case ResolveStatus::Done:
        if (c->local_dial.count == 0 || c->local_stale) take_local(c, a.addrs);
        c->local_lookup = 0;
        break;
      case ResolveStatus::Failed:
        if (c->local_dial.count == 0) say_unresolved(c, a.error);
        c->local_lookup = 0;
        break;
    }
  }
  WorkTable &t = c->work_conns;
  if (t.lookup_waiters.empty()) return;
  // Those still waiting (the answer was another name's) stay listed; the
  // list is swapped out first, since a step may open or close others.
  std::vector<std::pair<int, uint64_t>> waiters;
  waiters.swap(t.lookup_waiters);
  const auto waiting = [&t](int slot, uint64_t serial) {
    return t.used(slot) && t[slot].serial == serial && state_of(t[slot]) == WorkState::LocalLookup;
  };
  for (const auto &[slot, serial] : waiters) {
    if (!waiting(slot, serial) || !work_conn_lookup_step(c, slot)) continue;
    if (waiting(slot, serial)) {
      try {
        t.lookup_waiters.emplace_back(slot, serial);
      } catch (...) {
        // Its time limit still ends it.
      }
    }
  }
}

int work_conn_dial_addrs(qv_frp_client *c, const char *host, int32_t port, dial_list *list) {
  if (list->count > 0) return 0;
  ResolveAnswer a{};
  uint64_t ticket = 0;
  // Pending: the answer is kept for the next connection.
  return resolve_dial_code(c->resolver.lookup(host, port, &ticket, &a), a, list);
}
