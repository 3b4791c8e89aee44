// The traffic counters' hooks and qv_frp_get_stats, which copies them into
// a host's record up to the size the host was built with.
#include "client/stats.h"

#include <cstring>

#include "client/client.h"
#include "qv_frp.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The ends of the record's members in order: a caller's size takes every
// member that ends within it.
constexpr size_t kMemberEnds[] = {
    offsetof(qv_frp_stats, bytes_to_local),   // size alone
    offsetof(qv_frp_stats, bytes_from_local), offsetof(qv_frp_stats, conns_open),
    offsetof(qv_frp_stats, conns_served),     offsetof(qv_frp_stats, conns_failed),
    offsetof(qv_frp_stats, registered_at),    offsetof(qv_frp_stats, last_failure),
    offsetof(qv_frp_stats, health),           sizeof(qv_frp_stats),
};

size_t whole_members(size_t size) {
  size_t fit = 0;
  for (size_t end : kMemberEnds)
    if (end <= size) fit = end;
  return fit;
}

}  // namespace

void stats_bytes_to_local(qv_frp_client *c, size_t n) {
  c->stats.bytes_to_local.fetch_add(n, kRelaxed);
}

void stats_bytes_from_local(qv_frp_client *c, size_t n) {
  c->stats.bytes_from_local.fetch_add(n, kRelaxed);
}

void stats_conn_opened(qv_frp_client *c) { c->stats.conns_open.fetch_add(1, kRelaxed); }

void stats_conn_closed(qv_frp_client *c) {
  c->stats.conns_open.fetch_sub(1, kRelaxed);
  c->stats.conns_served.fetch_add(1, kRelaxed);
}

void stats_conn_failed(qv_frp_client *c, const char *why) {
  c->stats.conns_failed.fetch_add(1, kRelaxed);
  try {
    c->stats.last_failure.set("%s", why);
  } catch (...) {  // a failing lock leaves the older text
  }
}

void stats_registered(qv_frp_client *c) {
  c->stats.registered_at.store(c->wall_clock_s(), kRelaxed);
}

extern "C" QV_API int32_t qv_frp_get_stats(qv_frp_client *client, qv_frp_stats *out, size_t size) {
  if (!client || !out || size < sizeof out->size) return QV_FRP_EINVAL;
  const proxy_stats &s = client->stats;
  qv_frp_stats all;
  memset(&all, 0, sizeof all);
  all.bytes_to_local = s.bytes_to_local.load(kRelaxed);
  all.bytes_from_local = s.bytes_from_local.load(kRelaxed);
  all.conns_open = s.conns_open.load(kRelaxed);
  all.conns_served = s.conns_served.load(kRelaxed);
  all.conns_failed = s.conns_failed.load(kRelaxed);
  all.registered_at = s.registered_at.load(kRelaxed);
  try {
    std::array<char, sizeof all.last_failure> text;
    s.last_failure.copy_to(text);
    memcpy(all.last_failure, text.data(), sizeof all.last_failure);
  } catch (...) {
    all.last_failure[0] = '\0';
  }
  switch (static_cast<ProxyHealth>(s.health.load(kRelaxed))) {
    case ProxyHealth::Ok: memcpy(all.health, "ok", 3); break;
    case ProxyHealth::Failed: memcpy(all.health, "failed", 7); break;
    case ProxyHealth::Unchecked: break;
  }
  all.size = whole_members(size);
  memcpy(out, &all, all.size);
  return QV_FRP_OK;
}
