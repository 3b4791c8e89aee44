// Yamux session state of one server connection: the decoded frame header,
// the stream table and the frame being read, with the frame, session and
// stream-data operations that work on them (frame.cc, session.cc, stream.cc).
#pragma once

#include <mbedtls/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int kYamuxMaxStreams = 64;

// Wire format of the 12-byte frame header.
constexpr size_t kYamuxHeaderSize = 12;
constexpr uint8_t kYamuxVersion = 0;
constexpr uint8_t kYamuxTypeData = 0;
constexpr uint8_t kYamuxTypeWindowUpdate = 1;
constexpr uint8_t kYamuxTypePing = 2;
constexpr uint8_t kYamuxTypeGoAway = 3;
constexpr uint16_t kYamuxFlagSyn = 0x1;
constexpr uint16_t kYamuxFlagAck = 0x2;
constexpr uint16_t kYamuxFlagFin = 0x4;
constexpr uint16_t kYamuxFlagRst = 0x8;

// Flow control: both windows start here; the client never announces more.
constexpr int32_t kYamuxInitialWindow = 262144;
// A window update is sent once the receive window falls to this or below.
constexpr int32_t kYamuxWindowUpdateThreshold = kYamuxInitialWindow / 2 - 1;
// Largest payload of one data frame sent.
constexpr uint32_t kYamuxMaxFramePayload = 65535;
// Frames read while waiting for a stream's acknowledgement.
constexpr int kYamuxOpenFrameLimit = 100;
// Seconds a send may wait for the peer to open its window.
constexpr int kYamuxWindowWaitSeconds = 9;

// A frame header in host byte order (12 bytes big-endian on the wire).
struct yamux_header {
  uint8_t version;
  uint8_t type;
  uint16_t flags;
  uint32_t stream_id;
  uint32_t length;
};

// One stream of a session, with its windows and the bytes put aside for it.
struct yamux_stream {
  uint32_t id;
  int32_t send_window;
  int32_t recv_window;
  uint8_t established;
  uint8_t remote_fin;
  uint8_t *recv_buf;
  uint32_t recv_cap;
  uint32_t recv_len;
};

// One connection's yamux state; zeroed before use, then sock, tls,
// next_stream_id = 1, verbose and stop are set by the owner
// (yamux_session_init).
//
// Every read of the session waits for input in slices of at most a second
// and ends with -9 once *stop is set (the owner points it at the client's
// stop flag; null: no stop) and with -6 once deadline_ms has passed
// (monotonic milliseconds, 0: none; yamux_set_deadline). After any failed
// read or write the framing of the connection is lost: broken is set and
// every later read and write fails at once with -6, so the owner drops the
// connection.
struct yamux_session {
  int32_t sock;
  uint32_t next_stream_id;
  yamux_stream streams[kYamuxMaxStreams];
  int32_t stream_count;
  uint8_t verbose;
  mbedtls_ssl_context *tls;
  uint32_t pending_len;
  uint32_t pending_stream;
  const std::atomic<uint32_t> *stop;
  int64_t deadline_ms;
  uint8_t broken;
  // A GoAway was read (and the peer's code), so the owner can tell it
  // from other failures.
  uint8_t goaway;
  uint32_t goaway_code;
};

// ---- Frames (frame.cc) ----

// Converts between a header and its 12 wire bytes.
void yamux_encode_header(const yamux_header &h, uint8_t out[kYamuxHeaderSize]);
yamux_header yamux_decode_header(const uint8_t in[kYamuxHeaderSize]);

// Exact-length read and write on the session's connection, through its TLS
// context when it has one. The read is bounded by the stop flag and the
// deadline; both fail at once on a broken session and mark it broken when
// they fail. 0; -9 stop seen; -6 otherwise.
int yamux_io_recv(yamux_session *s, void *buf, size_t n);
int yamux_io_send(yamux_session *s, const void *buf, size_t n);

// Arms the session's read deadline ms milliseconds from now (0 or less:
// already passed), or disarms it.
void yamux_set_deadline(yamux_session *s, int64_t ms_from_now);
void yamux_clear_deadline(yamux_session *s);

// Reads and decodes the next 12-byte header. 0, -9, -6, or -4 for a
// version byte other than 0 (the session is then broken).
int yamux_read_header(yamux_session *s, yamux_header *h);

// Writes one frame: the header, then payload_len bytes of payload when
// payload is given and payload_len is not 0. 0, or -6 (the session is then
// broken).
int yamux_send_frame(yamux_session *s, const yamux_header *h, const void *payload,
                     size_t payload_len);

