// Fuzzes one work connection's state machine: work_conn_open dials a
// listening socket that plays the server, the fuzz input is a script of
// server bytes, local-service bytes, half-closes, closes, a local side that
// stops reading and a clock that jumps, and work_conn_serve is driven with
// real readiness as the control loop drives it. Checks what reaches either
// side, the windows both ways, the slot's buffers and that every
// descriptor is closed in the end.
#include <sys/un.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/unix_listener.h"
#include "work/work_conn.h"
#include "work/work_events.h"
#include "work/work_io.h"
#include "work/work_open.h"

using namespace qvfuzz;
using qvutil::UniqueFd;

namespace {

constexpr int kMaxOps = 64;
constexpr int kCyclesPerOp = 3;
constexpr int kFinalCycles = 8;
constexpr uint32_t kStreamId = 1;
constexpr char kRunId[] = "fuzz-run";

// The stand-in server and local service; a listener that cannot be set up
// ends the run.
struct Listener : qvtest::UnixListener {
  explicit Listener(const char *tag) : UnixListener(tag) {
    if (!ok) abort();
  }
  void clear() {
    for (int fd_ = accept_one(); fd_ >= 0; fd_ = accept_one()) close(fd_);
  }
};

Listener *g_server;
Listener *g_local;
constexpr int kFdsWatched = 256;

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

uint32_t be32_at(const std::string &s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// A byte stream of yamux frames read as a peer would: stream 1's payload
// in order, and the window increments for stream 1.
struct Frames {
  std::string payload;
  uint64_t increments = 0;
  bool well_formed = true;
  std::string first_header;
};

Frames read_frames(const std::string &wire) {
  Frames f;
  size_t at = 0;
  while (at + 12 <= wire.size()) {
    if (f.first_header.empty()) f.first_header = wire.substr(at, 12);
    const uint8_t version = static_cast<uint8_t>(wire[at]), type = static_cast<uint8_t>(wire[at + 1]);
    const uint32_t id = be32_at(wire, at + 4), len = be32_at(wire, at + 8);
    if (version != 0 || type > 3) f.well_formed = false;
    at += 12;
    if (type == kYamuxTypeWindowUpdate && id == kStreamId) f.increments += len;
    if (type != kYamuxTypeData) continue;
    const size_t take = std::min<size_t>(len, wire.size() - at);
    if (id == kStreamId) f.payload.append(wire, at, take);
    at += take;
  }
  return f;
}

// The stream's bytes after its first frp message (9-byte header and body),
// or empty when that message is not complete.
std::string after_first_message(const std::string &stream, uint8_t *type) {
  *type = stream.empty() ? 0 : static_cast<uint8_t>(stream[0]);
  if (stream.size() < kFrpMsgHeaderSize) return std::string();
  uint64_t body = 0;
  for (size_t i = 1; i < kFrpMsgHeaderSize; ++i) body = body << 8 | static_cast<uint8_t>(stream[i]);
  if (body > kFrpMaxBody || stream.size() < kFrpMsgHeaderSize + body) return std::string();
  return stream.substr(kFrpMsgHeaderSize + body);
}

bool is_prefix(const std::string &head, const std::string &whole) {
  return head.size() <= whole.size() && whole.compare(0, head.size(), head) == 0;
}

// One run of the script against one slot.
class Run {
 public:
  Run(qv_frp_client *c, bool tls, bool small_buffers)
      : c_(c), tls_(tls), small_buffers_(small_buffers) {}

  void op(uint8_t code, uint8_t arg, Input &in) {
    switch (code % 9) {
      case 0: {  // server bytes from the input
        size_t n = 0;
        const uint8_t *p = in.take(1u + arg, &n);
        to_server(std::string(reinterpret_cast<const char *>(p), n));
        break;
      }
      case 1:  // payload filler from the server, 256 bytes to 64 KiB
        to_server(filler(static_cast<size_t>(1 + arg) * 256, 's'));
        break;
      case 2: {  // local service bytes from the input
        size_t n = 0;
        const uint8_t *p = in.take(1u + arg, &n);
        to_local(std::string(reinterpret_cast<const char *>(p), n));
        break;
      }
      case 3:
        to_local(filler(static_cast<size_t>(1 + arg) * 256, 'l'));
        break;
      case 4:
        if (srv_.valid()) shutdown(srv_.get(), SHUT_WR);
        break;
      case 5:
        if (loc_.valid()) shutdown(loc_.get(), SHUT_WR);
        break;
      case 6:  // a side goes away entirely
        if (arg & 1) {
          collect();
          srv_.reset();
          server_closed_ = true;
        } else if (loc_.valid()) {
          collect();
          loc_.reset();
          local_closed_ = true;
        }
        break;
      case 7:
        local_reads_ = !local_reads_;
        break;
      default:
        clock_ms_ += (1 + arg) * 500;
        break;
    }
    for (int i = 0; i < kCyclesPerOp; ++i) cycle();
  }

  void finish() {
    local_reads_ = true;
    for (int i = 0; i < kFinalCycles; ++i) cycle();
  }

  // Readiness as the control loop collects it, then one turn of the slot.
  void cycle() {
    if (c_->work_conns.used(0)) {
      work_conn &w = c_->work_conns[0];
      if (small_buffers_) {
        shrink(w.fd, &shrunk_server_);
        shrink(w.local_fd, &shrunk_local_);
      }
      short se = 0, le = 0;
      work_conn_events(w, &se, &le);
      pollfd p[2] = {{w.fd, se, 0}, {w.local_fd, le, 0}};
      if (se) poll(&p[0], 1, 0);
      if (le) poll(&p[1], 1, 0);
      work_conn_serve(c_, 0, work_ready{se, p[0].revents}, work_ready{le, p[1].revents},
                      qv_monotonic_ms() + clock_ms_);
      if (c_->work_conns.used(0)) check_slot(c_->work_conns[0]);
    }
    collect();
  }

  // What each side saw must follow from what the other side sent.
  void check_streams() const {
    if (tls_) return;
    const Frames down = read_frames(from_server_);
    const Frames up = read_frames(from_client_);
    QV_FUZZ_CHECK(up.well_formed);
    // The stream's SYN comes first.
    QV_FUZZ_CHECK(up.first_header.empty() || up.first_header == yamux_hdr(1, kYamuxFlagSyn, kStreamId, 0));

    // Towards the local service: only what followed StartWorkConn, in order.
    uint8_t first_type = 0;
    const std::string deliverable = after_first_message(down.payload, &first_type);
    QV_FUZZ_CHECK(is_prefix(to_local_seen_, first_type == kFrpMsgStartWorkConn ? deliverable : ""));

    // Towards the server: what the local service wrote, in order, after
    // NewWorkConn when that was sent, within the window granted.
    if (!is_prefix(up.payload, from_local_)) {
      uint8_t type = 0;
      const std::string rest = after_first_message(up.payload, &type);
      QV_FUZZ_CHECK(type == kFrpMsgNewWorkConn);
      const size_t message = up.payload.size() - rest.size();
      if (message > kFrpMsgHeaderSize) {
        const std::string body = up.payload.substr(kFrpMsgHeaderSize, message - kFrpMsgHeaderSize);
        QV_FUZZ_CHECK(body.find(kToken) == std::string::npos);
        QV_FUZZ_CHECK(body.find(std::string("\"run_id\":\"") + kRunId + "\"") != std::string::npos);
        QV_FUZZ_CHECK(body.find("\"privilege_key\":\"") != std::string::npos);
      }
      QV_FUZZ_CHECK(is_prefix(rest, from_local_));
    }
    QV_FUZZ_CHECK(up.payload.size() <= kYamuxInitialWindow + down.increments);
    // The client never opens more window than its largest buffer holds.
    const int64_t open = static_cast<int64_t>(kYamuxInitialWindow) + static_cast<int64_t>(up.increments) -
                         static_cast<int64_t>(down.payload.size());
    QV_FUZZ_CHECK(open <= kWorkMaxWindow);
  }

  void close_sides() {
    srv_.reset();
    loc_.reset();
  }

 private:
  // n bytes of a pattern that never lines up with a frame by accident;
  // made once, as the harness's own loops are slowed by coverage hooks.
  static std::string filler(size_t n, char seed) {
    static const std::string pattern = [] {
      std::string p(64 * 1024 + 256, '\0');
      for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i % 251);
      return p;
    }();
    return pattern.substr(static_cast<uint8_t>(seed), n);
  }

  // A small send buffer on one of the client's sockets: its peer then
  // seems slow, and the slot has to keep bytes and wait for readiness.
  static void shrink(int fd, int *done) {
    if (fd < 0 || *done == fd) return;
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    *done = fd;
  }

  // The slot's buffers stay within their bounds, and the stream never
  // holds more than its window.
  static void check_slot(const work_conn &w) {
    const WorkIo *io = w.io;
    if (!io) return;
    const MuxConn *m = io->mux;
    QV_FUZZ_CHECK(m->in_len <= kMuxInCap);
    QV_FUZZ_CHECK(io->msg_len <= kWorkMsgCap);
    QV_FUZZ_CHECK(m->up_off <= m->up_len && m->up_len <= kMuxUpCap);
    QV_FUZZ_CHECK(io->down_off + io->down_len <= io->down_cap);
    QV_FUZZ_CHECK(io->down_cap <= static_cast<size_t>(kWorkMaxWindow));
    const yamux_stream &st = io->stream;
    if (static_cast<WorkState>(w.state) >= WorkState::WaitStart) {
      QV_FUZZ_CHECK(st.recv_window >= 0);
      const int64_t arriving = m->frame_stream == st.id ? m->frame_left : 0;
      QV_FUZZ_CHECK(st.recv_window + static_cast<int64_t>(io->down_len) + arriving <=
                    static_cast<int64_t>(io->down_cap));
    }
  }

  void accept_sides() {
    if (!srv_.valid() && !server_closed_) srv_.reset(g_server->accept_one());
    if (!loc_.valid() && !local_closed_) loc_.reset(g_local->accept_one());
  }

  // Takes in what the client wrote to either side.
  void collect() {
    accept_sides();
    char buf[65536];
    for (int round = 0; srv_.valid() && round < 64; ++round) {
      ssize_t r = recv(srv_.get(), buf, sizeof buf, 0);
      if (r <= 0) break;
      from_client_.append(buf, static_cast<size_t>(r));
    }
    for (int round = 0; local_reads_ && loc_.valid() && round < 64; ++round) {
      ssize_t r = recv(loc_.get(), buf, sizeof buf, 0);
      if (r <= 0) break;
      to_local_seen_.append(buf, static_cast<size_t>(r));
    }
  }

  // Writes what fits now; the rest waits for the client to read, a few
  // cycles at most, and is dropped after that.
  void write_side(UniqueFd &fd, const std::string &bytes, std::string *record) {
    size_t at = 0;
    for (int tries = 0; fd.valid() && at < bytes.size() && tries < 8; ++tries) {
      ssize_t r = send(fd.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (r > 0) {
        record->append(bytes, at, static_cast<size_t>(r));
        at += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno != EAGAIN) break;
      cycle();
    }
  }
  void to_server(const std::string &bytes) {
    accept_sides();
    write_side(srv_, bytes, &from_server_);
  }
  void to_local(const std::string &bytes) {
    accept_sides();
    write_side(loc_, bytes, &from_local_);
  }

  qv_frp_client *c_;
  bool tls_;
  bool small_buffers_;
  int shrunk_server_ = -1, shrunk_local_ = -1;
  UniqueFd srv_, loc_;
  bool server_closed_ = false, local_closed_ = false;
  bool local_reads_ = true;
  int64_t clock_ms_ = 0;
  std::string from_server_, from_client_, from_local_, to_local_seen_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quiet_logs();
  g_server = new Listener("fuzz-server");
  g_local = new Listener("fuzz-local");
  return 0;
}

// Input: a flags byte (bit 0 verbose; bits 1-3 all set: TLS; bit 4 small
// send buffers on the client's sockets; bit 5 the local service refuses
// connections), then pairs of
// an operation byte and its argument (operations 0 and 2 take 1 + argument
// bytes of the input after them).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.byte();
  const bool tls = (flags & 0x0e) == 0x0e;
  bool open_before[kFdsWatched];
  for (int fd = 0; fd < kFdsWatched; ++fd) open_before[fd] = fd_open(fd);
  {
    Client client(flags & 1, tls);
    qv_frp_client *c = client.c;
    c->server_dial.count = 1;
    c->server_dial.addrs[0] = g_server->addr;
    c->local_dial.count = 1;
    c->local_dial.addrs[0] = g_local->addr;
    if (flags & 0x20) c->local_dial.addrs[0].len = sizeof(sa_family_t);  // unnamed: refused
    c->run_id.set("%s", kRunId);
    c->tls_handshake_limit_ms = 2000;

    Run run(c, tls, flags & 0x10);
    work_conn_open(c);
    run.cycle();
    for (int i = 0; i < kMaxOps && in.left() > 0; ++i) {
      const uint8_t code = in.byte();
      const uint8_t arg = in.byte();
      run.op(code, arg, in);
    }
    run.finish();
    run.check_streams();
    run.close_sides();
  }  // the client is closed here, and with it any slot still open
  g_server->clear();
  g_local->clear();
  for (int fd = 0; fd < kFdsWatched; ++fd) QV_FUZZ_CHECK(fd_open(fd) == open_before[fd]);
  return 0;
}
