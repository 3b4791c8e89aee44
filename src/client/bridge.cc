// The byte pump of a work connection: parses what the server sends into
// answers (pongs, window), StartWorkConn and payload for the local
// service; writes queued frames; and moves bytes between the local service
// and the stream within the windows, each direction ending on its own.
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/udp_work.h"
#include "client/work_io.h"
#include "wire/mbedtls_compat.h"
#include "wire/transport.h"

namespace {

// Results of the non-blocking I/O helpers besides a byte count.
constexpr ssize_t kWouldBlock = -1;
constexpr ssize_t kFailed = -2;

ssize_t sock_result(ssize_t r) {
  if (r >= 0) return r;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
  return kFailed;
}

// Reads from the server connection without waiting: a count, 0 when the
// server closed, kWouldBlock or kFailed.
ssize_t server_read(work_conn &w, uint8_t *buf, size_t n) {
  if (w.tls_active) {
    int r = qv_tls_read(&w.ssl, buf, n);
    if (r > 0) return r;
    if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return kWouldBlock;
    return kFailed;
  }
  for (;;) {
    ssize_t r = recv(w.fd, buf, n, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    return sock_result(r);
  }
}

ssize_t server_write(work_conn &w, const uint8_t *buf, size_t n) {
  if (w.tls_active) {
    int r = mbedtls_ssl_write(&w.ssl, buf, n);
    if (r > 0) return r;
    if (r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_WANT_READ) return kWouldBlock;
    return kFailed;
  }
  for (;;) {
    ssize_t r = send(w.fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    return sock_result(r);
  }
}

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

// Reads the local service into up as whole data frames: the payload places
// of up to kWorkUpFrames frames are filled by one readv, then their headers
// are written in front of them. Returns the payload bytes read, 0 at the
// local service's end of output, kWouldBlock or kFailed.
ssize_t read_local_frames(work_conn &w, size_t window) {
  WorkIo &io = *w.io;
  constexpr size_t kFrame = kYamuxHeaderSize + kYamuxMaxFramePayload;
  iovec iov[kWorkUpFrames];
  int count = 0;
  for (size_t left = window; left > 0 && count < kWorkUpFrames; ++count) {
    size_t n = std::min<size_t>(left, kYamuxMaxFramePayload);
    iov[count] = {io.up + count * kFrame + kYamuxHeaderSize, n};
    left -= n;
  }
  ssize_t r = local_readv(w.local_fd, iov, count);
  if (r <= 0) return r;
  size_t left = static_cast<size_t>(r);
  for (int i = 0; left > 0; ++i) {
    size_t n = std::min(left, iov[i].iov_len);
    yamux_header h{kYamuxVersion, kYamuxTypeData, 0, w.stream_id, static_cast<uint32_t>(n)};
    yamux_encode_header(h, io.up + i * kFrame);
    io.up_len = i * kFrame + kYamuxHeaderSize + n;
    left -= n;
  }
  return r;
}

WorkState state_of(const work_conn &w) { return static_cast<WorkState>(w.state); }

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
  int64_t arriving = io.frame_stream == st.id ? io.frame_left : 0;
  int64_t outstanding =
      static_cast<int64_t>(st.recv_window) + static_cast<int64_t>(io.down_len) + arriving;
  int64_t window = static_cast<int64_t>(io.down_cap);
  if (outstanding > window / 2) return;
  // A udp relay takes every message as it arrives (udp hook): its window
  // never needs to grow.
  if (io.down_len == 0 && window < kWorkMaxWindow && !io.udp &&
      c->window_grown + window <= kClientWindowBudget) {
    if (auto *grown = static_cast<uint8_t *>(realloc(io.down, static_cast<size_t>(window) * 2))) {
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
}

// Payload for the local service: straight to it when nothing older waits
// and it takes it, the rest kept in order.
// Appends to down, in order after what it holds; false (the slot closed)
// when that would exceed the window.
bool keep_for_local(qv_frp_client *c, int slot, const uint8_t *p, size_t n) {
  WorkIo &io = *c->work_conns[slot].io;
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

// Stream bytes: StartWorkConn first, then payload for the local service.
bool stream_bytes(qv_frp_client *c, int slot, const uint8_t *p, size_t n) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  while (!io.start_done && n > 0) {
    if (io.msg_len == 0) w.deadline_ms = qv_monotonic_ms() + kWorkStartLimitMs;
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
      if (io.msg[0] != kFrpMsgStartWorkConn) {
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
      if (!work_conn_started(c, slot)) return false;
    }
  }
  if (n == 0) return true;
  if (io.udp) return udp_work_feed(c, slot, p, n);  // udp hook: frp messages, not bytes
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
  if (state_of(w) == WorkState::StreamOpen) {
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
  if (io.rst_due_ms != 0 && !io.rst_queued)
    io.rst_due_ms = std::max(io.rst_due_ms, std::min(now + kWorkRstDelayMs, io.linger_cap_ms));
  if (state_of(w) == WorkState::Closing)
    w.deadline_ms = std::max(w.deadline_ms, std::min(now + kWorkLingerMs, io.linger_cap_ms));
}

bool on_header(qv_frp_client *c, int slot, const yamux_header &h) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  yamux_stream &st = work_stream(w);
  const bool ours = h.stream_id == st.id;
  bool acks = false;
  if (state_of(w) == WorkState::StreamOpen) {
    if (c->verbose)
      fprintf(stderr, "[yamux] ← type=%u flags=0x%04x stream=%u len=%u\n", h.type, h.flags,
              h.stream_id, h.length);
    ++w.open_frames;
    acks = ours && (h.flags & kYamuxFlagAck);
    if (!acks && w.open_frames >= kYamuxOpenFrameLimit) {
      work_conn_fail(c, slot, "work conn: yamux stream open failed");
      return false;
    }
  }
  if (ours && (h.flags & kYamuxFlagRst)) {
    if (state_of(w) == WorkState::StreamOpen) {
      work_conn_fail(c, slot, "work conn: yamux stream open failed");
      return false;
    }
    return work_conn_abort(c, slot, "stream reset by the server");
  }
  switch (h.type) {
    case kYamuxTypeData:
      if (ours && h.length > 0) {
        if (static_cast<int64_t>(h.length) > st.recv_window)  // beyond the window granted
          return work_conn_abort(c, slot, "data beyond the window");
        st.recv_window -= static_cast<int32_t>(h.length);
      }
      io.frame_left = h.length;
      io.frame_stream = h.stream_id;
      io.frame_fin = ours && (h.flags & kYamuxFlagFin);
      if (acks && !work_conn_established(c, slot)) return false;
      if (h.length == 0 && io.frame_fin) {
        io.frame_fin = false;
        return remote_fin(c, slot);
      }
      return true;
    case kYamuxTypeWindowUpdate:
      if (!ours) return true;
      yamux_grow_send_window(&st, h.length);
      if (h.length > 0) window_returned(w);
      if (acks && !work_conn_established(c, slot)) return false;
      if (h.flags & kYamuxFlagFin) return remote_fin(c, slot);
      return true;
    case kYamuxTypePing:
      if (!(h.flags & kYamuxFlagSyn)) return true;
      if (!bridge_queue_frame(io, kYamuxTypePing, kYamuxFlagAck, 0, h.length))
        return work_conn_abort(c, slot, "the server does not read its ping answers");
      if (c->verbose) fprintf(stderr, "[yamux] → Pong (value=%u)\n", h.length);
      return true;
    case kYamuxTypeGoAway:
      if (state_of(w) == WorkState::StreamOpen) {
        work_conn_fail(c, slot, "work conn: yamux stream open failed");
        return false;
      }
      // Code 0 only forbids new streams: the open one carries on. Any
      // other code announces that the server is dropping the connection.
      if (h.length == 0) {
        frp_debug(c, "[frp] GoAway on work conn (slot %d): the stream goes on\n", slot);
        return true;
      }
      return work_conn_abort(c, slot, "GoAway");
    default:
      return true;
  }
}

// Parses every whole piece of io.in; a partial header stays for later.
bool parse(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  const uint8_t *p = io.in;
  size_t avail = io.in_len;
  for (;;) {
    if (io.frame_left > 0) {
      if (avail == 0) break;
      size_t take = std::min<size_t>(io.frame_left, avail);
      if (io.frame_stream == w.stream_id && !stream_bytes(c, slot, p, take)) return false;
      p += take;
      avail -= take;
      io.frame_left -= static_cast<uint32_t>(take);
      if (io.frame_left == 0 && io.frame_fin) {
        io.frame_fin = false;
        if (!remote_fin(c, slot)) return false;
      }
      continue;
    }
    if (avail < kYamuxHeaderSize) break;
    yamux_header h = yamux_decode_header(p);
    p += kYamuxHeaderSize;
    avail -= kYamuxHeaderSize;
    if (!on_header(c, slot, h)) return false;
  }
  // The gathered pieces point into io.in: they go out before it moves.
  if (!flush_direct(c, slot)) return false;
  if (avail > 0 && p != io.in) memmove(io.in, p, avail);
  io.in_len = avail;
  return true;
}

// Sends the rest of the PROXY protocol header and what waits in down with
// one sendmsg, as far as the local socket takes them.
void send_header(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  iovec v[2] = {{io.pp + io.pp_off, static_cast<size_t>(io.pp_len - io.pp_off)},
                {io.down + io.down_off, io.down_len}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = io.down_len > 0 ? 2 : 1;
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
  io.down_off += sent;
  io.down_len -= sent;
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
  io.up_off = io.up_len = 0;
  io.bio.out_off = io.bio.out_len = 0;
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
      if (!io.start_done) {
        work_conn_start_failed(c, slot, io.msg_len > 0 ? io.msg[0] : 0, QV_FRP_EIO);
        return false;
      }
      break;
    case WorkState::StreamOpen:
      work_conn_fail(c, slot, "work conn: yamux stream open failed");
      return false;
    default:
      break;
  }
  close_work_conn(c, slot);
  return false;
}

}  // namespace

bool bridge_queue_frame(WorkIo &io, uint8_t type, uint16_t flags, uint32_t stream, uint32_t len) {
  if (io.up_off == io.up_len) io.up_off = io.up_len = 0;
  if (io.up_len + kYamuxHeaderSize > kWorkUpCap) return false;
  yamux_header h{kYamuxVersion, type, flags, stream, len};
  yamux_encode_header(h, io.up + io.up_len);
  io.up_len += kYamuxHeaderSize;
  return true;
}

bool bridge_flush(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  bool failed = false;
  while (io.up_off < io.up_len) {
    size_t n = io.tls_retry_len ? io.tls_retry_len : io.up_len - io.up_off;
    ssize_t r = server_write(w, io.up + io.up_off, n);
    if (r > 0) {
      io.tls_retry_len = 0;
      io.up_off += static_cast<size_t>(r);
      continue;
    }
    if (r == kWouldBlock) {
      if (w.tls_active) io.tls_retry_len = n;
      break;
    }
    failed = true;
    break;
  }
  // TLS records gathered above leave with one send; up counts as written
  // only once they have.
  if (!failed && w.tls_active && qv_tls_bio_has_output(io.bio)) failed = qv_tls_bio_flush(&io.bio) < 0;
  if (failed) {
    if (state_of(w) == WorkState::StreamOpen) {
      work_conn_fail(c, slot, "work conn: yamux stream open failed");
    } else if (state_of(w) == WorkState::WaitStart && !io.start_done) {
      work_conn_fail(c, slot, "work conn: NewWorkConn send failed");
    } else if (state_of(w) == WorkState::Bridging) {
      work_conn_abort(c, slot, "remote send failed");
    } else {
      frp_debug(c, "[frp] remote send failed (slot %d)\n", slot);
      close_work_conn(c, slot);
    }
    return false;
  }
  if (up_waiting(io)) return true;
  io.up_off = io.up_len = 0;
  if (io.fin_queued || io.rst_queued) io.up_done = true;
  return true;
}

bool bridge_read_server(qv_frp_client *c, int slot, size_t budget) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  size_t moved = 0;
  bool unparsed = false;
  while (moved < budget && !io.server_gone) {
    const size_t space = kWorkInCap - io.in_len;
    ssize_t r = server_read(w, io.in + io.in_len, space);
    if (r > 0) {
      io.in_len += static_cast<size_t>(r);
      moved += static_cast<size_t>(r);
      // A TLS read yields one record: records at hand are gathered first,
      // so that their frames reach the local service with one write.
      if (w.tls_active && io.in_len < kWorkInCap && moved < budget) {
        unparsed = true;
        continue;
      }
      unparsed = false;
      if (!parse(c, slot)) return false;
      if (!w.tls_active && static_cast<size_t>(r) < space) break;  // drained for now
      continue;
    }
    if (unparsed) {
      unparsed = false;
      if (!parse(c, slot)) return false;
    }
    if (r == kWouldBlock) break;
    return server_ended(c, slot, r == kFailed);
  }
  grant_window(c, w);
  return !up_waiting(io) || bridge_flush(c, slot);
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
  // write with what the server sent so far; then the rest, oldest first.
  if (may_write && header_waiting(io) && !io.down_done) send_header(c, slot);
  size_t moved = 0;
  while (may_write && !header_waiting(io) && io.down_len > 0 && !io.down_done && moved < kWorkFairShare) {
    ssize_t r = local_send(w.local_fd, io.down + io.down_off, io.down_len);
    if (r == kWouldBlock) break;
    if (r <= 0) {
      local_send_failed(c, slot);
      break;
    }
    io.down_off += static_cast<size_t>(r);
    io.down_len -= static_cast<size_t>(r);
    moved += static_cast<size_t>(r);
  }
  if (io.down_len == 0) io.down_off = 0;
  grant_window(c, w);
  if (io.remote_fin && io.down_len == 0 && !header_waiting(io) && !io.down_done) {
    shutdown(w.local_fd, SHUT_WR);
    io.down_done = true;
  }

  // Towards the server: read the local service only while the window is
  // open and everything read before has gone out.
  moved = 0;
  while (may_read && !io.local_eof && !io.server_gone && io.up_len == 0 && st.send_window > 0 &&
         moved < kWorkFairShare) {
    ssize_t r = read_local_frames(w, static_cast<size_t>(st.send_window));
    if (r == kWouldBlock) break;
    if (r <= 0) {
      frp_debug(c, "[frp] local %s (slot %d)\n", r == 0 ? "closed" : "reset", slot);
      io.local_eof = true;
      if (r == kFailed) local_send_failed(c, slot);  // reset: nothing more can be delivered either
      break;
    }
    st.send_window -= static_cast<int32_t>(r);
    moved += static_cast<size_t>(r);
    if (!bridge_flush(c, slot)) return false;
    if (io.up_len > 0) break;  // the server is not taking more now
    // Fewer bytes than there was room for: nothing more is waiting.
    if (static_cast<size_t>(r) < std::min<size_t>(kWorkUpFrames * kYamuxMaxFramePayload,
                                                  static_cast<size_t>(st.send_window) + r))
      break;
  }

  // The end of the local direction: our FIN after its last bytes, or after
  // a reset our RST once the server has taken those bytes.
  if (io.local_eof && !io.server_gone) {
    if (!io.local_reset) {
      if (!io.fin_queued && bridge_queue_frame(io, kYamuxTypeData, kYamuxFlagFin, st.id, 0))
        io.fin_queued = true;
    } else if (!io.rst_queued) {
      const int64_t now = qv_monotonic_ms();
      if (io.rst_due_ms == 0) {
        io.rst_due_ms = now + kWorkRstDelayMs;
        io.linger_cap_ms = now + kWorkRstCapMs;
      }
      const bool taken = !up_waiting(io) && st.send_window >= io.peak_window;
      if ((taken || now >= io.rst_due_ms) &&
          bridge_queue_frame(io, kYamuxTypeWindowUpdate, kYamuxFlagRst, st.id, 0)) {
        frp_debug(c, "[frp] → RST stream=%u (slot %d)\n", st.id, slot);
        io.rst_queued = true;
      }
      w.deadline_ms = io.rst_queued ? 0 : io.rst_due_ms;
    }
  }
  if (up_waiting(io) && !bridge_flush(c, slot)) return false;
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
