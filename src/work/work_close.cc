// Closing work connections: a slot's release (local and server sockets,
// TLS with its close-notify, the stream told to the server, buffers and
// record), the failure and abort lines, and the close of a connection
// whose two directions have ended, whose end goes once the server has had
// the time to read what we sent and which then waits for the server's.
#include "work/work_close.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "client/stats.h"
#include "udp/udp_relay.h"
#include "util/monotonic.h"
#include "work/work_io.h"
#include "work/work_layers.h"

namespace {

// Input drained from a socket before it is closed, so that unread bytes do
// not turn the close into a reset of what was already sent.
constexpr size_t kDrainLimit = 1 << 20;

// Closing with SO_LINGER 0 sends an RST: the peer sees an abort, not an end.
void reset_close(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
}

// Bytes sent on a TCP socket that the peer's kernel has not acknowledged
// yet (or not yet sent); -1 when the socket cannot tell.
int unsent_bytes(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

void drain(int fd) {
  char scratch[16384];
  size_t total = 0;
  while (total < kDrainLimit) {
    ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

// Releases the slot's relay, if it has one (a udp proxy's), with its
// counts in the verbose line.
void release_relay(qv_frp_client *c, work_conn &w) {
  if (!w.io || !w.io->udp) return;
  const UdpCounters &n = w.io->udp->counters();
  frp_debug(c,
            "[frp] udp work conn closed: %llu datagrams to the local service, %llu to the server, "
            "%llu too large, %llu malformed\n",
            static_cast<unsigned long long>(n.to_local), static_cast<unsigned long long>(n.to_server),
            static_cast<unsigned long long>(n.dropped_oversize),
            static_cast<unsigned long long>(n.malformed));
  delete w.io->udp;
  w.io->udp = nullptr;
  c->udp_links.fetch_sub(1);
}

}  // namespace

void free_work_conn(qv_frp_client *c, int slot, bool reset_local) {
  work_conn &w = c->work_conns[slot];
  WorkIo *io = w.io;
  if (w.bridging) stats_conn_closed(c);
  if (w.local_fd != -1) {
    if (reset_local) {
      reset_close(w.local_fd);
    } else {
      drain(w.local_fd);
      close(w.local_fd);
    }
    w.local_fd = -1;
  }
  if (io && !io->own && w.stream_id != 0 && !io->stream.established) --c->work_conns.unacked;
  if (io && !io->own && w.stream_id != 0) {
    // A stream of the control connection: the server hears that it is
    // gone unless both sides have ended it already.
    MuxConn *m = io->mux;
    const bool ended = (io->fin_queued && io->remote_fin) || io->rst_queued || io->server_gone;
    if (!ended && !m->gone) (void)mux_queue_frame(m, kYamuxTypeWindowUpdate, kYamuxFlagRst, w.stream_id, 0);
    mux_remove_stream(m, w.stream_id);
  }
  if (w.tls) {
    // The close-notify, unless our end of the connection has been sent or
    // the connection has failed.
    const bool notify = w.tls_active && !(io && (io->shut_sent || io->mux->gone));
    tls_conn_free(w.tls, notify);
    w.tls = nullptr;
    w.tls_active = 0;
  }
  if (w.fd != -1) {
    drain(w.fd);
    close(w.fd);
    w.fd = -1;
  }
  release_relay(c, w);
  if (io) {
    c->window_grown -= static_cast<int64_t>(io->down_cap) - kYamuxInitialWindow;
    free(io->down);
    free(io->msg);
    delete io->layers;
    if (io->own) {
      // The engine may be inside a call that got here: it is freed later.
      MuxConn *m = io->mux;
      m->streams.clear();
      m->gone = true;
      m->fd = -1;
      m->tls = nullptr;
      try {
        c->mux_retired.push_back(m);
      } catch (...) {
        // Leaked rather than freed under a running call.
      }
    }
    delete io;
  }
  delete w.proxy_hs;
  delete &w;
  c->work_conns.slots[slot] = nullptr;
  --c->work_conns.open;
}

void work_conn_fail(qv_frp_client *c, int slot, const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  c->last_error.set("%s", text);
  stats_conn_failed(c, text);
  frp_debug(c, "[frp] work connection failed: %s\n", text);
  if (slot >= 0) close_work_conn(c, slot);
}

void work_conn_free_retired(qv_frp_client *c) {
  for (MuxConn *m : c->mux_retired) mux_free(m);
  c->mux_retired.clear();
}

void close_work_conn(qv_frp_client *c, int slot) { release_work_conn(c, slot, false); }

void release_work_conn(qv_frp_client *c, int slot, bool reset_local) {
  frp_debug(c, "[frp] closing work conn (slot %d)%s\n", slot, reset_local ? ", local reset" : "");
  free_work_conn(c, slot, reset_local);
}

bool work_conn_abort(qv_frp_client *c, int slot, const char *why) {
  frp_debug(c, "[frp] work conn aborted (slot %d): %s\n", slot, why);
  free_work_conn(c, slot, true);
  return false;
}

bool work_conn_linger(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  if (!io.own) {
    // The control connection stays: the stream is simply done.
    release_work_conn(c, slot, false);
    return false;
  }
  if (w.local_fd != -1) {
    if (io.local_reset) {
      close(w.local_fd);
    } else {
      drain(w.local_fd);
      close(w.local_fd);
    }
    w.local_fd = -1;
  }
  set_state(w, WorkState::Closing);
  const int64_t now = qv_monotonic_ms();
  io.linger_cap_ms = now + kWorkLingerCapMs;
  io.linger_due_ms = now + kWorkLingerMs;
  w.deadline_ms = io.linger_due_ms;
  frp_debug(c, "[frp] work conn closing (slot %d)\n", slot);
  work_conn_closing_step(c, slot, now);
  return true;
}

namespace {

// The smoothed round trip of a TCP connection in milliseconds (0 unknown).
int64_t srtt_ms(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return 0;
  return ti.tcpi_rtt / 1000;
}

// When a closing connection's end may go: once the server's kernel has
// everything and the server has had the time to read what may still wait
// in its stream (the window not given back yet).
int64_t end_due_ms(work_conn &w, int64_t now) {
  WorkIo &io = *w.io;
  const yamux_stream &st = work_stream(w);
  if (now >= io.linger_due_ms) return now;
  const int unsent = unsent_bytes(w.fd);
  if (unsent != 0) {
    io.delivered_ms = 0;
    return std::min(io.linger_due_ms, now + kWorkCloseCheckMs);
  }
  if (io.delivered_ms == 0) io.delivered_ms = now;
  const int64_t waiting = std::max<int64_t>(0, static_cast<int64_t>(io.peak_window) - st.send_window);
  if (waiting == 0) return now;
  int64_t grace = std::max<int64_t>(kWorkTailGraceMs, 4 * srtt_ms(w.fd));
  if (waiting > kWorkSmallTail) {
    // The server's pace from the window it gave back after our first
    // bytes (within the clock's resolution on loopback: fast).
    const int64_t taken = static_cast<int64_t>(io.sent_bytes) - waiting;
    if (taken > 0 && io.first_send_ms != 0 && io.last_window_ms >= io.first_send_ms) {
      const int64_t span = std::max<int64_t>(1, io.last_window_ms - io.first_send_ms);
      grace += 2 * waiting * span / taken;
    } else if (2 * waiting >= io.peak_window) {
      // Nothing back of what a reading server gives back by now.
      return io.linger_due_ms;
    }
    // Else the tail is below half the window, which hashicorp yamux keeps
    // until more is read (a server with a 6 MiB window keeps whole
    // answers): it may never come back, however fast the server reads.
  }
  return std::min(io.linger_due_ms, io.delivered_ms + grace);
}

}  // namespace

void work_conn_closing_step(qv_frp_client *c, int slot, int64_t now_ms) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  if (io.mux->gone) return;
  if (io.shut_sent) {
    // The server has not ended its side after ours: it is done with.
    if (now_ms >= io.end_sent_ms + kWorkEndWaitMs) close_work_conn(c, slot);
    return;
  }
  if (mux_up_waiting(io.mux)) {  // the socket's readiness brings it back
    w.deadline_ms = io.linger_due_ms;
    return;
  }
  const int64_t due = end_due_ms(w, now_ms);
  if (now_ms < due) {
    w.deadline_ms = due;
    return;
  }
  // Our end after our last bytes: the server ends its side in turn, and
  // the socket is read until then, so that nothing it sends meets a
  // closed socket.
  shutdown(w.fd, SHUT_WR);
  io.shut_sent = true;
  io.end_sent_ms = now_ms;
  w.deadline_ms = now_ms + kWorkEndWaitMs;
  frp_debug(c, "[frp] work conn end sent (slot %d)\n", slot);
}

void work_conn_drop(qv_frp_client *c, int slot) {
  const work_conn &w = c->work_conns[slot];
  free_work_conn(c, slot, static_cast<WorkState>(w.state) == WorkState::Bridging);
}
