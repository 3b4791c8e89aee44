// The client record behind a qv_frp_client handle, its work-connection
// slots, and the guarded texts that other threads may read while the
// session thread rewrites them.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "client/guarded_text.h"
#include "client/proxy_options.h"
#include "client/proxy_stats.h"
#include "egress/outbound_proxy.h"
#include "net/address.h"
#include "net/resolver.h"
#include "qv_frp.h"
#include "wire/cipher.h"
#include "wire/frame.h"
#include "tls/tls.h"
#include "util/monotonic.h"

// Addresses kept per session for the work connections' dials.
constexpr int kMaxDialAddrs = kNetMaxAddrs;

struct WorkIo;   // a work connection's stream and bridging buffers (work_io.h)
struct MuxConn;  // a connection on the yamux engine (wire/mux.h)
class ControlStream;  // the control stream on it (client/control_stream.h)
struct HealthCheckState;  // the local service's health checker (work/health_probe.h)

// Capacities of the TLS settings that the setters fill in after open.
constexpr size_t kTlsCaFileCap = 4096;
constexpr size_t kTlsServerNameCap = 256;

// A control connection that the server sent away (GoAway) while work
// connections still ran as its streams: it stays, read, answered and
// flushed by the readiness waits of the next sessions, until its last
// stream has ended and the server has gone quiet (old_control.cc).
struct OldControl {
  int fd = -1;
  TlsConn *tls = nullptr;  // null: plain
  MuxConn *mux = nullptr;
  uint64_t serial = 0;        // its tag in the readiness set
  uint32_t ep_mask = 0;       // what is registered (0: nothing yet)
  short revents = 0;          // what the last wait reported
  int64_t since_ms = 0;       // retired at (monotonic)
  int64_t drained_ms = 0;     // its last stream ended at (0: streams left)
  int64_t last_input_ms = 0;  // the server's last bytes on it
};

// One work connection: a yamux stream on a server connection of its own
// or on the control connection, bridged to a connection to the local
// service.
struct work_conn {
  int32_t fd;
  TlsConn *tls;  // set from the TLS set-up to the release
  uint32_t tls_active;
  uint32_t stream_id;
  int32_t local_fd;
  uint8_t in_use;
  uint8_t bridging;

  // How far the connection has got (WorkState, work_conn.h), the next
  // server address to try, frames read while waiting for the stream's
  // acknowledgement, the current step's time limit and the buffers.
  uint8_t state;
  uint8_t next_addr;
  uint16_t open_frames;
  int64_t deadline_ms;  // monotonic; 0 = none
  WorkIo *io;
  ProxyHandshake *proxy_hs;  // while the proxy's handshake runs (proxy set)

  // Readiness bookkeeping (work_slots.cc): the record's serial, a count
  // raised whenever fd or local_fd is replaced, and per socket (server,
  // local) what is registered in the epoll set and what the wait reported.
  uint64_t serial;
  uint32_t fd_gen;
  int32_t ep_fd[2];
  uint32_t ep_gen[2];
  uint32_t ep_mask[2];
  uint32_t got[2];
  uint8_t listed;   // in this turn's list
  uint8_t touched;  // in the touched list

  // The lookup of the local service's name this connection waits for.
  uint64_t lookup_ticket;
};

// The work connections of a client: a record per connection, allocated
// when it opens and freed when it closes, at the lowest free slot number
// (which log lines show); and the ReqWorkConn that wait while as many
// connections are open as the limit allows.
struct WorkTable {
  std::vector<work_conn *> slots;  // null: free
  int32_t open = 0;
  // Streams of the control connection whose ACK has not come yet.
  int32_t unacked = 0;
  std::deque<int64_t> waiting;  // arrival of each waiting ReqWorkConn (monotonic ms), oldest first

  // The readiness set of every connection's sockets (work_slots.cc): the
  // epoll descriptor, a serial per record so that an event for a closed
  // connection never reaches the one that took its slot, the connections
  // whose interest or time limit may have changed, those that can move
  // bytes without waiting, and the nearest time limit of any.
  int epfd = -1;
  uint64_t next_serial = 1;
  std::vector<int> touched;
  std::vector<int> pending;
  std::vector<int> room_waiters;  // streams of the control connection waiting for queue room
  std::vector<int> turn;          // this cycle's turns (work_slots_serve)
  int64_t next_deadline = 0;
  int own_fd = -1;        // the caller's socket as registered, and its events
  uint32_t own_mask = 0;
  // Connections waiting for the local service's name (work_lookup.cc), by
  // slot and serial, looked at when the resolver's descriptor (registered
  // as resolver_fd) turns readable.
  std::vector<std::pair<int, uint64_t>> lookup_waiters;
  int resolver_fd = -1;
  // A visitor's listener as registered, and its interest (none while no
  // session is up: its users wait in the backlog).
  int visitor_fd = -1;
  uint32_t visitor_mask = 0;
  // Control connections finishing after a GoAway, served with the slots.
  std::vector<OldControl *> old;
  uint64_t next_old_serial = 1;

  int size() const { return static_cast<int>(slots.size()); }
  bool used(int slot) const { return slot >= 0 && slot < size() && slots[slot] != nullptr; }
  work_conn &operator[](int slot) { return *slots[slot]; }
  const work_conn &operator[](int slot) const { return *slots[slot]; }
};

// One resolved address to dial without asking the name server again, and
// the list of them a name gave.
using dial_addr = net_addr;
using dial_list = net_addr_list;

// The whole client: made once at open (zero-filled), freed at close.
struct qv_frp_client {
  // Configuration, fixed after open.
  char server_addr[256];
  int32_t server_port;
  char token[256];
  char user[128];
  char proxy_name[256];
  char proxy_type[32];
  char local_ip[64];
  int32_t local_port;
  int32_t remote_port;
  char custom_domain[256];
  char subdomain[128];
  int32_t heartbeat_interval;
  int32_t heartbeat_timeout;
  int32_t pool_count;
  uint8_t no_reconnect;
  uint8_t verbose;

