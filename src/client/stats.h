// A proxy's live traffic counters: written by the session thread with
// relaxed atomics, read by any thread without a lock. The byte path calls
// the one-line hooks below; qv_frp_get_stats and the status read them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/guarded_text.h"

struct qv_frp_client;

struct proxy_stats {
  std::atomic<uint64_t> bytes_to_local;    // written to the local service's socket
  std::atomic<uint64_t> bytes_from_local;  // read from the local service, queued to the server
  std::atomic<uint64_t> conns_open;        // reached bridging, not yet ended
  std::atomic<uint64_t> conns_served;      // reached bridging and ended
  std::atomic<uint64_t> conns_failed;      // failed to open, or the local connect failed
  std::atomic<int64_t> registered_at;      // wall seconds of the last registration; 0 none
  GuardedText<256> last_failure;           // text of the latest failed connection
};

// Hooks of the byte path (session thread only).
void stats_bytes_to_local(qv_frp_client *c, size_t n);
void stats_bytes_from_local(qv_frp_client *c, size_t n);
void stats_conn_opened(qv_frp_client *c);  // a work connection began bridging
void stats_conn_closed(qv_frp_client *c);  // a connection that was bridging has ended
void stats_conn_failed(qv_frp_client *c, const char *why);
void stats_registered(qv_frp_client *c);   // the proxy has just been registered
