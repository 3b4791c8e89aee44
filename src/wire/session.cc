// Yamux session: resetting a session record, opening a stream, and the
// intake of received data frames with receive-window accounting and the
// receive buffers that keep data until its stream's reader takes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv_frp.h"
#include "wire/session.h"
#include "wire/transport.h"

namespace {

// First capacity of a stream's receive buffer, and the size of one read
// while filling it.
constexpr uint32_t kRecvBufInitial = 65536;
constexpr uint32_t kRecvBufReadChunk = 8192;

// Lowers the receive window of the frame's stream by its length; *out is
// the stream, or null when it is not in the table. -4 when the frame is
// larger than what the peer may still send.
int account_data(yamux_session *s, const yamux_header *h, yamux_stream **out) {
  yamux_stream *st = yamux_find_stream(s, h->stream_id);
  *out = st;
  if (!st || h->length == 0) return QV_FRP_OK;
  if (static_cast<int64_t>(h->length) > st->recv_window) return QV_FRP_EPROTO;
  st->recv_window -= static_cast<int32_t>(h->length);
  return QV_FRP_OK;
}

// Bytes of the stream that have arrived (or been announced) but that its
// reader has not taken yet: the receive buffer, and the rest of the frame
// being read when it is the stream's.
int64_t unconsumed(const yamux_session *s, const yamux_stream *st) {
  int64_t held = st->recv_len;
  if (s->pending_len > 0 && s->pending_stream == st->id) held += s->pending_len;
  return held;
}

}  // namespace

void yamux_session_reset(yamux_session *s) {
  for (yamux_stream &st : s->streams) free(st.recv_buf);
  memset(s, 0, sizeof *s);
}

void yamux_session_init(yamux_session *s, int sock, mbedtls_ssl_context *tls, bool verbose,
                        const std::atomic<uint32_t> *stop) {
  yamux_session_reset(s);
  s->sock = sock;
  s->tls = tls;
  s->next_stream_id = 1;
  s->verbose = verbose ? 1 : 0;
  s->stop = stop;
}

yamux_stream *yamux_find_stream(yamux_session *s, uint32_t id) {
  for (int i = 0; i < s->stream_count; ++i)
    if (s->streams[i].id == id) return &s->streams[i];
  return nullptr;
}

// Grants the peer window once less than half of it is left. Bytes not yet
// consumed stay counted against the window until they are taken, so a peer
// can never make the client hold more than one window of data.
int yamux_grant_window(yamux_session *s, yamux_stream *st) {
  // Nothing arrives after the peer's FIN; an update then only reaches a
  // stream the peer has already forgotten.
  if (st->remote_fin) return QV_FRP_OK;
  const int64_t held = unconsumed(s, st);
  if (st->recv_window + held > kYamuxWindowUpdateThreshold) return QV_FRP_OK;
  const int64_t grant = kYamuxInitialWindow - st->recv_window - held;
  if (grant <= 0) return QV_FRP_OK;
  yamux_header wu{kYamuxVersion, kYamuxTypeWindowUpdate, 0, st->id, static_cast<uint32_t>(grant)};
  int rc = yamux_send_frame(s, &wu, nullptr, 0);
  if (rc != 0) return rc;
  st->recv_window += static_cast<int32_t>(grant);
  return QV_FRP_OK;
}

int yamux_data_intake(yamux_session *s, const yamux_header *h) {
  yamux_stream *st = nullptr;
  int rc = account_data(s, h, &st);
  if (rc != 0) return rc;
  // The frame that carries the peer's FIN is its last: no window for it.
  if (st && h->length > 0 && !(h->flags & kYamuxFlagFin)) return yamux_grant_window(s, st);
  return QV_FRP_OK;
}

int yamux_buffer_stream_data(yamux_session *s, yamux_stream *st, uint32_t n) {
  uint64_t need = static_cast<uint64_t>(st->recv_len) + n;
  if (need > UINT32_MAX) return QV_FRP_ENOMEM;
  if (!st->recv_buf) {
    uint32_t cap = n > kRecvBufInitial ? n : kRecvBufInitial;
    st->recv_buf = static_cast<uint8_t *>(malloc(cap));
    if (!st->recv_buf) return QV_FRP_ENOMEM;
    st->recv_cap = cap;
    st->recv_len = 0;
  }
  if (st->recv_cap < need) {
    uint64_t cap = st->recv_cap;
    while (cap < need) cap *= 2;
    if (cap > UINT32_MAX) cap = UINT32_MAX;
    auto *grown = static_cast<uint8_t *>(realloc(st->recv_buf, cap));
    if (!grown) return QV_FRP_ENOMEM;
    st->recv_buf = grown;
    st->recv_cap = static_cast<uint32_t>(cap);
  }
  while (n > 0) {
    uint32_t piece = n < kRecvBufReadChunk ? n : kRecvBufReadChunk;
    int rc = yamux_io_recv(s, st->recv_buf + st->recv_len, piece);
    if (rc != 0) return rc;
    st->recv_len += piece;
    n -= piece;
  }
  return QV_FRP_OK;
}

