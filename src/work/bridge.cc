// The byte pump of a work connection: the stream's frames from the engine
// (StartWorkConn, payload for the local service, window, FIN, RST), and
// the local service's bytes read straight into data frames of the
// engine's write queue, within the windows, each direction ending on its
// own. A proxy with encryption or compression passes both directions
// through its layers (work_layers.h) on the way.
#include "work/bridge.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/stats.h"
#include "util/io_result.h"
#include "util/monotonic.h"
#include "work/udp_work.h"
#include "work/visitor.h"
#include "work/work_close.h"
#include "work/work_io.h"
#include "work/work_layers.h"
#include "work/work_open.h"
#include "work/work_touch.h"

namespace {

ssize_t local_send(int fd, const uint8_t *buf, size_t n) {
  for (;;) {
    ssize_t r = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    return sock_result(r);
  }
}

ssize_t local_readv(int fd, iovec *iov, int count) {
  for (;;) {
    ssize_t r = readv(fd, iov, count);
    if (r < 0 && errno == EINTR) continue;
    return sock_result(r);
  }
}

ssize_t local_readv_one(int fd, uint8_t *buf, size_t n) {
  iovec v{buf, n};
  return local_readv(fd, &v, 1);
}

// Whether the local service has ended its output with nothing of it left
// to read: 1 while it is open (or has more), kEnded after its FIN, kFailed
// after its reset. A peek takes the socket's pending error as a read
// would, so a reset seen here must be acted on here.
constexpr ssize_t kEnded = 0;
ssize_t local_ended(int fd) {
  char b;
  ssize_t r;
  while ((r = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (r == 0) return kEnded;
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return kFailed;
  return 1;
}

// Reads the local service into the engine's write queue as whole data
// frames: the payload places of up to `frames` frames are filled by one
// readv, then their headers are written in front of them. Returns the
// payload bytes read, 0 at the local service's end of output, kWouldBlock
// or kFailed (also kWouldBlock when the queue has no room now).
ssize_t read_local_frames(work_conn &w, size_t window, int frames) {
  MuxConn *m = w.io->mux;
  size_t room = std::min(mux_payload_room(m), static_cast<size_t>(frames) * kYamuxMaxFramePayload);
  room = std::min(room, window);
  if (room == 0) return kWouldBlock;
  iovec iov[kMuxUpFrames];
  int count = 0;
  for (size_t left = room; left > 0 && count < kMuxUpFrames; ++count) {
    const size_t n = std::min<size_t>(left, kYamuxMaxFramePayload);
    iov[count] = {mux_payload_at(m, count), n};
    left -= n;
  }
  const ssize_t r = local_readv(w.local_fd, iov, count);
  if (r <= 0) return r;
  mux_commit_data(m, w.stream_id, static_cast<size_t>(r));
  return r;
}

// Plain bytes inflated from the server's compressed stream wait for the
// local service.
bool inflated_waiting(const WorkIo &io) { return io.layers && io.layers->plain_len() > 0; }

// Grants the server window for what the local service has taken, once
// less than half of the window is left, as one update back to the whole:
// what the server may still send plus what is held never exceeds it. A
// grant that finds everything delivered means the window, not the local
// service, set the pace: the window doubles then, within the limits.
void grant_window(qv_frp_client *c, work_conn &w) {
  WorkIo &io = *w.io;
  yamux_stream &st = work_stream(w);
  if (io.remote_fin || io.down_done) return;
  // Announced bytes still on their way count as held: they land in down.
  const MuxConn *m = io.mux;
  int64_t arriving = m->frame_stream == st.id ? m->frame_left : 0;
  int64_t outstanding =
      static_cast<int64_t>(st.recv_window) + static_cast<int64_t>(io.down_len) + arriving;
  int64_t window = static_cast<int64_t>(io.down_cap);
  if (outstanding > window / 2) return;
  // A udp relay takes every message as it arrives: its window
  // never needs to grow.
  if (io.down_len == 0 && window < kWorkMaxWindow && !io.udp && !inflated_waiting(io) &&
      c->window_grown + window <= kClientWindowBudget) {
    // Nothing is held: a fresh buffer of twice the size replaces it.
    free(io.down);
    io.down = nullptr;
    if (auto *grown = static_cast<uint8_t *>(malloc(static_cast<size_t>(window) * 2))) {
      io.down = grown;
      io.down_cap = static_cast<size_t>(window) * 2;
      c->window_grown += window;
      window *= 2;
    }
  }
  int64_t grant = window - outstanding;
  if (grant <= 0) return;
  if (!bridge_queue_frame(io, kYamuxTypeWindowUpdate, 0, st.id, static_cast<uint32_t>(grant))) return;
  st.recv_window += static_cast<int32_t>(grant);
}

// The local service can take nothing more (a send failed: it reset or
// closed its socket): what the server sends from now on is dropped, and
// the local side is read on to its end so that an answer it sent before
// (an error page, say) still reaches the user, followed by our RST.
void local_send_failed(qv_frp_client *c, int slot) {
  WorkIo &io = *c->work_conns[slot].io;
  frp_debug(c, "[frp] local closed (slot %d)\n", slot);
  io.local_reset = true;
  io.down_done = true;
  io.down_off = io.down_len = 0;
  io.direct_count = 0;
  if (io.layers) io.layers->plain_drop();
}

// Payload for the local service: straight to it when nothing older waits
// and it takes it, the rest kept in order.
// Appends to down, in order after what it holds; false (the slot closed)
// when that would exceed the window.
bool keep_for_local(qv_frp_client *c, int slot, const uint8_t *p, size_t n) {
  WorkIo &io = *c->work_conns[slot].io;
  if (!io.down && !(io.down = static_cast<uint8_t *>(malloc(io.down_cap))))
    return work_conn_abort(c, slot, "out of memory");
  if (io.down_off + io.down_len + n > io.down_cap) {
    memmove(io.down, io.down + io.down_off, io.down_len);
    io.down_off = 0;
  }
  if (io.down_len + n > io.down_cap)  // more than the window allows
    return work_conn_abort(c, slot, "data beyond the window");
  memcpy(io.down + io.down_off + io.down_len, p, n);
  io.down_len += n;
  return true;
}

// Sends the payload pieces gathered from this read to the local service
// with one sendmsg; what it does not take is kept in down. false when the
// slot was closed.
bool flush_direct(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  if (io.direct_count == 0) return true;
  msghdr m{};
  m.msg_iov = io.direct;
  m.msg_iovlen = static_cast<size_t>(io.direct_count);
  ssize_t r;
  do {
    r = sendmsg(w.local_fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  const int count = io.direct_count;
  io.direct_count = 0;
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    local_send_failed(c, slot);
    return true;
  }
  size_t sent = r > 0 ? static_cast<size_t>(r) : 0;
  stats_bytes_to_local(c, sent);
  for (int i = 0; i < count; ++i) {
    const auto *p = static_cast<const uint8_t *>(io.direct[i].iov_base);
    size_t n = io.direct[i].iov_len;
    size_t skip = std::min(sent, n);
    sent -= skip;
    if (skip < n && !keep_for_local(c, slot, p + skip, n - skip)) return false;
  }
  return true;
}

// Payload for the local service: gathered for one send straight to it when
// nothing older waits, else kept in order behind what waits.
bool to_local(qv_frp_client *c, int slot, const uint8_t *p, size_t n) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  if (io.down_done) return true;  // the local side can take nothing more
  constexpr int kDirectMax = static_cast<int>(sizeof io.direct / sizeof io.direct[0]);
  if (state_of(w) == WorkState::Bridging && io.down_len == 0 && !header_waiting(io)) {
    if (io.direct_count == kDirectMax && !flush_direct(c, slot)) return false;
    if (io.down_len == 0) {
      io.direct[io.direct_count++] = {const_cast<uint8_t *>(p), n};
      return true;
    }
  }
  if (!flush_direct(c, slot)) return false;
  return keep_for_local(c, slot, p, n);
}

// Payload through the proxy's layers: decrypted where it lies in the
// engine's input (which reads those bytes no more), after the server's IV.
// Compressed payload waits in down as it came, inflated as the local
// service takes it; a udp relay takes its messages at once.
bool layered_bytes(qv_frp_client *c, int slot, const uint8_t *p, size_t n) {
  WorkIo &io = *c->work_conns[slot].io;
  WorkLayers &l = *io.layers;
  auto *q = const_cast<uint8_t *>(p);
  size_t iv = 0;
  if (!l.open(q, n, &iv)) return work_conn_abort(c, slot, l.error());
  q += iv;
  n -= iv;
  if (n == 0) return true;
  if (!l.compresses()) return io.udp ? udp_work_feed(c, slot, q, n) : to_local(c, slot, q, n);
  if (io.udp) {
    if (!l.inflate(q, n)) return work_conn_abort(c, slot, l.error());
    const size_t k = l.plain_len();
    if (k == 0) return true;
    const bool ok = udp_work_feed(c, slot, l.plain(), k);
    if (ok) l.plain_taken(k);
    return ok;
  }
  if (io.down_done) return true;  // the local side can take nothing more
  return keep_for_local(c, slot, q, n);
}

// The layers of the proxy, made once its StartWorkConn is accepted. false
// when the slot was closed.
bool open_layers(qv_frp_client *c, int slot) {
  const ProxyOptions &o = c->options;
  if (!o.use_encryption && !o.use_compression) return true;
  WorkIo &io = *c->work_conns[slot].io;
  // A secret proxy's bytes, and a visitor's, are keyed with the secret:
  // the layer runs end to end between the two clients.
  const char *key = c->visitor.on                     ? c->visitor.secret_key.c_str()
                    : is_secret_proxy(c->proxy_type) ? o.secret_key.c_str()
                                                     : c->token;
  io.layers = WorkLayers::make(key, o.use_encryption, o.use_compression).release();
  if (!io.layers) return work_conn_abort(c, slot, "work conn layers: cipher set-up failed or out of memory");
  frp_debug(c, "[frp] work conn layers:%s%s (slot %d)\n", o.use_compression ? " compression" : "",
            o.use_encryption ? " encryption" : "", slot);
  return true;
}

// Stream bytes: StartWorkConn first, then payload for the local service.
bool stream_bytes(qv_frp_client *c, int slot, const uint8_t *p, size_t n) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  while (!io.start_done && n > 0) {
    if (io.msg_len == 0) {
      w.deadline_ms = qv_monotonic_ms() + kWorkStartLimitMs;
      if (!io.msg && !(io.msg = static_cast<uint8_t *>(malloc(kWorkMsgCap))))
        return work_conn_abort(c, slot, "out of memory");
    }
    // The header first; once it is in, its type and length are checked and
    // the body follows.
    const bool header_in = io.msg_len >= kFrpMsgHeaderSize;
    const size_t whole =
        kFrpMsgHeaderSize + (header_in ? static_cast<size_t>(frp_decode_msg_len(io.msg)) : 0);
    size_t take = std::min(whole - io.msg_len, n);
    memcpy(io.msg + io.msg_len, p, take);
    io.msg_len += take;
    p += take;
    n -= take;
    if (io.msg_len < kFrpMsgHeaderSize) continue;
    if (!header_in) {
      if (io.msg[0] != (c->visitor.on ? kFrpMsgNewVisitorConnResp : kFrpMsgStartWorkConn)) {
        work_conn_start_failed(c, slot, io.msg[0], 0);
        return false;
      }
      if (frp_decode_msg_len(io.msg) > kFrpMaxBody) {
        work_conn_start_failed(c, slot, io.msg[0], QV_FRP_EPROTO);
        return false;
      }
    }
    if (io.msg_len == kFrpMsgHeaderSize + frp_decode_msg_len(io.msg)) {
      io.start_done = true;
      w.deadline_ms = 0;
      if (!(c->visitor.on ? visitor_answered(c, slot) : work_conn_started(c, slot)) || !open_layers(c, slot))
        return false;
      free(io.msg);
      io.msg = nullptr;
    }
  }
  if (n == 0) return true;
  if (io.layers) return layered_bytes(c, slot, p, n);
  if (io.udp) return udp_work_feed(c, slot, p, n);  // frp messages, not bytes
  return to_local(c, slot, p, n);
}

// The server ended its direction: FIN on the stream, or its connection
// closed. Before StartWorkConn was complete, that ends the slot.
bool remote_fin(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  if (io.remote_fin) return true;
  io.remote_fin = true;
  work_stream(w).remote_fin = 1;
  frp_debug(c, "[frp] remote FIN (slot %d)\n", slot);
  if (!work_stream(w).established) {
    work_conn_fail(c, slot, "work conn: yamux stream open failed");
    return false;
  }
  if (!io.start_done) {
    work_conn_start_failed(c, slot, io.msg_len > 0 ? io.msg[0] : 0, QV_FRP_EIO);
    return false;
  }
  return true;
}

// The server gave window back: it is still taking our bytes, so a pending
// RST and a closing connection wait on (within their caps).
void window_returned(work_conn &w) {
  WorkIo &io = *w.io;
  yamux_stream &st = work_stream(w);
  if (st.send_window > io.peak_window) io.peak_window = st.send_window;
  const int64_t now = qv_monotonic_ms();
  io.last_window_ms = now;
  if (io.rst_due_ms != 0 && !io.rst_queued)
    io.rst_due_ms = std::max(io.rst_due_ms, std::min(now + kWorkRstDelayMs, io.linger_cap_ms));
  if (state_of(w) == WorkState::Closing)
    io.linger_due_ms = std::max(io.linger_due_ms, std::min(now + kWorkLingerMs, io.linger_cap_ms));
}

bool on_header(qv_frp_client *c, int slot, const yamux_header &h) {
  work_conn &w = c->work_conns[slot];
  yamux_stream &st = work_stream(w);
  bool acks = false;
  const bool opening = !st.established;
  if (opening) {
    if (c->verbose)
      fprintf(stderr, "[yamux] ← type=%u flags=0x%04x stream=%u len=%u\n", h.type, h.flags,
              h.stream_id, h.length);
    ++w.open_frames;
    acks = (h.flags & kYamuxFlagAck) != 0;
    if (!acks && w.open_frames >= kYamuxOpenFrameLimit) {
      work_conn_fail(c, slot, "work conn: yamux stream open failed");
      return false;
    }
  }
  if (h.flags & kYamuxFlagRst) {
    if (opening) {
      work_conn_fail(c, slot, "work conn: yamux stream open failed");
      return false;
    }
    return work_conn_abort(c, slot, "stream reset by the server");
  }
  if (h.type == kYamuxTypeData) {
    if (h.length > 0) {
      if (static_cast<int64_t>(h.length) > st.recv_window)  // beyond the window granted
        return work_conn_abort(c, slot, "data beyond the window");
      st.recv_window -= static_cast<int32_t>(h.length);
    }
    return !acks || work_conn_established(c, slot);
  }
  // A window update.
  yamux_grow_send_window(&st, h.length);
  if (h.length > 0) window_returned(w);
  if (acks && !work_conn_established(c, slot)) return false;
  if (h.flags & kYamuxFlagFin) return remote_fin(c, slot);
  return true;
}

bool on_goaway(qv_frp_client *c, int slot, uint32_t code) {
  if (!work_stream(c->work_conns[slot]).established) {
    work_conn_fail(c, slot, "work conn: yamux stream open failed");
    return false;
  }
  // Code 0 only forbids new streams: the open one carries on. Any other
  // code announces that the server is dropping the connection.
  if (code == 0) {
    frp_debug(c, "[frp] GoAway on work conn (slot %d): the stream goes on\n", slot);
    return true;
  }
  return work_conn_abort(c, slot, "GoAway");
}

// Sends the rest of the PROXY protocol header and what waits in down with
// one sendmsg, as far as the local socket takes them.
void send_header(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  // Behind a compressed stream what waits is what was inflated.
  const bool inflating = io.layers && io.layers->compresses();
  iovec v[2] = {{io.pp + io.pp_off, static_cast<size_t>(io.pp_len - io.pp_off)},
                {io.down + io.down_off, io.down_len}};
  if (inflating) v[1] = {const_cast<uint8_t *>(io.layers->plain()), io.layers->plain_len()};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = v[1].iov_len > 0 ? 2 : 1;
  ssize_t r;
  do {
    r = sendmsg(w.local_fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) local_send_failed(c, slot);
    return;
  }
  size_t sent = static_cast<size_t>(r);
  const size_t head = std::min<size_t>(sent, io.pp_len - io.pp_off);
  io.pp_off = static_cast<uint8_t>(io.pp_off + head);
  sent -= head;
  stats_bytes_to_local(c, sent);
  if (inflating) {
    io.layers->plain_taken(sent);
    return;
  }
  io.down_off += sent;
  io.down_len -= sent;
}

// Inflates the compressed payload in down while little waits for the
// local service. false when the stream was corrupt (the slot is closed).
bool inflate_down(qv_frp_client *c, int slot) {
  WorkIo &io = *c->work_conns[slot].io;
  WorkLayers &l = *io.layers;
  while (io.down_len > 0 && l.plain_len() < kLayerPlainHigh && !io.down_done) {
    const size_t k = std::min(io.down_len, kLayerInflateSlice);
    if (!l.inflate(io.down + io.down_off, k)) return work_conn_abort(c, slot, l.error());
    io.down_off += k;
    io.down_len -= k;
  }
  if (io.down_len == 0) io.down_off = 0;
  return true;
}

// Towards the local service behind a compressed stream: what was inflated,
// then more of down, as far as the local socket takes it. false when the
// slot was closed.
bool deliver_inflated(qv_frp_client *c, int slot, bool may_write) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  WorkLayers &l = *io.layers;
  size_t moved = 0;
  for (;;) {
    if (!inflate_down(c, slot)) return false;
    if (!may_write || header_waiting(io) || io.down_done || l.plain_len() == 0 || moved >= kWorkFairShare)
      return true;
    ssize_t r = local_send(w.local_fd, l.plain(), l.plain_len());
    if (r == kWouldBlock) return true;
    if (r <= 0) {
      local_send_failed(c, slot);
      return true;
    }
    l.plain_taken(static_cast<size_t>(r));
    moved += static_cast<size_t>(r);
    stats_bytes_to_local(c, static_cast<size_t>(r));
  }
}

// Encryption alone: the local service is read straight into frame places
// as on the plain path (our IV in front of the first bytes) and encrypted
// where it lies. The plain bytes read, 0 at the local service's end,
// kWouldBlock or kFailed; *wire is what was queued, *all_read whether the
// read took less than it had room for, *broken a cipher failure.
ssize_t read_local_sealed(work_conn &w, size_t window, int frames, size_t *wire, bool *all_read,
                          bool *broken) {
  MuxConn *m = w.io->mux;
  WorkLayers &l = *w.io->layers;
  size_t room = std::min(mux_payload_room(m), static_cast<size_t>(frames) * kYamuxMaxFramePayload);
  room = std::min(room, window);
  const size_t lead = l.lead(mux_payload_at(m, 0), room);
  if (room <= lead) return kWouldBlock;
  iovec iov[kMuxUpFrames];
  int count = 0;
  for (size_t at = lead; at < room && count < kMuxUpFrames; ++count) {
    const size_t place = at / kYamuxMaxFramePayload, off = at % kYamuxMaxFramePayload;
    const size_t n = std::min<size_t>(room - at, kYamuxMaxFramePayload - off);
    iov[count] = {mux_payload_at(m, static_cast<int>(place)) + off, n};
    at += n;
  }
  const ssize_t r = local_readv(w.local_fd, iov, count);
  if (r <= 0) return r;
  if (!l.seal(iov, count, static_cast<size_t>(r), lead > 0)) {
    *broken = true;
    return kFailed;
  }
  mux_commit_data(m, w.stream_id, lead + static_cast<size_t>(r));
  *wire = lead + static_cast<size_t>(r);
  *all_read = static_cast<size_t>(r) < room - lead;
  return r;
}

// Towards the server through the layers: what they hold goes first, within
// the window and the queue's room; then the local service is read (into a
// compressing layer's piece, or straight into frame places with
// encryption alone), sealed and queued, the compressor flushed at the end
// of each burst, so nothing interactive is held. Reading waits while the
// layers still hold bytes. On the control connection a stream queues one
// frame per turn. false when the slot was closed.
bool layered_up(qv_frp_client *c, int slot, bool may_read) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  WorkLayers &l = *io.layers;
  yamux_stream &st = work_stream(w);
  const int frames = io.own ? kMuxUpFrames : 1;
  int turn_frames = io.own ? INT32_MAX : 1;  // what this turn may still queue
  size_t moved = 0;
  for (;;) {
    if (l.wire_len() > 0 && turn_frames > 0) {
      const size_t n = bridge_queue_wire(io, frames);
      if (n > 0) {
        turn_frames -= static_cast<int>((n + kYamuxMaxFramePayload - 1) / kYamuxMaxFramePayload);
        if (!bridge_flush(c, slot)) return false;
      }
    }
    if (l.wire_len() > 0 || turn_frames <= 0) return true;  // window, room or the next turn
    if (!may_read || io.local_eof || io.server_gone || st.send_window <= 0 || moved >= kWorkFairShare ||
        (io.own && mux_up_waiting(io.mux)))
      return true;
    bool all_read = false;
    ssize_t r;
    if (l.compresses()) {
      r = local_readv_one(w.local_fd, l.scratch(), kLayerReadSize);
      if (r > 0) {
        all_read = static_cast<size_t>(r) < kLayerReadSize;
        if (!l.put(l.scratch(), static_cast<size_t>(r)) || (all_read && !l.flush()))
          return work_conn_abort(c, slot, l.error());
      }
    } else {
      size_t wire = 0;
      bool broken = false;
      r = read_local_sealed(w, static_cast<size_t>(st.send_window), frames, &wire, &all_read, &broken);
      if (broken) return work_conn_abort(c, slot, l.error());
      if (r > 0) {
        st.send_window -= static_cast<int32_t>(wire);
        if (io.first_send_ms == 0) io.first_send_ms = qv_monotonic_ms();
        io.sent_bytes += wire;
        turn_frames -= static_cast<int>((wire + kYamuxMaxFramePayload - 1) / kYamuxMaxFramePayload);
        if (!bridge_flush(c, slot)) return false;
      }
    }
    if (r == kWouldBlock) {
      // Nothing more now: what the compressor held goes, then the turn ends.
      if (!l.flush()) return work_conn_abort(c, slot, l.error());
      may_read = false;
      continue;
    }
    if (r <= 0) {
      frp_debug(c, "[frp] local %s (slot %d)\n", r == 0 ? "closed" : "reset", slot);
      io.local_eof = true;
      if (r == kFailed) local_send_failed(c, slot);
      // The compressor's last chunk goes before our FIN.
      if (!l.flush()) return work_conn_abort(c, slot, l.error());
      continue;
    }
    stats_bytes_from_local(c, static_cast<size_t>(r));
    moved += static_cast<size_t>(r);
    if (all_read && c->proxy.kind != ProxyKind::None)
      (void)bridge_queue_frame(io, kYamuxTypePing, kYamuxFlagSyn, 0, ++io.pings_sent);
    if (all_read) may_read = false;  // the burst is over: what it left goes, then the turn ends
  }
}

