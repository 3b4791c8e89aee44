// Work connections: each carries one proxied connection as a yamux stream,
// on a server connection of its own (TCP, optional TLS) or on the control
// connection (tcp_mux), bridged to a connection to the local service (or a
// udp proxy's relay). A slot is a small state machine that the loop
// advances whenever one of its sockets is ready; nothing here waits on a
// peer.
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
// pace it took the rest. It waits at most kWorkLingerMs after the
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

// Starts a work connection for a ReqWorkConn in the lowest free slot (to
// the proxy when one is set, whose handshake then runs by readiness), or
// queues the request while as many connections are open as the limit
// allows. On failure the text is in last_error, the failure is logged
// with verbose, and no slot is taken.
void work_conn_open(qv_frp_client *c);

// Opens connections for waiting requests as far as the limit allows now,
// and refuses those that waited too long with "too many work connections".
// Returns wait_ms, lowered to when the oldest waiting request runs out.
int work_conn_admit(qv_frp_client *c, int64_t now_ms, int wait_ms);

// The poll events the slot waits for on its server and local sockets.
void work_conn_events(const work_conn &w, short *server_events, short *local_events);

// True when the slot can move bytes without waiting (TLS holds decrypted
// bytes the slot has not read yet).
bool work_conn_ready(const work_conn &w);

// What one socket of a slot waited for in this cycle, and what came.
struct work_ready {
  short asked;
  short got;
};

// Advances the slot with this cycle's readiness of its sockets; closes it
// when both directions have ended, on a failure or after a time limit.
void work_conn_serve(qv_frp_client *c, int slot, work_ready server, work_ready local,
                     int64_t now_ms);

// The connection is a stream of the control connection (tcp_mux), which
// ends with it.
bool work_conn_on_control(const work_conn &w);

// A bridging stream of the control connection would read its local
// service but the connection's write queue is full.
bool work_conn_wants_room(const work_conn &w);

// Frees the engines of closed connections (kept until no call is inside
// them).
void work_conn_free_retired(qv_frp_client *c);

// The descriptor the slot's local events are for: the local socket, or a
// udp proxy's relay.
int work_conn_local_fd(const work_conn &w);

// Closes one slot: its sockets, TLS and buffers (with the verbose line).
void close_work_conn(qv_frp_client *c, int slot);

// Drops one slot with the whole session: a bridging local connection is
// reset, since its transfer is cut.
void work_conn_drop(qv_frp_client *c, int slot);

// Starts the lookup of the local service's addresses for this session's
// work connections (a literal address is taken at once). A connection
// that finds none known, or every one refused, asks the resolver again
// and waits for its answer by readiness (work_lookup.cc).
void work_conn_resolve_local(qv_frp_client *c);

// The resolver's descriptor turned readable: the session's lookup and the
// connections waiting for the local service's name take their answers.
void work_conn_lookups_answered(qv_frp_client *c);
