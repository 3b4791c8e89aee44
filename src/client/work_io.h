// The buffers and half-states of one work connection, shared by its
// opening steps (work_conn.cc) and its byte pump (bridge.cc).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "client/proxy_header.h"
#include "client/work_conn.h"
#include "wire/codec.h"
#include "wire/session.h"
#include "wire/transport.h"

// Bytes read from the server per read, and the room for frames to the
// server: the data frames of one read of the local service (up to four of
// the largest payload, read with one readv straight into their places)
// plus control frames (pongs, window updates, FIN) queued behind them.
constexpr size_t kWorkInCap = 128 * 1024;
constexpr int kWorkUpFrames = 4;
constexpr size_t kWorkControlRoom = 4096;
constexpr size_t kWorkUpCap =
    kWorkUpFrames * (kYamuxHeaderSize + kYamuxMaxFramePayload) + kWorkControlRoom;
// The receive window a stream starts with, and how far it may grow while
// the local service keeps up (doubling at a grant that finds everything
// delivered), within what one client may hold in all its slots together.
constexpr int32_t kWorkMaxWindow = 4 << 20;
constexpr int64_t kClientWindowBudget = 32 << 20;

class UdpRelay;

struct WorkIo {
  // Server bytes read but not parsed yet (at most a partial header stays).
  uint8_t in[kWorkInCap];
  size_t in_len;
  // Remainder of the data frame being parsed.
  uint32_t frame_left;
  uint32_t frame_stream;
  bool frame_fin;

  // StartWorkConn as it arrives: 9 header bytes, then the body.
  uint8_t msg[kFrpMsgHeaderSize + kFrpMaxBody + 1];
  size_t msg_len;
  bool start_done;

  // Payload pieces of one server read, still in `in`, that go to the local
  // service with one sendmsg when nothing older waits in down.
  iovec direct[16];
  int direct_count;

  // Payload for the local service, oldest at down_off; down_cap is the
  // stream's current receive window, which bounds it.
  uint8_t *down;
  size_t down_cap;
  size_t down_off;
  size_t down_len;

  // Whole frames for the server, written from up_off.
  uint8_t up[kWorkUpCap];
  size_t up_off;
  size_t up_len;

  // Half-states: the server's direction (towards the local service) ends
  // with the server's FIN once everything is delivered and the local
  // socket's writing is shut down; the local direction ends with our FIN
  // once everything before it is written.
  bool remote_fin;   // the server sent FIN (or closed its connection)
  bool down_done;    // local socket's writing shut down
  bool local_eof;    // the local service ended its output
  bool fin_queued;   // our FIN is in up
  bool up_done;      // our FIN or RST is written (or nothing more can be sent)
  bool server_gone;  // the server connection is closed or failed

  // Aborts. The local service reset (a read or a send failed): its last
  // bytes still go out, then an RST instead of our FIN, once the server
  // has given back the window for what we sent or rst_due_ms has passed
  // (hashicorp yamux throws away a stream's unread bytes at an RST).
  bool local_reset;
  bool rst_queued;     // our RST is in up
  int64_t rst_due_ms;  // 0 until the local side has ended
  int32_t peak_window;  // the largest send window the server has granted
  // The server connection ended after the server's FIN but before ours:
  // the local service's output was cut, so its socket is reset at the end.
  bool cut;
  // Closing: both directions ended; the server connection stays open,
  // read and answered, until the server ends it or the linger ends.
  int64_t linger_cap_ms;

  // The PROXY protocol header for the local service, sent before anything
  // else and with the first bytes at hand.
  uint8_t pp[kProxyHeaderMax];
  uint8_t pp_len;
  uint8_t pp_off;

  // TLS handshake: which readiness it waits for.
  short tls_wants;
  // A TLS write that would block keeps its record and must be repeated
  // with the same length, even if more frames were queued since.
  size_t tls_retry_len;
  // The TLS connection's socket buffers (untouched on a plain connection).
  qv_tls_bio bio;

  // udp proxy: the relay that takes the place of the local connection
  // once StartWorkConn is accepted (udp_work.h); owned, null otherwise.
  UdpRelay *udp;
};

// The PROXY protocol header has not all gone to the local service yet.
inline bool header_waiting(const WorkIo &io) { return io.pp_off < io.pp_len; }

// Frames for the server not yet on the socket: in up, or as TLS records
// gathered but not yet sent.
inline bool up_waiting(const WorkIo &io) {
  return io.up_off < io.up_len || qv_tls_bio_has_output(io.bio);
}

// The slot's one stream entry (stream id 1 of its own session).
inline yamux_stream &work_stream(work_conn &w) { return w.session.streams[0]; }

// Parses what the server sent; queues answers; hands stream bytes to the
// StartWorkConn reader or towards the local service. false when the slot
// must be closed (it has been, with its log line).
bool bridge_read_server(qv_frp_client *c, int slot, size_t budget);

// Writes queued frames to the server. false when the slot was closed.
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

// Logs the StartWorkConn failure line and closes the slot.
void work_conn_start_failed(qv_frp_client *c, int slot, uint8_t type, int rc);

// Called once the stream's acknowledgement has arrived: sends NewWorkConn.
// false when the slot was closed.
bool work_conn_established(qv_frp_client *c, int slot);

// Closes one slot; with reset_local its local socket is reset (SO_LINGER
// 0) instead of closed with a FIN, so the local service sees an abort.
void release_work_conn(qv_frp_client *c, int slot, bool reset_local);

// Ends a bridging slot for an abort on the server side (stream RST,
// broken or ended server connection): the local socket is reset, never
// closed with a FIN. Always returns false (the slot is closed).
bool work_conn_abort(qv_frp_client *c, int slot, const char *why);

// Both directions have ended: the local socket is closed and the server
// connection is kept until the server ends it (so that its window updates
// never reach a closed socket and reset the bytes it has not read yet) or
// the linger runs out. false when the slot was closed instead.
bool work_conn_linger(qv_frp_client *c, int slot);

// Writes an opening failure's text, logs it with verbose, closes the slot.
void work_conn_fail(qv_frp_client *c, int slot, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