int yamux_put_aside(yamux_session *s, const yamux_header *h) {
  yamux_stream *st = nullptr;
  int rc = account_data(s, h, &st);
  if (rc != 0) return rc;
  if (h->length > 0) {
    rc = st ? yamux_buffer_stream_data(s, st, h->length) : yamux_discard_payload(s, h->length);
    if (rc != 0) return rc;
  }
  if (st && (h->flags & kYamuxFlagFin)) st->remote_fin = 1;
  if (st && h->length > 0) return yamux_grant_window(s, st);
  return QV_FRP_OK;
}

int yamux_put_pending_aside(yamux_session *s) {
  if (s->pending_len == 0) return QV_FRP_OK;
  uint32_t n = s->pending_len;
  s->pending_len = 0;
  yamux_stream *st = yamux_find_stream(s, s->pending_stream);
  return st ? yamux_buffer_stream_data(s, st, n) : yamux_discard_payload(s, n);
}

uint32_t yamux_buffered(const yamux_session *s, uint32_t stream_id) {
  for (int i = 0; i < s->stream_count; ++i)
    if (s->streams[i].id == stream_id) return s->streams[i].recv_len;
  return 0;
}

size_t yamux_take_buffered(yamux_session *s, uint32_t stream_id, void *buf, size_t cap) {
  yamux_stream *st = yamux_find_stream(s, stream_id);
  if (!st || st->recv_len == 0 || cap == 0) return 0;
  uint32_t n = cap < st->recv_len ? static_cast<uint32_t>(cap) : st->recv_len;
  memcpy(buf, st->recv_buf, n);
  memmove(st->recv_buf, st->recv_buf + n, st->recv_len - n);
  st->recv_len -= n;
  // A failed update breaks the session; its next read or write says so.
  (void)yamux_grant_window(s, st);
  return n;
}

int yamux_open_stream(yamux_session *s, uint32_t *stream_id) {
  if (s->stream_count >= kYamuxMaxStreams) return QV_FRP_ENOMEM;
  uint32_t id = s->next_stream_id;
  s->next_stream_id += 2;
  yamux_stream *st = &s->streams[s->stream_count++];
  *st = yamux_stream{};
  st->id = id;
  st->send_window = kYamuxInitialWindow;
  st->recv_window = kYamuxInitialWindow;

  yamux_header syn{kYamuxVersion, kYamuxTypeWindowUpdate, kYamuxFlagSyn, id, 0};
  int rc = yamux_send_frame(s, &syn, nullptr, 0);
  if (rc != 0) return rc;
  if (s->verbose) fprintf(stderr, "[yamux] → SYN stream=%u\n", id);

  rc = yamux_put_pending_aside(s);
  if (rc != 0) return rc;
  bool acked = false;
  yamux_header h{};
  for (int frames = 0; frames < kYamuxOpenFrameLimit; ++frames) {
    rc = yamux_read_header(s, &h);
    if (rc != 0) return rc;
    if (s->verbose)
      fprintf(stderr, "[yamux] ← type=%u flags=0x%04x stream=%u len=%u\n", h.type, h.flags,
              h.stream_id, h.length);
    // The peer refuses the stream (an RST, as when its accept backlog is
    // full) or closes it at once: no acknowledgement will follow.
    if (h.stream_id == id && (h.flags & kYamuxFlagRst)) return QV_FRP_EIO;
    if (h.stream_id == id && (h.flags & kYamuxFlagAck)) {
      acked = true;
      break;
    }
    if (h.stream_id == id && (h.flags & kYamuxFlagFin)) return QV_FRP_EIO;
    rc = yamux_handle_control_frame(s, &h);
    if (rc < 0) return rc;
    if (rc == 0 && h.type == kYamuxTypeData) {
      rc = yamux_put_aside(s, &h);
      if (rc != 0) return rc;
    }
  }
  if (!acked) return QV_FRP_ETIMEOUT;

  st->established = 1;
  // A window update that acknowledges raises the window and may carry the
  // peer's FIN as well.
  if (h.type == kYamuxTypeWindowUpdate) (void)yamux_handle_control_frame(s, &h);
  // A data frame that carries the acknowledgement keeps its payload for the
  // stream's reader.
  if (h.type == kYamuxTypeData) {
    rc = yamux_put_aside(s, &h);
    if (rc != 0) return rc;
  }
  if (s->verbose) fprintf(stderr, "[yamux] stream %u established (window=%d)\n", id, st->send_window);
  *stream_id = id;
  return QV_FRP_OK;
}
