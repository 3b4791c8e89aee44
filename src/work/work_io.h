// The stream and buffers of one work connection, shared by its opening
// steps (work_open.cc), its byte pump (bridge.cc) and its close
// (work_close.cc). The stream runs on a yamux engine of its own
// connection, or on the control connection's.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "egress/proxy_header.h"
#include "wire/codec.h"
#include "wire/mux.h"
#include "wire/frame.h"
#include "util/monotonic.h"
#include "work/work_conn.h"

// The receive window a stream starts with, and how far it may grow while
// the local service keeps up (doubling at a grant that finds everything
// delivered), within what one client may hold in all its streams together.
constexpr int32_t kWorkMaxWindow = 4 << 20;
constexpr int64_t kClientWindowBudget = 32 << 20;
// Room for StartWorkConn: its header, the largest body and a NUL.
constexpr size_t kWorkMsgCap = kFrpMsgHeaderSize + kFrpMaxBody + 1;

class UdpPump;
class WorkLayers;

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
  UdpPump *udp = nullptr;
  uint64_t udp_counted[2] = {0, 0};  // its payload bytes counted, to and from the local service

  // The proxy's encryption and compression (work_layers.h), made when
  // StartWorkConn is accepted; owned, null for a plain connection.
  WorkLayers *layers = nullptr;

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

// Writes queued frames of an own connection to the server (a stream of
// the control connection leaves that to the control loop's flush). false
// when the slot was closed.
bool bridge_flush(qv_frp_client *c, int slot);

// Queues a frame without payload for the server; false when there is no
// room left (the server keeps asking without reading).
bool bridge_queue_frame(WorkIo &io, uint8_t type, uint16_t flags, uint32_t stream, uint32_t len);

// Queues what the connection's layers hold for the server as data frames,
// up to `frames` of them, within the send window and the queue's room.
// The wire bytes queued.
size_t bridge_queue_wire(WorkIo &io, int frames);

// The layers hold bytes for the server.
bool layers_waiting(const WorkIo &io);
