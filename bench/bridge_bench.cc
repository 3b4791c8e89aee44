// The work connection's hot paths on their own: frame intake and delivery
// to the local service, and local reads framed and sent to the server,
// through a real slot opened against a scripted yamux peer on 127.0.0.1.
// CPU time is the benchmark thread's, which alone runs the slot.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"
#include "util/unique_fd.h"
#include "wire/codec.h"
#include "wire/frame.h"
#include "util/monotonic.h"
#include "work/work_close.h"
#include "work/work_conn.h"
#include "work/work_events.h"
#include "work/work_lookup.h"
#include "work/work_open.h"

namespace {

// A client record made the way the client makes it (one zero-filled
// allocation).
struct RecordClient {
  qv_frp_client *c = new (calloc(1, sizeof(qv_frp_client))) qv_frp_client();
  RecordClient() = default;
  ~RecordClient() {
    c->~qv_frp_client();
    free(c);
  }
  RecordClient(const RecordClient &) = delete;
  RecordClient &operator=(const RecordClient &) = delete;
  qv_frp_client *operator->() const { return c; }
};

using qvloop::read_all;
using qvloop::write_all;
using qvutil::UniqueFd;

constexpr size_t kChunk = 8 << 20;  // bytes moved per iteration
constexpr int64_t kStepLimitMs = 10000;
// StartWorkConn as the peer sends it; its bytes count against the window.
constexpr char kStartBody[] = "{\"proxy_name\":\"bench\"}";
constexpr size_t kStartPayload = kFrpMsgHeaderSize + sizeof kStartBody - 1;

// Accepts one connection within the step limit, or -1.
int accept_one(int ln) {
  pollfd p{ln, POLLIN, 0};
  if (poll(&p, 1, kStepLimitMs) != 1) return -1;
  int fd = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) qvloop::set_timeouts(fd, 10);
  return fd;
}

void put_header(uint8_t *out, uint8_t type, uint16_t flags, uint32_t stream, uint32_t len) {
  yamux_encode_header(yamux_header{kYamuxVersion, type, flags, stream, len}, out);
}

// The server's side of the opening: acknowledges the stream, takes
// NewWorkConn and answers StartWorkConn.
bool serve_opening(int fd) {
  uint8_t h[kYamuxHeaderSize];
  if (!read_all(fd, h, sizeof h)) return false;
  yamux_header syn = yamux_decode_header(h);
  put_header(h, kYamuxTypeWindowUpdate, kYamuxFlagAck, syn.stream_id, 0);
  if (!write_all(fd, h, sizeof h) || !read_all(fd, h, sizeof h)) return false;
  std::vector<uint8_t> body(yamux_decode_header(h).length);
  if (!read_all(fd, body.data(), body.size())) return false;
  uint8_t msg[kYamuxHeaderSize + kStartPayload];
  const uint64_t body_len = kStartPayload - kFrpMsgHeaderSize;
  put_header(msg, kYamuxTypeData, 0, syn.stream_id, static_cast<uint32_t>(kStartPayload));
  msg[kYamuxHeaderSize] = kFrpMsgStartWorkConn;
  for (int i = 0; i < 8; ++i) msg[kYamuxHeaderSize + 1 + i] = static_cast<uint8_t>(body_len >> (56 - 8 * i));
  memcpy(msg + kYamuxHeaderSize + kFrpMsgHeaderSize, kStartBody, body_len);
  return write_all(fd, msg, sizeof msg);
}

// One slot bridging between a scripted server and a local service, each a
// socket end held by a peer thread.
class Bridge {
 public:
  Bridge() {
    int sport = 0, lport = 0;
    server_ln_.reset(qvloop::listen_on(0, &sport, 4));
    local_ln_.reset(qvloop::listen_on(0, &lport, 4));
    qv_frp_client *c = client_.c;
    snprintf(c->server_addr, sizeof c->server_addr, "127.0.0.1");
    c->server_port = sport;
    snprintf(c->local_ip, sizeof c->local_ip, "127.0.0.1");
    c->local_port = lport;
    snprintf(c->token, sizeof c->token, "bench-token");
    snprintf(c->proxy_name, sizeof c->proxy_name, "bench");
    c->verbose = getenv("QV_BENCH_VERBOSE") ? 1 : 0;  // the slot's debug lines
    // The clocks qv_frp_open sets (NewWorkConn's time stamp reads one).
    c->monotonic_ms = qv_monotonic_ms;
    c->wall_clock_s = [] { return static_cast<int64_t>(time(nullptr)); };
    work_conn_resolve_local(c);
    std::atomic<bool> opened{false};
    std::thread peer([&] {
      server_.reset(accept_one(server_ln_.get()));
      opened = server_.get() >= 0 && serve_opening(server_.get());
      if (opened) local_.reset(accept_one(local_ln_.get()));
    });
    work_conn_open(c);
    const int64_t end = qv_monotonic_ms() + kStepLimitMs;
    while (c->work_conns.used(0) && !c->work_conns[0].bridging && qv_monotonic_ms() < end)
      serve(50);
    peer.join();
    ok_ = opened && local_.get() >= 0 && c->work_conns[0].bridging;
  }
  ~Bridge() {
    if (client_.c->work_conns.used(0)) work_conn_drop(client_.c, 0);
  }
  bool ok() const { return ok_; }
  int server_fd() const { return server_.get(); }
  int local_fd() const { return local_.get(); }
  bool open() const { return client_.c->work_conns.used(0); }
  uint32_t stream_id() const { return client_.c->work_conns[0].stream_id; }

