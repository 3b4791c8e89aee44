// A proxy's live traffic counters (proxy_stats.h): written by the session
// thread with relaxed atomics, read by any thread without a lock. The byte
// path calls the one-line hooks below; qv_frp_get_stats and the status
// read them.
#pragma once

#include <cstddef>

struct qv_frp_client;

// Hooks of the byte path (session thread only).
void stats_bytes_to_local(qv_frp_client *c, size_t n);
void stats_bytes_from_local(qv_frp_client *c, size_t n);
void stats_conn_opened(qv_frp_client *c);  // a work connection began bridging
void stats_conn_closed(qv_frp_client *c);  // a connection that was bridging has ended
void stats_conn_failed(qv_frp_client *c, const char *why);
void stats_registered(qv_frp_client *c);   // the proxy has just been registered