// The server connection ended (its EOF, a TLS end, or a failed read).
// After the stream's FIN that is the end of the server's direction, and
// what it sent still reaches the local service; before it, and on a
// failure, it is an abort: the local socket is reset. A closing slot has
// got what it waited for.
bool server_ended(qv_frp_client *c, int slot, bool failed) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  if (failed) frp_debug(c, "[frp] remote read failed (slot %d)\n", slot);
  io.server_gone = true;
  switch (state_of(w)) {
    case WorkState::Closing:
      close_work_conn(c, slot);
      return false;
    case WorkState::Bridging:
      if (failed || !io.remote_fin) return work_conn_abort(c, slot, "server connection ended");
      // Our direction had not ended: the local service's output was cut.
      if (!io.up_done) io.cut = true;
      io.up_done = true;
      return true;
    case WorkState::WaitStart:
      // A TLS 1.3 server's refusal of the client certificate, read now.
      if (const int code = w.tls ? tls_read_failure(w.tls) : 0; code != 0) {
        work_conn_fail(c, slot, "work conn: TLS handshake failed: -0x%04x%s",
                       static_cast<unsigned>(-code), tls_failure_note(w.tls));
        return false;
      }
      if (!work_stream(w).established) {
        work_conn_fail(c, slot, "work conn: yamux stream open failed");
        return false;
      }
      if (!io.start_done) {
        work_conn_start_failed(c, slot, io.msg_len > 0 ? io.msg[0] : 0, QV_FRP_EIO);
        return false;
      }
      break;
    default:
      break;
  }
  close_work_conn(c, slot);
  return false;
}

}  // namespace

