// The two JSON texts of the flat interface: the configuration echo and the
// runtime status, each written into a caller's fixed buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/config.h"

namespace qvtunnel {

// The configuration echo of cfg and its first proxy_count proxies; the
// token shows only as "token_set".
void write_config_echo(char *buf, size_t cap, const tunnel_config &cfg);

// One tunnel as the runtime status shows it: the members of every status,
// then the public address, the traffic counters and the health check's
// verdict (null texts: empty).
struct status_entry {
  const char *name;
  int32_t connected;
  int32_t local_port;
  int32_t remote_port;
  int32_t reconnects;
  const char *error;
  const char *remote_addr = nullptr;
  uint64_t bytes_to_local = 0;
  uint64_t bytes_from_local = 0;
  uint64_t conns_open = 0;
  uint64_t conns_served = 0;
  uint64_t conns_failed = 0;
  const char *last_failure = nullptr;
  int64_t registered_at = 0;
  const char *health = nullptr;  // "ok", "failed", or empty without a health check
  // A visitor shows "type": "visitor" and its bind address in place of
  // the ports and the public address.
  bool visitor = false;
  const char *bind_addr = nullptr;
  int32_t bind_port = 0;
};

// The runtime status: running is frp_status's result, started whether the
// interface is started, last_error the interface's error text.
void write_runtime_status(char *buf, size_t cap, int32_t running, const status_entry *entries,
                          int count, bool started, const char *last_error);

}  // namespace qvtunnel
