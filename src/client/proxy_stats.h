// A proxy's live traffic counters as the client record holds them:
// written by the session thread with relaxed atomics (the hooks in
// stats.h), read by any thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/guarded_text.h"

struct proxy_stats {
  std::atomic<uint64_t> bytes_to_local;    // written to the local service's socket
  std::atomic<uint64_t> bytes_from_local;  // read from the local service, queued to the server
  std::atomic<uint64_t> conns_open;        // reached bridging, not yet ended
  std::atomic<uint64_t> conns_served;      // reached bridging and ended
  std::atomic<uint64_t> conns_failed;      // failed to open, or the local connect failed
  std::atomic<int64_t> registered_at;      // wall seconds of the last registration; 0 none
  GuardedText<256> last_failure;           // text of the latest failed connection
  std::atomic<uint8_t> health;             // ProxyHealth
};

// What the health check says of the local service.
enum class ProxyHealth : uint8_t { Unchecked, Ok, Failed };