  // Session identity and status; read by other threads.
  GuardedText<64> run_id;
  GuardedText<512> last_error;
  std::atomic<uint32_t> stop_requested;
  std::atomic<uint32_t> registered;
  std::atomic<int32_t> connect_count;
  std::atomic<int64_t> last_pong;  // monotonic ms of the last Pong (or of the loop's start)
  int32_t sock;

  // The control connection on the engine (whose streams the work
  // connections are with tcp_mux) and its control stream, with the
  // stream's encryption layer.
  MuxConn *mux;
  ControlStream *control;
  // Engines of closed work connections, freed once no call is inside them.
  std::vector<MuxConn *> mux_retired;

  WorkTable work_conns;

  // TLS of the control connection (null unless a TLS connect runs or has
  // finished), the trusted certificates its handshake and the work
  // connections' read (ca_loaded once loaded), and the verified session that
  // work connections resume instead of running a full handshake each.
  TlsConn *tls;
  uint32_t tls_active;
  uint8_t use_tls;
  TlsTrust *trust;
  uint32_t ca_loaded;
  TlsSession *tls_session;

  // TLS settings beyond the options, set before qv_frp_run (empty: defaults).
  char tls_ca_file[kTlsCaFileCap];          // trust this PEM file instead of the system bundle
  char tls_server_name[kTlsServerNameCap];  // SNI and certificate name; empty: server_addr
  // The certificate and key presented when the server asks for one (both
  // empty: none), loaded and checked by the setter into tls_identity, which
  // the client keeps until it is closed or the setting changes.
  char tls_cert_file[kTlsCaFileCap];
  char tls_key_file[kTlsCaFileCap];
  TlsIdentity *tls_identity;
  // The proxy's options beyond qv_frp_options (proxy_options.h), and the
  // visitor's when the client is one.
  ProxyOptions options;
  VisitorOptions visitor;
  // A visitor's listener, bound for the whole run (-1: none), and when a
  // sudp visitor may make its visitor connection again (monotonic ms).
  int32_t visitor_fd;
  int64_t visitor_retry_ms;
  // The health checker of the running session (null: no check runs);
  // client/health_check.cc drives it, disconnect frees it.
  HealthCheckState *health;
  int32_t tls_handshake_limit_ms;           // overall bound of one handshake
  // The proxy every server connection goes through (kind None: direct),
  // and its addresses, resolved once per session.
  proxy_url proxy;
  dial_list proxy_dial;
  // How long a pooled work connection may wait for its StartWorkConn.
  int64_t pool_idle_limit_ms;
  // The PROXY protocol header sent to the local service (proxy_header.h).
  uint8_t proxy_protocol;
  // Work connections as streams of the control session (on) or each on
  // a server connection of its own; and how many may be open at once.
  uint8_t tcp_mux;
  int32_t max_work_conns;

  // What an operator reads: the public address the server named at the
  // last registration (empty until then), the traffic counters, and
  // whether a rejected login ends the run (on) or is retried.
  GuardedText<256> remote_addr;
  proxy_stats stats;
  uint8_t login_fail_exit;

  // Addresses of the server (the one that connected first) and of the local
  // service, resolved once per session for the work connections.
  dial_list server_dial;
  dial_list local_dial;
  // The local service is looked up again when its addresses all refused
  // (stale) or none is known (work_lookup.cc); the lookup the session
  // started with, until its answer has been taken.
  uint8_t local_stale;
  uint64_t local_lookup;

  // Name lookups off the session thread (server, local service, proxy);
  // its helper thread starts with the first name that is not a literal
  // address and is joined at close.
  Resolver resolver;

  // Receive window the work slots hold beyond their first 256 KiB each.
  int64_t window_grown;

  // udp proxies (udp_work.cc): the user sockets' idle limit, their cap and
  // the Ping interval on the work connection (0: the defaults), and the
  // work connections relaying now; the status counts a udp proxy as
  // connected only while one is.
  int64_t udp_idle_ms;
  int32_t udp_max_sockets;
  int64_t udp_ping_ms;
  std::atomic<int32_t> udp_links;

  // GoAway from the server: seen by the current attempt (and its code),
  // when the last one came (monotonic ms, 0: never), and since when a new
  // session is being made for one (0: none).
  uint8_t goaway_seen;
  uint32_t goaway_code;
  int64_t last_goaway_ms;
  int64_t renew_from_ms;

  // The reconnect wait's one-second sleep; tests put a faster one here.
  int (*sleep_ms)(int ms);
  // Clocks: monotonic milliseconds for every interval and time-out, wall
  // seconds only for the privilege keys' time stamps; tests step them.
  int64_t (*monotonic_ms)();
  int64_t (*wall_clock_s)();
};

// The name the server's certificate must carry (also sent as SNI).
inline const char *tls_server_name(const qv_frp_client *c) {
  return c->tls_server_name[0] ? c->tls_server_name : c->server_addr;
}

// Client log lines on standard error: always, and only with verbose.
void frp_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void frp_debug(const qv_frp_client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Releases every connection resource of the client (work slots, control
// stream, TLS, CA chain, control socket); harmless when called twice. This
// and disconnect_control are in disconnect.cc.
void disconnect(qv_frp_client *c);

// Ends the control session alone: releases the control stream (and its
// cipher), the control TLS, the socket and its engine, and drops the work slots that
// are still opening. Live slots run on their own server connections and go
// on; the CA chain and the kept TLS session stay for them until disconnect.
void disconnect_control(qv_frp_client *c);
