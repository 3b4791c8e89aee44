// The non-blocking yamux connection: reading and parsing what the peer
// sent into its streams' handlers, answering pings, and one write queue of
// whole frames flushed as the socket takes them.
#include "wire/mux.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "util/io_result.h"

namespace {

// Reads without waiting: a count, 0 when the peer closed, kWouldBlock or
// kFailed.
ssize_t conn_read(MuxConn *m, uint8_t *buf, size_t n) {
  if (m->tls) return tls_read(m->tls, buf, n);
  for (;;) {
    ssize_t r = recv(m->fd, buf, n, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    return sock_result(r);
  }
}

ssize_t conn_write(MuxConn *m, const uint8_t *buf, size_t n) {
  if (m->tls) return tls_write(m->tls, buf, n);
  for (;;) {
    ssize_t r = send(m->fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    return sock_result(r);
  }
}

MuxHandler *find(MuxConn *m, uint32_t id) {
  auto it = m->streams.find(id);
  return it == m->streams.end() ? nullptr : it->second;
}

void touch(MuxConn *m, uint32_t id) {
  for (int i = 0; i < m->touched_count; ++i)
    if (m->touched[i] == id) return;
  if (m->touched_count < static_cast<int>(sizeof m->touched / sizeof m->touched[0]))
    m->touched[m->touched_count++] = id;
}

// Hands the parse's end to every stream that got payload in it; a stream
// whose list entry did not fit is told when the list is full.
bool tell_parsed(MuxConn *m) {
  for (int i = 0; i < m->touched_count; ++i)
    if (MuxHandler *h = find(m, m->touched[i])) (void)h->on_parsed();
  m->touched_count = 0;
  return !m->gone;
}

// Room for a ping's answer in the write queue.
bool pong_room(const MuxConn *m) {
  if (m->up_off == m->up_len) return true;
  const size_t used = m->tls_retry_len ? m->up_len : m->up_len - m->up_off;
  return used + kYamuxHeaderSize <= kMuxUpCap;
}

// A header: session frames here, stream frames to their owners.
void on_header(MuxConn *m, const yamux_header &h) {
  switch (h.type) {
    case kYamuxTypePing:
      if (!(h.flags & kYamuxFlagSyn)) return;
      if (!mux_queue_frame(m, kYamuxTypePing, kYamuxFlagAck, 0, h.length)) {
        mux_end(m, true);  // the peer does not read its ping answers
        return;
      }
      if (m->verbose) fprintf(stderr, "[yamux] → Pong (value=%u)\n", h.length);
      return;
    case kYamuxTypeGoAway: {
      // Every stream hears of it; copy the ids, since owners may close.
      std::vector<uint32_t> ids;
      ids.reserve(m->streams.size());
      for (const auto &s : m->streams) ids.push_back(s.first);
      for (uint32_t id : ids)
        if (MuxHandler *sh = find(m, id)) (void)sh->on_goaway(h.length);
      return;
    }
    case kYamuxTypeData:
    case kYamuxTypeWindowUpdate:
      break;
    default:
      return;
  }
  MuxHandler *sh = find(m, h.stream_id);
  if (h.type == kYamuxTypeData) {
    m->frame_left = h.length;
    m->frame_stream = h.stream_id;
    m->frame_fin = sh && (h.flags & kYamuxFlagFin) && !(h.flags & kYamuxFlagRst);
  }
  if (!sh) return;  // a stream not (or no longer) ours: its payload is skipped
  if (!sh->on_header(h)) {
    m->frame_fin = false;
    return;
  }
  if (h.type == kYamuxTypeData && h.length == 0 && m->frame_fin) {
    m->frame_fin = false;
    (void)sh->on_fin();
  }
}

// Parses every whole piece of the input; a partial header stays for later.
void parse(MuxConn *m) {
  const uint8_t *p = m->in;
  size_t avail = m->in_len;
  while (!m->gone) {
    if (m->frame_left > 0) {
      if (avail == 0) break;
      const size_t take = std::min<size_t>(m->frame_left, avail);
      const uint32_t id = m->frame_stream;
      if (MuxHandler *sh = find(m, id)) {
        touch(m, id);
        if (!sh->on_payload(p, take)) m->frame_fin = false;
        if (m->touched_count == static_cast<int>(sizeof m->touched / sizeof m->touched[0]))
          (void)tell_parsed(m);
      }
      p += take;
      avail -= take;
      m->frame_left -= static_cast<uint32_t>(take);
      if (m->frame_left == 0 && m->frame_fin) {
        m->frame_fin = false;
        if (MuxHandler *sh = find(m, id)) (void)sh->on_fin();
      }
      continue;
    }
    if (avail == 0) break;
    // A yamux peer speaks version 0 only: anything else is not a frame we
    // can parse (its length may be any number), so the connection ends,
    // as soon as the first byte is there (garbage need not fill a header).
    if (p[0] != kYamuxVersion) {
      m->bad_version = true;
      if (m->verbose) fprintf(stderr, "[yamux] frame with version %u: protocol error\n", p[0]);
      mux_end(m, true);
      break;
    }
    if (avail < kYamuxHeaderSize) break;
    const yamux_header h = yamux_decode_header(p);
    // A ping whose answer finds the queue full waits in the input, and
    // reading stops until the peer takes what we sent (backpressure).
    if (m->backpressure && h.type == kYamuxTypePing && (h.flags & kYamuxFlagSyn) && !pong_room(m)) {
      m->blocked = true;
      break;
    }
    p += kYamuxHeaderSize;
    avail -= kYamuxHeaderSize;
    on_header(m, h);
  }
  // Payload handed over points into the input: it moves before the input does.
  (void)tell_parsed(m);
  if (m->gone) {
    m->in_len = 0;
    return;
  }
  if (avail > 0 && p != m->in) memmove(m->in, p, avail);
  m->in_len = avail;
}

// The input and write-queue buffers are pages of their own (mapped, so
// that they go back to the system whole), taken while a connection has
// bytes in them and given back once it has none: an idle connection holds
// only its record. A few given back are kept per thread for the next
// taker, so a busy connection that takes and gives one back on every read
// and flush costs neither a mapping nor page faults.
constexpr size_t kKeptBuffers = 32;

template <size_t kBytes>
struct BufferPool {
  std::vector<void *> kept;
  ~BufferPool() {
    for (void *p : kept) munmap(p, kBytes);
  }
  uint8_t *take() {
    if (!kept.empty()) {
      void *p = kept.back();
      kept.pop_back();
      return static_cast<uint8_t *>(p);
    }
    void *p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
  }
  void give(uint8_t *p) {
    if (!p) return;
    if (kept.size() < kKeptBuffers) {
      try {
        kept.push_back(p);
        return;
      } catch (...) {
      }
    }
    munmap(p, kBytes);
  }
};
thread_local BufferPool<kMuxInCap> t_in_buffers;
thread_local BufferPool<kMuxUpCap> t_up_buffers;

// The input buffer for a read, with a partial header kept from the last
// one in front.
bool take_in(MuxConn *m) {
  if (m->in) return true;
  m->in = t_in_buffers.take();
  if (!m->in) return false;
  memcpy(m->in, m->head, m->in_len);
  return true;
}

// Gives the input buffer back once at most a partial header is left in it.
void give_in(MuxConn *m) {
  if (!m->in || m->blocked || m->in_len >= kYamuxHeaderSize) return;
  memcpy(m->head, m->in, m->in_len);
  t_in_buffers.give(m->in);
  m->in = nullptr;
}

bool take_up(MuxConn *m) {
  if (!m->up) m->up = t_up_buffers.take();
  return m->up != nullptr;
}

void give_up(MuxConn *m) {
  t_up_buffers.give(m->up);
  m->up = nullptr;
  m->up_off = m->up_len = 0;
  m->tls_retry_len = 0;
}

// mux_read with the input buffer taken.
int read_parse(MuxConn *m, size_t budget) {
  if (!take_in(m)) {
    mux_end(m, true);
    return -1;
  }
  if (m->blocked) {
    // Input held back for a full queue: parsed first once there is room.
    if (!pong_room(m)) return 0;
    m->blocked = false;
    parse(m);
    if (m->gone) return -1;
    if (m->blocked) return 0;
  }
  size_t moved = 0;
  bool unparsed = false;
  while (moved < budget && !m->gone && !m->blocked) {
    const size_t space = kMuxInCap - m->in_len;
    if (space == 0) break;  // held back input fills the buffer
    const ssize_t r = conn_read(m, m->in + m->in_len, space);
    if (r > 0) {
      m->in_len += static_cast<size_t>(r);
      moved += static_cast<size_t>(r);
      // A TLS read yields one record: records at hand are gathered first,
      // so that their frames reach the streams with one parse.
      if (m->tls && m->in_len < kMuxInCap && moved < budget) {
        unparsed = true;
        continue;
      }
      unparsed = false;
      parse(m);
      if (!m->tls && static_cast<size_t>(r) < space) break;  // drained for now
      continue;
    }
    if (unparsed) {
      unparsed = false;
      parse(m);
      if (m->gone) break;
    }
    if (r == kWouldBlock) break;
    if (m->verbose && r == kFailed) fprintf(stderr, "[yamux] connection read failed\n");
    mux_end(m, r == kFailed);
    return r == kFailed ? -1 : 1;
  }
  if (unparsed) parse(m);
  return m->gone ? -1 : 0;
}

}  // namespace

MuxConn *mux_new(int fd, TlsConn *tls, bool verbose) {
  MuxConn *m = new (std::nothrow) MuxConn;
  if (!m) return nullptr;
  m->fd = fd;
  m->verbose = verbose;
  if (fd >= 0) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
  m->tls = tls;
  return m;
}

void mux_free(MuxConn *m) {
  if (!m) return;
  t_in_buffers.give(m->in);
  t_up_buffers.give(m->up);
  delete m;
}

void mux_trim(MuxConn *m) {
  if (m->up && m->up_off == m->up_len && m->tls_retry_len == 0) give_up(m);
}

bool mux_add_stream(MuxConn *m, uint32_t id, MuxHandler *h) {
  try {
    m->streams[id] = h;
  } catch (...) {
    return false;
  }
  return true;
}

void mux_remove_stream(MuxConn *m, uint32_t id) {
  m->streams.erase(id);
  if (m->frame_stream == id) m->frame_fin = false;
}

uint32_t mux_next_id(MuxConn *m) {
  const uint32_t id = m->next_stream_id;
  m->next_stream_id += 2;
  return id;
}

bool mux_queue_frame(MuxConn *m, uint8_t type, uint16_t flags, uint32_t stream, uint32_t len) {
  if (!take_up(m)) return false;
  if (m->up_off == m->up_len) m->up_off = m->up_len = 0;
  // Room the socket has freed at the front counts: the queue moves up.
  if (m->up_len + kYamuxHeaderSize > kMuxUpCap && m->up_off > 0 && m->tls_retry_len == 0) {
    memmove(m->up, m->up + m->up_off, m->up_len - m->up_off);
    m->up_len -= m->up_off;
    m->up_off = 0;
  }
  if (m->up_len + kYamuxHeaderSize > kMuxUpCap) return false;
  const yamux_header h{kYamuxVersion, type, flags, stream, len};
  yamux_encode_header(h, m->up + m->up_len);
  m->up_len += kYamuxHeaderSize;
  return true;
}

bool mux_queue_data(MuxConn *m, uint32_t stream, uint16_t flags, const void *p, size_t n) {
  if (n > kYamuxMaxFramePayload || !take_up(m)) return false;
  if (m->up_off == m->up_len) m->up_off = m->up_len = 0;
  if (m->up_len + kYamuxHeaderSize + n > kMuxUpCap && m->up_off > 0) {
    memmove(m->up, m->up + m->up_off, m->up_len - m->up_off);
    m->up_len -= m->up_off;
    m->up_off = 0;
  }
  if (m->up_len + kYamuxHeaderSize + n > kMuxUpCap) return false;
  const yamux_header h{kYamuxVersion, kYamuxTypeData, flags, stream, static_cast<uint32_t>(n)};
  yamux_encode_header(h, m->up + m->up_len);
  if (n > 0) memcpy(m->up + m->up_len + kYamuxHeaderSize, p, n);
  m->up_len += kYamuxHeaderSize + n;
  return true;
}

size_t mux_payload_room(MuxConn *m) {
  if (!take_up(m)) return 0;
  if (m->up_off == m->up_len) m->up_off = m->up_len = 0;
  // The control room stays free for answers queued behind the data.
  auto room = [m] {
    const size_t used = m->up_len + kMuxControlRoom;
    return used >= kMuxUpCap ? size_t{0} : kMuxUpCap - used;
  };
  if (room() < kMuxFrameRoom && m->up_off > 0 && m->tls_retry_len == 0) {
    memmove(m->up, m->up + m->up_off, m->up_len - m->up_off);
    m->up_len -= m->up_off;
    m->up_off = 0;
  }
  const size_t r = room();
  if (r <= kYamuxHeaderSize) return 0;
  // Whole frame places only; the payload fills them one after another.
  const size_t frames = r / kMuxFrameRoom;
  const size_t rest = r % kMuxFrameRoom;
  return frames * kYamuxMaxFramePayload + (rest > kYamuxHeaderSize ? rest - kYamuxHeaderSize : 0);
}

void mux_commit_data(MuxConn *m, uint32_t stream, size_t n) {
  // Every place but the last is full, so the frames lie back to back.
  size_t at = m->up_len;
  while (n > 0) {
    const size_t k = std::min<size_t>(n, kYamuxMaxFramePayload);
    const yamux_header h{kYamuxVersion, kYamuxTypeData, 0, stream, static_cast<uint32_t>(k)};
    yamux_encode_header(h, m->up + at);
    at += kYamuxHeaderSize + k;
    n -= k;
  }
  m->up_len = at;
}

bool mux_has_room(const MuxConn *m) {
  // As mux_payload_room sees it: the queue moves to the front when that
  // makes room, unless a TLS write is to be repeated.
  const size_t used = m->up_off == m->up_len ? 0 : m->tls_retry_len ? m->up_len : m->up_len - m->up_off;
  return used + kMuxControlRoom + kYamuxHeaderSize < kMuxUpCap;
}

bool mux_up_waiting(const MuxConn *m) {
  if (m->gone) return false;  // nothing more is written
  return m->up_off < m->up_len || (m->tls && tls_output_size(m->tls) > 0);
}

bool mux_input_ready(const MuxConn *m) {
  return m->tls && !m->gone && tls_has_input(m->tls);
}

short mux_events(const MuxConn *m) {
  if (m->gone) return 0;
  short e = m->blocked && !pong_room(m) ? 0 : POLLIN;
  if (mux_up_waiting(m)) e |= POLLOUT;
  return e;
}

bool mux_flush(MuxConn *m, int64_t now_ms) {
  if (m->gone) return false;
  bool failed = false;
  bool moved = false;
  while (m->up_off < m->up_len) {
    const size_t n = m->tls_retry_len ? m->tls_retry_len : m->up_len - m->up_off;
    const ssize_t r = conn_write(m, m->up + m->up_off, n);
    if (r > 0) {
      m->tls_retry_len = 0;
      m->up_off += static_cast<size_t>(r);
      moved = true;
      continue;
    }
    if (r == kWouldBlock) {
      if (m->tls) m->tls_retry_len = n;
      break;
    }
    failed = true;
    break;
  }
  // TLS records gathered above leave with one send; the queue counts as
  // written only once they have.
  if (!failed && m->tls && tls_output_size(m->tls) > 0) {
    const size_t before = tls_output_size(m->tls);
    const int f = tls_flush(m->tls);
    if (f < 0) failed = true;
    if (f > 0 || tls_output_size(m->tls) < before) moved = true;
  }
  if (failed) {
    mux_end(m, true);
    return false;
  }
  if (!mux_up_waiting(m)) {
    give_up(m);
    m->stalled_ms = 0;
  } else if (moved || m->stalled_ms == 0) {
    m->stalled_ms = now_ms != 0 ? now_ms : 1;
  }
  return true;
}

int mux_read(MuxConn *m, size_t budget) {
  const int r = read_parse(m, budget);
  give_in(m);
  return r;
}

void mux_end(MuxConn *m, bool failed) {
  if (m->gone) return;
  m->gone = true;
  give_up(m);
  std::vector<uint32_t> ids;
  ids.reserve(m->streams.size());
  for (const auto &s : m->streams) ids.push_back(s.first);
  for (uint32_t id : ids)
    if (MuxHandler *h = find(m, id)) h->on_conn_end(failed);
}