// The stream's frames, from the engine's reader; on the control
// connection they come outside the stream's own turn, so its interest is
// looked at again afterwards.
bool WorkIo::on_header(const yamux_header &h) {
  work_slots_touch(c, slot);
  return ::on_header(c, slot, h);
}
bool WorkIo::on_payload(const uint8_t *p, size_t n) { return stream_bytes(c, slot, p, n); }
bool WorkIo::on_fin() { return ::remote_fin(c, slot); }
bool WorkIo::on_goaway(uint32_t code) {
  work_slots_touch(c, slot);
  return ::on_goaway(c, slot, code);
}
bool WorkIo::on_parsed() {
  work_slots_touch(c, slot);
  if (udp) udp_work_parsed(c, slot);  // the parse's datagrams go out together
  if (!flush_direct(c, slot)) return false;
  // What was delivered frees window; a stream of the control connection
  // leaves the write to the control loop's flush.
  grant_window(c, c->work_conns[slot]);
  return true;
}
void WorkIo::on_conn_end(bool failed) {
  work_slots_touch(c, slot);
  (void)server_ended(c, slot, failed);
}

bool bridge_read_server(qv_frp_client *c, int slot, size_t budget) {
  work_conn &w = c->work_conns[slot];
  MuxConn *m = w.io->mux;
  (void)mux_read(m, budget);
  // The connection may have ended: the stream was told, and is closed or
  // still delivers what came before the end.
  if (!c->work_conns.used(slot)) return false;
  if (m->gone) return true;
  return !mux_up_waiting(m) || bridge_flush(c, slot);
}

