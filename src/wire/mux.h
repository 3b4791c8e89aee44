// The yamux engine under every server connection once it is running: one
// non-blocking connection record with its frame reader, its write queue
// and its stream table, advanced by readiness. Streams belong to their
// owners (the control stream, work connections), which the reader calls
// through MuxHandler for their frames; nothing here waits on the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "wire/frame.h"
#include "tls/tls.h"
#include "util/monotonic.h"

// Server bytes read per read, and the room of the write queue: the data
// frames of a few reads of local services (each read straight into its
// place behind a header) plus control frames (pongs, window updates, SYN,
// FIN, RST) queued behind them.
constexpr size_t kMuxInCap = 128 * 1024;
constexpr int kMuxUpFrames = 4;
constexpr size_t kMuxFrameRoom = kYamuxHeaderSize + kYamuxMaxFramePayload;
constexpr size_t kMuxControlRoom = 4096;
constexpr size_t kMuxUpCap = kMuxUpFrames * kMuxFrameRoom + kMuxControlRoom;

// What a stream's owner is told by the connection's reader. Every call but
// on_conn_end returns false once the owner has closed its stream (and
// removed it from the table) in that call.
class MuxHandler {
 public:
  virtual ~MuxHandler() = default;
  // A header for the stream: data (its payload follows through
  // on_payload), or a window update; flags as they came.
  virtual bool on_header(const yamux_header &h) = 0;
  // Payload of the stream's current data frame, in order; p points into
  // the connection's input and stays valid until on_parsed. The reader
  // does not look at those bytes again: the owner may change them in
  // place (a work connection decrypts them there).
  virtual bool on_payload(const uint8_t *p, size_t n) = 0;
  // The last payload byte of a data frame that carried FIN has arrived
  // (or the FIN came with no payload).
  virtual bool on_fin() = 0;
  // A GoAway with the peer's code.
  virtual bool on_goaway(uint32_t code) = 0;
  // The end of one parse of the input: bytes handed over may move now.
  virtual bool on_parsed() = 0;
  // The connection ended: failed (a read or write failed) or closed by the
  // peer (EOF, TLS close). The stream's owner closes it.
  virtual void on_conn_end(bool failed) = 0;
};

// One server connection's yamux state once it runs by readiness.
struct MuxConn {
  int fd = -1;
  TlsConn *tls = nullptr;  // null: plain (the connection's owner holds it)
  bool verbose = false;
  uint32_t next_stream_id = 1;

  // Input read but not parsed yet, and the rest of the data frame being
  // parsed. The buffer (kMuxInCap bytes) is taken for a read and given
  // back once its input is parsed: a partial header, all that may stay,
  // waits in head meanwhile. in_len counts the bytes held in either.
  uint8_t *in = nullptr;
  size_t in_len = 0;
  uint8_t head[kYamuxHeaderSize];
  uint32_t frame_left = 0;
  uint32_t frame_stream = 0;
  bool frame_fin = false;

  // Whole frames for the peer, written from up_off. The queue's buffer
  // (kMuxUpCap bytes) is taken when something is queued and given back
  // once everything has been written (null meanwhile).
  uint8_t *up = nullptr;
  size_t up_off = 0;
  size_t up_len = 0;
  // A TLS write that would block keeps its record and must be repeated
  // with the same length, even if more frames were queued since.
  size_t tls_retry_len = 0;
  // Since when queued bytes wait without the socket taking any (0: none).
  int64_t stalled_ms = 0;

  // The connection has ended: nothing more is read or written.
  bool gone = false;
  // It ended on a frame whose version byte was not 0 (a protocol error).
  bool bad_version = false;
  // A peer that does not read what we send: with backpressure, reading
  // stops while a ping's answer finds the queue full (blocked); without,
  // the connection ends then.
  bool backpressure = false;
  bool blocked = false;
  // Streams by id; the handlers belong to the streams' owners.
  std::unordered_map<uint32_t, MuxHandler *> streams;
  // The owner whose stream receives the current parse's on_parsed, in
  // order of first payload (ids, since an owner may close meanwhile).
  uint32_t touched[64];
  int touched_count = 0;
};

// Makes a connection record for fd (and tls when it is a TLS connection,
// whose I/O then goes through it); the socket is switched to non-blocking.
// Null when memory is short.
MuxConn *mux_new(int fd, TlsConn *tls, bool verbose);
void mux_free(MuxConn *m);

// Gives back the write queue's buffer while nothing is queued (taken by
// mux_payload_room for a read that then brought nothing), so that an idle
// connection holds no buffer.
void mux_trim(MuxConn *m);

// Adds or removes a stream's handler.
bool mux_add_stream(MuxConn *m, uint32_t id, MuxHandler *h);
void mux_remove_stream(MuxConn *m, uint32_t id);

// A new stream id of ours (odd, rising by 2).
uint32_t mux_next_id(MuxConn *m);

// Queues a frame without payload (window update, ping answer, FIN, RST);
// false when there is no room left (the peer keeps asking without
// reading).
bool mux_queue_frame(MuxConn *m, uint8_t type, uint16_t flags, uint32_t stream, uint32_t len);

// Queues a data frame with payload; false when there is no room.
bool mux_queue_data(MuxConn *m, uint32_t stream, uint16_t flags, const void *p, size_t n);

// Room at the queue's tail for a data frame's payload (the queue is moved
// to the front first when that makes room, and its buffer taken when it
// has none); the caller writes the payload at mux_payload_at and commits
// it with mux_commit_data.
size_t mux_payload_room(MuxConn *m);
inline uint8_t *mux_payload_at(MuxConn *m, int frame) {
  return m->up + m->up_len + static_cast<size_t>(frame) * kMuxFrameRoom + kYamuxHeaderSize;
}
// Commits n payload bytes read into the frame places after the tail (each
// place holds up to kYamuxMaxFramePayload), writing their headers.
void mux_commit_data(MuxConn *m, uint32_t stream, size_t n);

// The queue can take a data frame's payload now (mux_payload_room > 0).
bool mux_has_room(const MuxConn *m);

// Bytes queued and not yet on the socket (in the queue or as TLS records
// gathered but not sent).
bool mux_up_waiting(const MuxConn *m);

// TLS holds input the reader has not taken yet, so a wait must not block.
bool mux_input_ready(const MuxConn *m);

// The poll events the connection waits for.
short mux_events(const MuxConn *m);

// Writes queued frames as far as the socket takes them. false when the
// connection failed (gone is set, and every stream was told through
// on_conn_end).
bool mux_flush(MuxConn *m, int64_t now_ms);

// Reads what has arrived (up to budget bytes), parses it and hands each
// stream its frames; answers pings. Returns 0 while the connection stands,
// 1 when it ended by the peer, -1 when it failed; on both the streams have
// been told through on_conn_end, except those removed meanwhile.
int mux_read(MuxConn *m, size_t budget);

// Tells every stream still in the table that the connection ended, and
// marks it gone.
void mux_end(MuxConn *m, bool failed);
