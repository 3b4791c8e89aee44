// The health check of the local service, one check at a time and without
// waiting: a non-blocking connect to the service's addresses in turn
// (tcp), and for an http check a GET of the check's path whose status line
// must say 2xx, all within the check's time limit. Its socket joins the
// work connections' readiness set (work_slots.cc) under a tag of its own;
// the session's checker (client/health_check.cc) starts each check, reads
// its verdict and withdraws or registers the proxy.
#pragma once

#include <cstdint>
#include <string>

#include "client/client.h"
#include "util/unique_fd.h"

enum class ProbeState : uint8_t {
  Idle,        // no check running
  Lookup,      // waiting for the local service's name
  Connecting,  // non-blocking connect in progress
  Sending,     // http: the request is being written
  Reading,     // http: waiting for the status line
};

enum class ProbeResult : uint8_t { Running, Passed, Failed };

// Longest status line read; an answer without a line break within it is
// no HTTP answer.
constexpr size_t kProbeStatusLineMax = 1024;

struct HealthProbe {
  ProbeState state = ProbeState::Idle;
  qvutil::UniqueFd fd;
  uint32_t gen = 0;         // raised whenever fd is replaced
  uint32_t ep_mask = 0;     // registered in the readiness set for (0: not yet)
  short revents = 0;        // what the last wait reported
  int64_t deadline_ms = 0;  // monotonic end of the running check
  uint64_t lookup_ticket = 0;
  dial_list addrs{};
  uint8_t next_addr = 0;
  std::string request;  // http: the GET, and how much of it went out
  size_t sent = 0;
  std::string answer;   // http: what came of the status line
  std::string why;      // the last failure's text
};

// The checker of one session: its probe, when the next check begins,
// the failures in a row, whether the proxy is withdrawn and, while it is
// being registered again, when that NewProxy went out (0: none awaited).
struct HealthCheckState {
  HealthProbe probe;
  int64_t next_ms = 0;
  int32_t failures = 0;
  bool withdrawn = false;
  int64_t registering_ms = 0;
};

// Begins a check of the local service at now_ms on an idle probe, by
// c->options.health. Passed or Failed when the verdict came at once.
ProbeResult health_probe_start(qv_frp_client *c, HealthProbe *p, int64_t now_ms);

// A turn of a running check with what its socket reported (p->revents,
// taken), and its time limit. Running until the verdict; the probe is
// idle again, its socket closed, after one (the failure's text in p->why).
ProbeResult health_probe_step(qv_frp_client *c, HealthProbe *p, int64_t now_ms);

// Ends a running check without a verdict.
void health_probe_stop(HealthProbe *p);

// What the probe's socket waits for now (0: nothing).
short health_probe_events(const HealthProbe &p);
