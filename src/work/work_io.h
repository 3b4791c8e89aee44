// The stream and buffers of one work connection, shared by its opening
// steps (work_conn.cc) and its byte pump (bridge.cc). The stream runs on a
// yamux engine of its own connection, or on the control connection's.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "egress/proxy_header.h"
#include "wire/codec.h"
#include "wire/mux.h"
#include "wire/session.h"
#include "wire/transport.h"
#include "work/work_conn.h"

// The receive window a stream starts with, and how far it may grow while
// the local service keeps up (doubling at a grant that finds everything
// delivered), within what one client may hold in all its streams together.
constexpr int32_t kWorkMaxWindow = 4 << 20;
constexpr int64_t kClientWindowBudget = 32 << 20;
// Room for StartWorkConn: its header, the largest body and a NUL.
constexpr size_t kWorkMsgCap = kFrpMsgHeaderSize + kFrpMaxBody + 1;

class UdpRelay;

struct WorkIo final : MuxHandler {
  qv_frp_client *c = nullptr;
  int slot = -1;
  // The connection the stream runs on; own: it is this work connection's
  // (else the control connection's, which outlives it).
  MuxConn *mux = nullptr;
  bool own = false;
  // The stream's windows and what has come (the entry's buffer is unused).
  yamux_stream stream{};

  // StartWorkConn as it arrives: 9 header bytes, then the body (allocated
  // with its first byte, freed once it is read, so that a waiting or
  // bridging connection holds no room for it).
  uint8_t *msg = nullptr;
  size_t msg_len = 0;
  bool start_done = false;

  // Payload pieces of one server read, still in the connection's input,
  // that go to the local service with one sendmsg when nothing older
  // waits in down.
  iovec direct[16];
  int direct_count = 0;

  // Payload for the local service, oldest at down_off; down_cap is the
  // stream's current receive window, which bounds it (allocated when
  // first needed).
  uint8_t *down = nullptr;
  size_t down_cap = kYamuxInitialWindow;
  size_t down_off = 0;
  size_t down_len = 0;

  // Half-states: the server's direction (towards the local service) ends
  // with the server's FIN once everything is delivered and the local
  // socket's writing is shut down; the local direction ends with our FIN
  // once everything before it is written.
  bool remote_fin = false;   // the server sent FIN (or closed its connection)
  bool down_done = false;    // local socket's writing shut down
  bool local_eof = false;    // the local service ended its output
  bool fin_queued = false;   // our FIN is queued
  bool up_done = false;      // our FIN or RST is written (or nothing more can be sent)
  bool server_gone = false;  // the server connection is closed or failed

  // Aborts. The local service reset (a read or a send failed): its last
  // bytes still go out, then an RST instead of our FIN, once the server
  // has given back the window for what we sent or rst_due_ms has passed
  // (hashicorp yamux throws away a stream's unread bytes at an RST).
  bool local_reset = false;
  bool rst_queued = false;     // our RST is queued
  int64_t rst_due_ms = 0;      // 0 until the local side has ended
  int32_t peak_window = kYamuxInitialWindow;  // the largest send window granted
  // The server connection ended after the server's FIN but before ours:
  // the local service's output was cut, so its socket is reset at the end.
  bool cut = false;
  // Closing: both directions ended. Once everything queued is written and
  // the server has had the time to read it, the client ends its side of
  // the connection (shut_sent) and reads on until the server ends too.
  int64_t linger_cap_ms = 0;
  int64_t linger_due_ms = 0;   // our end goes at the latest then
  int64_t delivered_ms = 0;    // since when the server's kernel holds all we sent
  int64_t end_sent_ms = 0;     // when our end went
  bool shut_sent = false;
  // Payload sent towards the server and since when, for the pace at which
  // the server takes it.
  uint64_t sent_bytes = 0;
  int64_t first_send_ms = 0;
  // Pings sent with the last bytes of a burst through an outbound proxy
  // (their values; the answers are not waited for).
  uint32_t pings_sent = 0;
  int64_t last_window_ms = 0;  // the server's last window update

  // The PROXY protocol header for the local service, sent before anything
  // else and with the first bytes at hand.
  uint8_t pp[kProxyHeaderMax];
  uint8_t pp_len = 0;
  uint8_t pp_off = 0;

  // TLS handshake of an own connection: which readiness it waits for.
  short tls_wants = 0;

  // udp proxy: the relay that takes the place of the local connection
  // once StartWorkConn is accepted (udp_work.h); owned, null otherwise.
  UdpRelay *udp = nullptr;
  uint64_t udp_counted[2] = {0, 0};  // its payload bytes counted, to and from the local service