// Sends a data frame with FIN and no payload on the stream. 0, or -6.
int yamux_send_fin(yamux_session *s, uint32_t stream_id);

// Adds a window update's increase to the stream's send window.
void yamux_grow_send_window(yamux_stream *st, uint32_t by);

// Acts on a just-read header if it is a control frame: answers a ping with
// SYN, applies a window update and the FIN it may carry. 1 handled, 0 not a
// frame handled here (data, ping without SYN, unknown type), -4 GoAway, -6
// the answer could not be written. Reads nothing.
int yamux_handle_control_frame(yamux_session *s, const yamux_header *h);

// Reads n payload bytes of the current frame and throws them away. 0, -9 or -6.
int yamux_discard_payload(yamux_session *s, size_t n);

// ---- Session (session.cc) ----

// Frees every stream's receive buffer and zeroes the record. Call before a
// session record is reused and when its connection is dropped.
void yamux_session_reset(yamux_session *s);

// Resets the record, then sets it up for a new connection: sock, tls (null
// for a plain connection), next_stream_id 1, verbose and the stop flag that
// ends its reads (null: none).
void yamux_session_init(yamux_session *s, int sock, mbedtls_ssl_context *tls, bool verbose,
                        const std::atomic<uint32_t> *stop = nullptr);

// The stream with that id, or null.
yamux_stream *yamux_find_stream(yamux_session *s, uint32_t id);

// Opens a stream and waits (at most 100 frames) for its acknowledgement.
// 0 with *stream_id set; -1 table full; -4 GoAway or a data frame beyond
// its stream's receive window; -7 no acknowledgement; -6 I/O failure, or
// an RST or FIN for the stream instead of the acknowledgement;
// -1 when put-aside data cannot be stored.
int yamux_open_stream(yamux_session *s, uint32_t *stream_id);

// Data-frame intake for a frame whose payload the caller reads itself:
// lowers the stream's receive window by the frame's length and sends a
// window update when due (not for a frame carrying FIN). Bytes not consumed
// yet (the stream's receive buffer, and the pending remainder when it is
// the stream's) hold window until they are taken: a caller that leaves part
// of the payload unread sets pending_len and pending_stream before the
// intake, so that a stream never holds more than one window. -4 when the
// frame is larger than the stream's remaining receive window (the peer
// broke flow control), -6 the window update could not be written, else 0.
int yamux_data_intake(yamux_session *s, const yamux_header *h);

// Grants the peer window on the stream for bytes consumed since the last
// update, once less than half of the window is left. 0, or -6.
int yamux_grant_window(yamux_session *s, yamux_stream *st);

// Reads the next n payload bytes of the current data frame and appends
// them to the stream's receive buffer. 0; -1 out of memory; -9 or -6 read
// failed.
int yamux_buffer_stream_data(yamux_session *s, yamux_stream *st, uint32_t n);

// Takes a data frame whose payload nobody is waiting for: accounts it,
// keeps its payload in its stream's receive buffer (or throws it away for a
// stream not in the table), and notes a FIN. 0, -4, -1 or -6 as above.
int yamux_put_aside(yamux_session *s, const yamux_header *h);

// Moves the pending remainder of a partly read data frame, if any, into its
// stream's receive buffer, so that the next read starts at a header.
// 0; -1 out of memory; -6 read failed.
int yamux_put_pending_aside(yamux_session *s);

// Bytes held in the stream's receive buffer (0 for an unknown stream).
uint32_t yamux_buffered(const yamux_session *s, uint32_t stream_id);

// Moves up to cap bytes out of the stream's receive buffer into buf, oldest
// first, granting the peer window for them. Returns the count moved.
size_t yamux_take_buffered(yamux_session *s, uint32_t stream_id, void *buf, size_t cap);

// ---- Stream data (stream.cc) ----

// Reads exactly len bytes of the stream: first what was put aside for it,
// then the pending frame, then new frames. 0; -4 GoAway or window breach;
// -6 FIN before len bytes, a read failure or the deadline passed; -9 stop
// requested; -1 out of memory.
int yamux_recv_data(yamux_session *s, uint32_t stream_id, void *buf, size_t len);

// Sends len bytes in data frames within the peer's window, waiting up to
// about 10 s for window when it is closed. 0; -6 unknown stream, peer FIN,
// write or wait failure, the deadline passed; -9 stop requested during the
// wait; -4 GoAway or window breach; -10 window stayed closed.
int yamux_send_data(yamux_session *s, uint32_t stream_id, const void *data, size_t len);