  // One cycle of the control loop for the slot: wait for what it asks,
  // then let it move bytes.
  void serve(int wait_ms) {
    qv_frp_client *c = client_.c;
    work_conn &w = c->work_conns[0];
    short se = 0, le = 0;
    work_conn_events(w, &se, &le);
    pollfd p[2] = {{w.fd, se, 0}, {w.local_fd, le, 0}};
    int n = work_conn_ready(w) ? 0 : wait_ms;
    poll(p, 2, n);
    work_conn_serve(c, 0, work_ready{se, p[0].revents}, work_ready{le, p[1].revents}, qv_monotonic_ms());
  }

 private:
  RecordClient client_;
  UniqueFd server_ln_, local_ln_, server_, local_;
  bool ok_ = false;
};

// Runs the slot until counter (what the far peer has taken) reaches the
// next kChunk of every iteration; ends the peers and reports the figures.
void run_chunks(benchmark::State &state, Bridge &b, const std::atomic<uint64_t> &counter,
                std::thread &source, std::thread &sink, std::atomic<bool> *quit) {
  uint64_t target = 0;
  for (auto _ : state) {
    target += kChunk;
    const int64_t end = qv_monotonic_ms() + kStepLimitMs;
    while (counter < target && b.open() && qv_monotonic_ms() < end) b.serve(100);
    if (counter < target) {
      state.SkipWithError("bytes stopped arriving");
      break;
    }
  }
  if (quit) *quit = true;
  shutdown(b.server_fd(), SHUT_RDWR);
  shutdown(b.local_fd(), SHUT_RDWR);
  source.join();
  sink.join();
  const double bytes = static_cast<double>(state.iterations() * kChunk);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GiB"] =
      benchmark::Counter(bytes / (1 << 30), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Server to local: the peer sends data frames of state.range(0) payload
// bytes within the window it is granted; the local service drains.
void BM_FramesToLocal(benchmark::State &state) {
  const uint32_t frame = static_cast<uint32_t>(state.range(0));
  Bridge b;
  if (!b.ok()) {
    state.SkipWithError("work connection did not reach bridging");
    return;
  }
  std::atomic<bool> quit{false};
  std::atomic<uint64_t> delivered{0};
  std::thread source([&] {
    std::vector<uint8_t> out(kYamuxHeaderSize + frame, 0x5a);
    put_header(out.data(), kYamuxTypeData, 0, b.stream_id(), frame);
    int64_t window = kYamuxInitialWindow - static_cast<int64_t>(kStartPayload);
    uint8_t in[4096];
    size_t in_len = 0;
    while (!quit) {
      pollfd p{b.server_fd(), static_cast<short>(POLLIN | (window >= frame ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 100) < 0) return;
      if (p.revents & POLLIN) {
        ssize_t r = recv(b.server_fd(), in + in_len, sizeof in - in_len, MSG_DONTWAIT);
        if (r <= 0) return;
        in_len += static_cast<size_t>(r);
        size_t off = 0;
        for (; in_len - off >= kYamuxHeaderSize; off += kYamuxHeaderSize) {
          yamux_header h = yamux_decode_header(in + off);
          if (h.type == kYamuxTypeWindowUpdate) window += h.length;
        }
        memmove(in, in + off, in_len - off);
        in_len -= off;
      }
      if ((p.revents & POLLOUT) && window >= frame) {
        if (!write_all(b.server_fd(), out.data(), out.size())) return;
        window -= frame;
      }
    }
  });
  std::thread sink([&] {
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      ssize_t r = recv(b.local_fd(), buf.data(), buf.size(), 0);
      if (r <= 0) return;
      delivered += static_cast<uint64_t>(r);
    }
  });
  run_chunks(state, b, delivered, source, sink, &quit);
}
BENCHMARK(BM_FramesToLocal)->ArgName("frame")->Arg(4096)->Arg(32768)->Arg(131072);

// Local to server: the local service writes as fast as it can; the slot
// reads it into frames and sends them; the peer takes the frames and grants
// window back for what it read.
void BM_FramesToServer(benchmark::State &state) {
  Bridge b;
  if (!b.ok()) {
    state.SkipWithError("work connection did not reach bridging");
    return;
  }
  std::atomic<uint64_t> received{0};
  std::thread source([&] {
    std::vector<uint8_t> buf(256 << 10, 0xa5);
    while (write_all(b.local_fd(), buf.data(), buf.size())) {
    }
  });
  std::thread sink([&] {
    std::vector<uint8_t> buf(1 << 20);
    uint8_t h[kYamuxHeaderSize];
    uint64_t ungranted = 0;
    while (read_all(b.server_fd(), h, sizeof h)) {
      yamux_header f = yamux_decode_header(h);
      if (f.type != kYamuxTypeData) continue;
      for (uint32_t left = f.length; left > 0;) {
        ssize_t r = recv(b.server_fd(), buf.data(), std::min<size_t>(left, buf.size()), 0);
        if (r <= 0) return;
        left -= static_cast<uint32_t>(r);
      }
      received += f.length;
      ungranted += f.length;
      if (ungranted >= kYamuxInitialWindow / 2) {
        put_header(h, kYamuxTypeWindowUpdate, 0, f.stream_id, static_cast<uint32_t>(ungranted));
        if (!write_all(b.server_fd(), h, sizeof h)) return;
        ungranted = 0;
      }
    }
  });
  run_chunks(state, b, received, source, sink, nullptr);
}
BENCHMARK(BM_FramesToServer);

}  // namespace
