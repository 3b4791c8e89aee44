// Work connections: each carries one proxied connection as a yamux stream,
// on a server connection of its own (TCP, optional TLS) or on the control
// connection (tcp_mux), bridged to a connection to the local service (or a
// udp proxy's relay). A slot is a small state machine that the loop
// advances whenever one of its sockets is ready; nothing here waits on a
// peer. Here are its states and time limits; its steps are in
// work_open.cc (up to StartWorkConn), work_lookup.cc and work_local.cc
// (the local service), bridge.cc and udp_work.cc (the bytes, through
// work_layers.cc when the proxy encrypts or compresses them) and
// work_close.cc (the end), and work_events.cc gives each its turn.
#pragma once

#include <poll.h>

#include <cstdint>

#include "client/client.h"

enum class WorkState : uint8_t {
  Free = 0,
  Connecting,       // non-blocking connect to the server (or the proxy) in progress
  ProxyHandshake,   // connected to the proxy, its handshake running
  TlsHandshake,     // marker byte sent, handshake running
  WaitStart,        // SYN and NewWorkConn sent, waiting for the ACK and StartWorkConn
  LocalLookup,      // StartWorkConn accepted, waiting for the local service's name
  LocalConnecting,  // StartWorkConn accepted, connecting the local service
  Bridging,         // copying bytes both ways
  Closing,          // both directions ended; our side of the connection ends, then the server's
};

// A slot's state, kept as a byte of its record.
inline WorkState state_of(const work_conn &w) { return static_cast<WorkState>(w.state); }
inline void set_state(work_conn &w, WorkState s) { w.state = static_cast<uint8_t>(s); }

// Time limits of the opening steps, in milliseconds (the TLS handshake
// uses the client's handshake limit).
constexpr int64_t kWorkConnectLimitMs = 15000;
constexpr int64_t kWorkAckLimitMs = 10000;
constexpr int64_t kWorkStartLimitMs = 10000;  // once StartWorkConn has begun to arrive
constexpr int64_t kLocalConnectLimitMs = 10000;
// A lookup of the local service's name that has not answered within this
// fails the connection that waits for it (the lookup goes on for later
// ones).
constexpr int64_t kLocalLookupLimitMs = 5000;
// An RST after the local service's last bytes waits at most this long for
// the server to take them (refreshed while its window updates come, up to
// the cap).
constexpr int64_t kWorkRstDelayMs = 2000;
constexpr int64_t kWorkRstCapMs = 30000;
// A closing connection ends its side once the server has had the time to
// read what we sent: at once when the server has given back the whole
// window, a few round trips (kWorkTailGraceMs at least) after the server's
// kernel took our last bytes when at most kWorkSmallTail of them may wait
// unread, and otherwise twice the time the server needs for them at the
// pace it took the rest; a tail below half the window, which a server on
// hashicorp yamux keeps until more is read, is not waited for. It waits
// at most kWorkLingerMs after the
// server's last window update (up to the cap). kWorkCloseCheckMs is how
// often it looks whether the server's kernel has everything. Once our end
// has gone the server ends its side; if it does not within kWorkEndWaitMs
// the connection is closed.
constexpr int64_t kWorkCloseCheckMs = 5;
constexpr int64_t kWorkTailGraceMs = 20;
constexpr int64_t kWorkSmallTail = 64 * 1024;
constexpr int64_t kWorkEndWaitMs = 1000;
constexpr int64_t kWorkLingerMs = 10000;
constexpr int64_t kWorkLingerCapMs = 60000;
// A pooled work connection that waits longer than this for its
// StartWorkConn is closed, so that the server asks for a fresh one.
constexpr int64_t kWorkPoolIdleLimitMs = 10 * 60 * 1000;
// Work connections open at once unless the host sets another limit.
constexpr int32_t kDefaultMaxWorkConns = 1024;

// Bytes a slot moves per cycle in each direction before the next slot's
// turn, so that one busy stream cannot starve the others.
constexpr size_t kWorkFairShare = 256 * 1024;

// A ReqWorkConn that finds the limit reached waits this long, at most, for
// a connection to end.
constexpr int64_t kWorkQueueLimitMs = 10000;

// What one socket of a slot waited for in this cycle, and what came.
struct work_ready {
  short asked;
  short got;
};