  // MuxHandler: the stream's frames (bridge.cc).
  bool on_header(const yamux_header &h) override;
  bool on_payload(const uint8_t *p, size_t n) override;
  bool on_fin() override;
  bool on_goaway(uint32_t code) override;
  bool on_parsed() override;
  void on_conn_end(bool failed) override;
};

// The PROXY protocol header has not all gone to the local service yet.
inline bool header_waiting(const WorkIo &io) { return io.pp_off < io.pp_len; }

// The connection's stream entry.
inline yamux_stream &work_stream(work_conn &w) { return w.io->stream; }

// Reads the server connection of an own connection and hands the frames
// to the stream; queues answers. false when the slot must be closed (it
// has been, with its log line).
bool bridge_read_server(qv_frp_client *c, int slot, size_t budget);

// Writes queued frames of an own connection to the server (a stream of
// the control connection leaves that to the control loop's flush). false
// when the slot was closed.
bool bridge_flush(qv_frp_client *c, int slot);

// Queues a frame without payload for the server; false when there is no
// room left (the server keeps asking without reading).
bool bridge_queue_frame(WorkIo &io, uint8_t type, uint16_t flags, uint32_t stream, uint32_t len);

// Moves bytes between the local service and the server once bridging:
// delivers what the server sent, reads the local service while the window
// is open, grants window for what was delivered and finishes the halves.
// false when the slot was closed.
bool bridge_pump(qv_frp_client *c, int slot, work_ready local);

// Called by the byte pump once StartWorkConn is complete: checks it and
// starts the local connect. false when the slot was closed.
bool work_conn_started(qv_frp_client *c, int slot);

// The local service's addresses for a connection whose StartWorkConn was
// accepted (work_lookup.cc): Ready in the session's list, Waiting for a
// lookup (the slot is in LocalLookup, with its time limit), or Failed (the
// name did not resolve; the slot has been closed).
enum class LocalAddrs { Ready, Waiting, Failed };
LocalAddrs work_conn_local_addrs(qv_frp_client *c, int slot);

// A turn of a connection in LocalLookup: once its lookup has answered it
// goes on to the local connect, or fails. false when the slot was closed.
bool work_conn_lookup_step(qv_frp_client *c, int slot);

// The lookup did not answer within kLocalLookupLimitMs: the connection
// fails as one whose name did not resolve.
void work_conn_lookup_expired(qv_frp_client *c, int slot);

// Connects the local service (or starts a udp proxy's relay) from the
// session's list of its addresses. false when the slot was closed.
bool work_conn_local_connect(qv_frp_client *c, int slot);

// The server's (or the proxy's) addresses for a new work connection: the
// session's list, else a kept answer of the resolver. 0, or a getaddrinfo
// code when none is at hand (no lookup is waited for here).
int work_conn_dial_addrs(qv_frp_client *c, const char *host, int32_t port, dial_list *list);

// Logs the StartWorkConn failure line and closes the slot.
void work_conn_start_failed(qv_frp_client *c, int slot, uint8_t type, int rc);

// Called once the stream's acknowledgement has arrived. false when the
// slot was closed.
bool work_conn_established(qv_frp_client *c, int slot);

// Closes one slot; with reset_local its local socket is reset (SO_LINGER
// 0) instead of closed with a FIN, so the local service sees an abort.
void release_work_conn(qv_frp_client *c, int slot, bool reset_local);

// Ends a bridging slot for an abort on the server side (stream RST,
// broken or ended server connection): the local socket is reset, never
// closed with a FIN. Always returns false (the slot is closed).
bool work_conn_abort(qv_frp_client *c, int slot, const char *why);

// Both directions have ended. An own connection closes the local socket,
// writes what is queued and then ends its side of the server connection:
// the server, which leaves a session's end to the side that opened it,
// ends its side in turn. The connection is read (and the server's late
// window updates taken) until then, or until the kernel has delivered
// every byte we sent, so that no close turns into a reset of bytes the
// server has not read yet. A stream of the control connection is done.
// false when the slot was closed.
bool work_conn_linger(qv_frp_client *c, int slot);

// A closing connection's next step: its end sent once nothing is queued.
void work_conn_closing_step(qv_frp_client *c, int slot, int64_t now_ms);

// Writes an opening failure's text, logs it with verbose, closes the slot.
void work_conn_fail(qv_frp_client *c, int slot, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