bool bridge_pump(qv_frp_client *c, int slot, work_ready local) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  yamux_stream &st = work_stream(w);
  // A direction whose readiness was asked for and did not come is not
  // tried again in this cycle; one that was not asked for may be ready.
  // An error or hang-up is acted on by reading and writing, so that the
  // local service's last bytes are read before its error.
  const short quiet = POLLHUP | POLLERR;
  const bool may_write = !(local.asked & POLLOUT) || (local.got & (POLLOUT | quiet));
  const bool may_read = !(local.asked & POLLIN) || (local.got & (POLLIN | quiet));

  // Towards the local service: the PROXY protocol header first, in one
  // write with what the server sent so far; then the rest, oldest first
  // (behind a compressed stream, inflated as the local service takes it).
  const bool inflating = io.layers && io.layers->compresses();
  if (inflating && !inflate_down(c, slot)) return false;
  if (may_write && header_waiting(io) && !io.down_done) send_header(c, slot);
  if (inflating && !deliver_inflated(c, slot, may_write)) return false;
  size_t moved = 0;
  while (!inflating && may_write && !header_waiting(io) && io.down_len > 0 && !io.down_done && moved < kWorkFairShare) {
    ssize_t r = local_send(w.local_fd, io.down + io.down_off, io.down_len);
    if (r == kWouldBlock) break;
    if (r <= 0) {
      local_send_failed(c, slot);
      break;
    }
    io.down_off += static_cast<size_t>(r);
    io.down_len -= static_cast<size_t>(r);
    moved += static_cast<size_t>(r);
    stats_bytes_to_local(c, static_cast<size_t>(r));
  }
  if (io.down_len == 0) io.down_off = 0;
  grant_window(c, w);
  if (io.remote_fin && io.down_len == 0 && !header_waiting(io) && !io.down_done && !inflated_waiting(io)) {
    if (io.layers && !io.layers->inflate_at_boundary())
      return work_conn_abort(c, slot, "the server's compressed stream ends inside a chunk");
    shutdown(w.local_fd, SHUT_WR);
    io.down_done = true;
  }

  // Towards the server: read the local service only while the window is
  // open and the write queue has room. On its own connection a stream may
  // fill the queue; on the control connection it takes one frame per turn,
  // so that the streams take turns and a small answer waits behind at most
  // a frame or so of each busy stream.
  moved = 0;
  const int frames = io.own ? kMuxUpFrames : 1;
  if (io.layers && !layered_up(c, slot, may_read)) return false;
  while (!io.layers && may_read && !io.local_eof && !io.server_gone && st.send_window > 0 &&
         (io.own ? !mux_up_waiting(io.mux) : moved == 0) && moved < kWorkFairShare) {
    ssize_t r = read_local_frames(w, static_cast<size_t>(st.send_window), frames);
    if (r == kWouldBlock) break;
    if (r <= 0) {
      frp_debug(c, "[frp] local %s (slot %d)\n", r == 0 ? "closed" : "reset", slot);
      io.local_eof = true;
      if (r == kFailed) local_send_failed(c, slot);  // reset: nothing more can be delivered either
      break;
    }
    st.send_window -= static_cast<int32_t>(r);
    if (io.first_send_ms == 0) io.first_send_ms = qv_monotonic_ms();
    io.sent_bytes += static_cast<uint64_t>(r);
    stats_bytes_from_local(c, static_cast<size_t>(r));
    moved += static_cast<size_t>(r);
    // Fewer bytes than there was room for: nothing more is waiting.
    const bool all_read = static_cast<size_t>(r) < std::min<size_t>(
                                                       static_cast<size_t>(frames) * kYamuxMaxFramePayload,
                                                       static_cast<size_t>(st.send_window) + r);
    // Through an outbound proxy, a relay that holds a second small write
    // until the first is acknowledged would keep what we write next back
    // for the server's delayed acknowledgement, some 40 ms. So at the end
    // of a burst the local service's end, which often follows its last
    // bytes by microseconds, is taken now and leaves in the same write;
    // else a ping rides with the last bytes, and the server's answer to it
    // brings the acknowledgement the relay waits for.
    if (all_read && c->proxy.kind != ProxyKind::None) {
      const ssize_t end = local_ended(w.local_fd);
      if (end <= 0) {
        frp_debug(c, "[frp] local %s (slot %d)\n", end == kEnded ? "closed" : "reset", slot);
        io.local_eof = true;
        if (end == kFailed) local_send_failed(c, slot);
        break;
      }
      (void)bridge_queue_frame(io, kYamuxTypePing, kYamuxFlagSyn, 0, ++io.pings_sent);
    }
    if (!bridge_flush(c, slot)) return false;
    if (io.own && mux_up_waiting(io.mux)) break;  // the server is not taking more now
    if (all_read) break;
  }

  // The end of the local direction: our FIN after its last bytes, or after
  // a reset our RST once the server has taken those bytes.
  if (io.local_eof && !io.server_gone) {
    if (!io.local_reset) {
      // After what the layers still hold (the compressor's last chunk).
      if (!io.fin_queued && !layers_waiting(io) && bridge_queue_frame(io, kYamuxTypeData, kYamuxFlagFin, st.id, 0)) {
        io.fin_queued = true;
        // On the control connection the stream's part ends with the queue.
        if (!io.own) io.up_done = true;
      }
    } else if (!io.rst_queued) {
      const int64_t now = qv_monotonic_ms();
      if (io.rst_due_ms == 0) {
        io.rst_due_ms = now + kWorkRstDelayMs;
        io.linger_cap_ms = now + kWorkRstCapMs;
      }
      // The whole window back: the server has read everything we sent.
      const bool taken = st.send_window >= io.peak_window;
      if ((taken || now >= io.rst_due_ms) &&
          bridge_queue_frame(io, kYamuxTypeWindowUpdate, kYamuxFlagRst, st.id, 0)) {
        frp_debug(c, "[frp] → RST stream=%u (slot %d)\n", st.id, slot);
        io.rst_queued = true;
        if (!io.own) io.up_done = true;
      }
      w.deadline_ms = io.rst_queued ? 0 : io.rst_due_ms;
    }
  }
  if (io.own && mux_up_waiting(io.mux) && !bridge_flush(c, slot)) return false;
  if (io.server_gone) io.up_done = true;

  if (io.up_done && io.down_done) {
    if (io.server_gone) {
      release_work_conn(c, slot, io.cut || io.local_reset);
      return false;
    }
    return work_conn_linger(c, slot);
  }
  return true;
}
