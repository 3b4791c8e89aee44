// Fuzzes the non-blocking yamux engine: the input is a script of server
// frames (well-formed or not) for a handful of streams, delivered in pieces
// the input chooses, interleaved with owner-side events (streams added and
// removed, data queued through every queueing call, flushes, the peer's
// EOF) and handlers that remove streams from inside their calls. Checks,
// against a reference parse of the same bytes, what each stream received,
// that no removed handler is called, the buffers' bounds and what the
// engine wrote.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "util/unique_fd.h"
#include "wire/mux.h"

using namespace qvfuzz;
using qvutil::UniqueFd;

namespace {

constexpr int kMaxOps = 1024;
constexpr size_t kMaxWire = 4u << 20;
constexpr size_t kMaxStreams = 8;
constexpr size_t kNever = SIZE_MAX;

uint32_t be32_at(const std::string &s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// The server's bytes as a reader that keeps the framing sees them: where
// each data payload lies and for which stream, and the pings with SYN.
struct Reference {
  struct Segment {
    size_t from, to;
    uint32_t stream;
  };
  std::vector<Segment> segments;
  std::vector<std::pair<size_t, uint32_t>> pings;  // header end, value
  // What a stream hears besides payload: window updates (w), FINs (f) and
  // GoAways (g, any stream), from where the header starts to where the
  // frame ends.
  struct Event {
    char kind;
    uint32_t stream;
    size_t header, end;
  };
  std::vector<Event> events;
  // How many of kind a stream in the table from wire position from on
  // hears by the time the reader has reached position to.
  size_t count(char kind, uint32_t id, size_t from, size_t to) const {
    size_t n = 0;
    for (const Event &e : events)
      n += e.kind == kind && (kind == 'g' || e.stream == id) && e.header >= from && e.end <= to;
    return n;
  }

  explicit Reference(const std::string &wire) {
    size_t at = 0;
    while (at + kYamuxHeaderSize <= wire.size()) {
      const uint8_t type = static_cast<uint8_t>(wire[at + 1]);
      const uint16_t flags = static_cast<uint16_t>(static_cast<uint8_t>(wire[at + 2]) << 8 |
                                                   static_cast<uint8_t>(wire[at + 3]));
      const uint32_t id = be32_at(wire, at + 4), len = be32_at(wire, at + 8);
      const size_t header = at;
      at += kYamuxHeaderSize;
      if (type == kYamuxTypePing && (flags & kYamuxFlagSyn)) pings.emplace_back(at, len);
      if (type == kYamuxTypeWindowUpdate) events.push_back({'w', id, header, at});
      if (type == kYamuxTypeGoAway) events.push_back({'g', 0, header, at});
      if (type != kYamuxTypeData) continue;
      const size_t to = at + std::min<size_t>(len, wire.size() - at);
      if ((flags & kYamuxFlagFin) && !(flags & kYamuxFlagRst) && to - at == len)
        events.push_back({'f', id, header, to});
      if (to > at) segments.push_back({at, to, id});
      at = to;
    }
  }
  // The payload of stream id between wire positions from and to.
  std::string payload(const std::string &wire, uint32_t id, size_t from, size_t to) const {
    std::string out;
    for (const Segment &s : segments) {
      if (s.stream != id) continue;
      const size_t a = std::max(s.from, from), b = std::min(s.to, to);
      if (a < b) out.append(wire, a, b - a);
    }
    return out;
  }
};

bool is_prefix(const std::string &head, const std::string &whole) {
  return head.size() <= whole.size() && whole.compare(0, head.size(), head) == 0;
}

// Payload bytes from a fixed table, so that a lost, doubled or moved piece
// shows; built once.
constexpr size_t kPatternSize = 4 * kYamuxMaxFramePayload + 512;
const char *pattern_at(size_t offset) {
  static const std::string table = [] {
    std::string t(kPatternSize, '\0');
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>(i * 131 + (i >> 9));
    return t;
  }();
  return table.data() + offset;
}

struct Harness;

// A stream's owner. It checks the calls' order on its own (headers at frame
// boundaries, payload within its frame, FIN after its frame's last byte,
// nothing after its removal) and, when its count runs out, removes itself
// or another stream from inside the call.
struct Owner : MuxHandler {
  Harness *hz;
  uint32_t id;
  size_t added_at;
  // Where it left the table: known exactly when the owner removed it
  // between reads; a range when it went inside a read.
  size_t gone_lo = kNever, gone_hi = kNever;
  bool removed = false;
  bool removed_in_read = false;
  std::string got;
  std::vector<std::pair<const uint8_t *, std::string>> views;
  bool frame_known = false;  // a header of its own was seen
  uint32_t frame_left = 0;
  bool fin_due = false;
  int conn_ends = 0;
  size_t updates = 0, fins = 0, goaways = 0;
  uint8_t countdown, act;

  Owner(Harness *h, uint32_t stream, size_t at, uint8_t count, uint8_t action)
      : hz(h), id(stream), added_at(at), countdown(count), act(action) {}

  void call();  // every call: the removal check and the handler's own action
  bool on_header(const yamux_header &h) override {
    call();
    QV_FUZZ_CHECK(h.stream_id == id);
    QV_FUZZ_CHECK(h.type == kYamuxTypeData || h.type == kYamuxTypeWindowUpdate);
    if (frame_known) QV_FUZZ_CHECK(frame_left == 0 && !fin_due);
    if (h.type == kYamuxTypeWindowUpdate) ++updates;
    if (h.type == kYamuxTypeData) {
      frame_known = true;
      frame_left = h.length;
      fin_due = (h.flags & kYamuxFlagFin) && !(h.flags & kYamuxFlagRst);
    }
    act_now();
    return !removed;
  }
  bool on_payload(const uint8_t *p, size_t n) override;
  bool on_fin() override {
    call();
    QV_FUZZ_CHECK(frame_known && fin_due && frame_left == 0);
    fin_due = false;
    ++fins;
    act_now();
    return !removed;
  }
  bool on_goaway(uint32_t) override {
    call();
    ++goaways;
    act_now();
    return !removed;
  }
  bool on_parsed() override {
    call();
    for (const auto &v : views) QV_FUZZ_CHECK(memcmp(v.first, v.second.data(), v.second.size()) == 0);
    views.clear();
    act_now();
    return !removed;
  }
  void on_conn_end(bool) override {
    call();
    ++conn_ends;
    QV_FUZZ_CHECK(conn_ends == 1);
    act_now();
  }
  void act_now();
};

struct Harness {
  UniqueFd near, peer;
  MuxConn *m = nullptr;
  std::string wire;      // every server byte the script made
  size_t delivered = 0;  // of which the socket took this many
  bool eof = false;
  size_t pos = 0;        // the engine's parse position when last known
  bool pos_known = true;  // false once a read failed inside a parse
  std::vector<std::unique_ptr<Owner>> owners;
  std::map<uint32_t, std::string> queued;  // data queued per stream
  size_t updates_queued = 0;
  std::string out;  // what the engine wrote
  int64_t now = 1;

  Harness(bool small_sndbuf) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    near.reset(sv[0]);
    peer.reset(sv[1]);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    if (small_sndbuf) {
      int small = 4096;
      setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    m = mux_new(sv[0], nullptr, false);
    if (!m) abort();
  }
  ~Harness() { mux_free(m); }

  Owner *live(size_t i) {
    size_t k = 0;
    for (auto &o : owners)
      if (!o->removed && k++ == i) return o.get();
    return nullptr;
  }
  size_t live_count() const {
    size_t n = 0;
    for (const auto &o : owners) n += !o->removed;
    return n;
  }
  // A stream id chosen by sel: one in the table, or any small id (one not
  // opened yet, an even one, one removed).
  uint32_t pick(uint8_t sel) {
    const size_t n = live_count();
    if (n > 0 && !(sel & 0x80)) return live(sel % n)->id;
    return sel & 0x1f;
  }
  // Where the engine is in the wire: what it read less what it holds.
  size_t parse_pos() const {
    int inq = 0;
    if (ioctl(near.get(), FIONREAD, &inq) != 0) abort();
    return delivered - static_cast<size_t>(inq) - m->in_len;
  }
  void check_bounds() const {
    QV_FUZZ_CHECK(m->in_len <= kMuxInCap);
    QV_FUZZ_CHECK(m->up_off <= m->up_len && m->up_len <= kMuxUpCap);
  }

  void add(uint8_t count, uint8_t action) {
    if (m->gone || live_count() >= kMaxStreams) return;
    const uint32_t id = mux_next_id(m);
    owners.push_back(std::make_unique<Owner>(this, id, parse_pos(), count, action));
    if (!mux_add_stream(m, id, owners.back().get())) abort();
  }
  void remove(Owner *o, bool in_read) {
    mux_remove_stream(m, o->id);
    o->removed = true;
    o->removed_in_read = in_read;
    o->views.clear();
    if (!in_read) o->gone_lo = o->gone_hi = m->gone ? kNever : parse_pos();
  }

  void deliver(size_t k, size_t budget) {
    if (!eof && delivered < wire.size()) {
      const size_t n = k == 0 ? wire.size() - delivered : std::min(k, wire.size() - delivered);
      ssize_t r = send(peer.get(), wire.data() + delivered, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) delivered += static_cast<size_t>(r);
    }
    const bool was_gone = m->gone;
    const size_t before = pos;
    const int rc = mux_read(m, budget);
    QV_FUZZ_CHECK(rc == 0 || rc == 1 || rc == -1);
    QV_FUZZ_CHECK((rc == 0) == !m->gone);
    if (rc == 1) QV_FUZZ_CHECK(eof && !was_gone);
    QV_FUZZ_CHECK(m->in_len < kYamuxHeaderSize);  // only a partial header stays
    // A failure inside the parse (a ping answer with no room) leaves the
    // position open; the end of input leaves it known.
    const bool known = !m->gone || (rc == 1 && !was_gone);
    if (!was_gone && known) pos = parse_pos();
    if (!was_gone && !known) pos_known = false;
    for (auto &o : owners) {
      if (!o->removed) QV_FUZZ_CHECK(o->views.empty());  // told on_parsed
      if (o->removed_in_read && o->gone_lo == kNever && o->gone_hi == kNever) {
        o->gone_lo = before;
        o->gone_hi = known && !was_gone ? pos : wire.size();
      }
    }
  }

  void flush(bool peer_reads) {
    const bool was_gone = m->gone;
    const bool ok = mux_flush(m, ++now);
    QV_FUZZ_CHECK(ok == !m->gone);
    if (was_gone) QV_FUZZ_CHECK(!ok);
    if (ok) QV_FUZZ_CHECK((m->stalled_ms != 0) == mux_up_waiting(m));
    if (peer_reads) drain();
  }
  void drain() {
    char buf[65536];
    for (;;) {
      ssize_t r = recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
  }

  // Payload for a stream that shows where in its data each byte belongs.
  std::string filler(uint32_t stream, size_t n) {
    return std::string(pattern_at((stream * 31 + queued[stream].size()) % 256), n);
  }

  // Data through the payload places, as a local service's read fills them.
  void queue_places(uint32_t stream, size_t want) {
    const size_t room = mux_payload_room(m);
    QV_FUZZ_CHECK((room > 0) == mux_has_room(m));
    const size_t n = std::min(want, room);
    if (n == 0) return;
    const size_t start = m->up_len;
    const std::string p = filler(stream, n);
    for (size_t off = 0, place = 0; off < n; off += kYamuxMaxFramePayload, ++place) {
      uint8_t *at = mux_payload_at(m, static_cast<int>(place));
      QV_FUZZ_CHECK(at >= m->up + m->up_len && at + std::min<size_t>(kYamuxMaxFramePayload, n - off) <= m->up + kMuxUpCap);
      memcpy(at, p.data() + off, std::min<size_t>(kYamuxMaxFramePayload, n - off));
    }
    mux_commit_data(m, stream, n);
    QV_FUZZ_CHECK(m->up_len == start + n + kYamuxHeaderSize * ((n + kYamuxMaxFramePayload - 1) / kYamuxMaxFramePayload));
    if (!m->gone) queued[stream] += p;
  }
  void queue_other(uint32_t stream, uint8_t kind, uint8_t len) {
    if (kind & 1) {
      const bool ok = mux_queue_frame(m, kYamuxTypeWindowUpdate, kind >> 4, stream, len);
      if (ok && !m->gone) ++updates_queued;
      return;
    }
    const std::string p = filler(stream, static_cast<size_t>(len) * 64);
    if (mux_queue_data(m, stream, 0, p.data(), p.size()) && !m->gone) queued[stream] += p;
  }

  // Everything queued goes out while the peer reads.
  void flush_all() {
    for (int i = 0; i < 10000 && !m->gone && mux_up_waiting(m); ++i) {
      flush(true);
      if (mux_up_waiting(m)) {
        pollfd p{near.get(), POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
    drain();
  }

  // What the engine wrote: whole frames, each stream's data as queued, and
  // one answer per ping with SYN that it parsed, in order.
  void check_out(const Reference &ref) {
    std::map<uint32_t, std::string> data;
    std::vector<uint32_t> pongs;
    size_t updates = 0;
    size_t at = 0;
    while (at + kYamuxHeaderSize <= out.size()) {
      QV_FUZZ_CHECK(out[at] == 0);
      const uint8_t type = static_cast<uint8_t>(out[at + 1]);
      const uint32_t id = be32_at(out, at + 4), len = be32_at(out, at + 8);
      at += kYamuxHeaderSize;
      if (type == kYamuxTypeData) {
        QV_FUZZ_CHECK(len <= kYamuxMaxFramePayload && at + len <= out.size());
        data[id].append(out, at, len);
        at += len;
      } else if (type == kYamuxTypePing) {
        QV_FUZZ_CHECK(out[at - 10] == 0 && out[at - 9] == 2 && id == 0);
        pongs.push_back(len);
      } else {
        QV_FUZZ_CHECK(type == kYamuxTypeWindowUpdate);
        ++updates;
      }
    }
    QV_FUZZ_CHECK(at == out.size());
    for (const auto &q : queued) QV_FUZZ_CHECK(data[q.first] == q.second);
    for (const auto &d : data) QV_FUZZ_CHECK(d.second.empty() || queued.count(d.first));
    QV_FUZZ_CHECK(updates == updates_queued);
    std::vector<uint32_t> want;
    for (const auto &p : ref.pings)
      if (p.first <= pos) want.push_back(p.second);
    QV_FUZZ_CHECK(pongs == want);
  }
};

void Owner::call() { QV_FUZZ_CHECK(!removed); }

bool Owner::on_payload(const uint8_t *p, size_t n) {
  call();
  QV_FUZZ_CHECK(n > 0);
  QV_FUZZ_CHECK(p >= hz->m->in && p + n <= hz->m->in + kMuxInCap);
  if (frame_known) {
    QV_FUZZ_CHECK(n <= frame_left);
    frame_left -= static_cast<uint32_t>(n);
  }
  got.append(reinterpret_cast<const char *>(p), n);
  views.emplace_back(p, std::string(reinterpret_cast<const char *>(p), n));
  act_now();
  return !removed;
}

void Owner::act_now() {
  if (countdown == 0 || --countdown != 0 || removed) return;
  if (act & 1) {
    hz->remove(this, true);
    return;
  }
  // Another stream: the (act >> 1)-th one still in the table.
  const size_t n = hz->live_count();
  Owner *o = hz->live((act >> 1) % n);
  if (o && o != this) hz->remove(o, true);
}

// Appends a header to the wire.
void put_header(std::string &w, uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
  w += yamux_hdr(type, flags, id, len);
}

void run(Input &in) {
  const uint8_t setup = in.byte();
  Harness hz(setup & 1);
  for (int i = 0; i < 1 + ((setup >> 1) & 7); ++i) {
    const uint8_t count = in.byte();
    hz.add(count, in.byte());
  }
  for (int op = 0; op < kMaxOps && in.left() > 0; ++op) {
    const uint8_t code = in.byte();
    if (hz.wire.size() > kMaxWire) break;
    switch (code % 10) {
      case 0: {  // a data frame with its whole payload
        const uint32_t id = hz.pick(in.byte());
        const uint16_t flags = in.byte() & 0xf;
        const size_t len = in.u16();
        put_header(hz.wire, kYamuxTypeData, flags, id, static_cast<uint32_t>(len));
        hz.wire.append(pattern_at(in.byte()), len);
        break;
      }
      case 1: {  // any header, its length not followed by that much
        const uint8_t type = in.byte();
        const uint16_t flags = in.u16();
        const uint32_t id = hz.pick(in.byte());
        const uint32_t len = static_cast<uint32_t>(in.u16()) << 16 | in.u16();
        put_header(hz.wire, type % 6, flags, id, len);
        break;
      }
      case 2: {  // raw bytes
        size_t n = 0;
        const uint8_t *p = in.take(in.byte() % 64, &n);
        hz.wire.append(reinterpret_cast<const char *>(p), n);
        break;
      }
      case 3: {  // session frames
        const uint8_t k = in.byte();
        const uint32_t v = in.u16();
        if (k % 3 == 0) put_header(hz.wire, kYamuxTypePing, kYamuxFlagSyn, 0, v);
        if (k % 3 == 1) put_header(hz.wire, kYamuxTypePing, kYamuxFlagAck, 0, v);
        if (k % 3 == 2) put_header(hz.wire, kYamuxTypeGoAway, 0, 0, v);
        // A window update for a stream in the table.
        if (k & 0x80) put_header(hz.wire, kYamuxTypeWindowUpdate, k & 0xf, hz.pick(k & 0x7f), v);
        break;
      }
      case 4: {  // the socket takes some of the wire and the engine reads
        const size_t k = in.u16();
        const uint8_t b = in.byte();
        hz.deliver(k, b == 0 ? kMuxInCap : static_cast<size_t>(b) * 256);
        break;
      }
      case 5: {  // the owner closes a stream
        const size_t n = hz.live_count();
        const uint8_t sel = in.byte();
        if (n > 0) hz.remove(hz.live(sel % n), false);
        break;
      }
      case 6: {
        const uint8_t count = in.byte();
        hz.add(count, in.byte());
        break;
      }
      case 7: {  // a local service's read into the payload places
        const uint32_t id = hz.pick(in.byte());
        hz.queue_places(id, static_cast<size_t>(in.u16()) * 4 + 1);
        break;
      }
      case 8: {
        const uint32_t id = hz.pick(in.byte());
        const uint8_t kind = in.byte();
        hz.queue_other(id, kind, in.byte());
        break;
      }
      default: {
        const uint8_t f = in.byte();
        if (f & 2 && !hz.eof) {
          hz.eof = true;
          shutdown(hz.peer.get(), SHUT_WR);
        }
        hz.flush(f & 1);
        break;
      }
    }
    hz.check_bounds();
  }

  // The rest of the wire as more reads, everything queued written out.
  for (int i = 0; i < 1000 && !hz.m->gone && hz.delivered < hz.wire.size(); ++i) hz.deliver(0, kMuxInCap);
  if (!hz.m->gone) hz.deliver(0, kMuxInCap);
  if (!hz.m->gone) {
    hz.flush_all();
    QV_FUZZ_CHECK(hz.m->gone || !mux_up_waiting(hz.m));
  }
  hz.check_bounds();
  const Reference ref(hz.wire);
  if (!hz.m->gone) hz.check_out(ref);

  // Each stream got exactly its payload between its addition and its
  // removal, as far as the engine parsed; where a removal (or a failure)
  // came inside a read, at least what came before that read and at most
  // what was sent.
  for (const auto &o : hz.owners) {
    size_t lo = hz.pos, hi = hz.pos;
    if (!hz.pos_known) hi = hz.wire.size();
    if (o->removed) {
      lo = o->gone_lo == kNever ? o->added_at : std::max(o->gone_lo, o->added_at);
      hi = o->gone_hi == kNever ? hz.wire.size() : std::max(o->gone_hi, o->added_at);
    }
    QV_FUZZ_CHECK(is_prefix(ref.payload(hz.wire, o->id, o->added_at, lo), o->got));
    QV_FUZZ_CHECK(is_prefix(o->got, ref.payload(hz.wire, o->id, o->added_at, hi)));
    // A stream that stayed heard every window update, FIN and GoAway
    // parsed while it was in the table.
    if (o->removed || !hz.pos_known) continue;
    QV_FUZZ_CHECK(o->updates == ref.count('w', o->id, o->added_at, hz.pos));
    QV_FUZZ_CHECK(o->fins == ref.count('f', o->id, o->added_at, hz.pos));
    QV_FUZZ_CHECK(o->goaways == ref.count('g', o->id, o->added_at, hz.pos));
  }

  // The end: every stream still in the table hears it once.
  mux_end(hz.m, false);
  for (const auto &o : hz.owners) {
    QV_FUZZ_CHECK(o->conn_ends <= 1);
    if (!o->removed) QV_FUZZ_CHECK(o->conn_ends == 1);
  }
  QV_FUZZ_CHECK(!mux_flush(hz.m, hz.now));
  QV_FUZZ_CHECK(mux_events(hz.m) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quiet_logs();
  return 0;
}

// Input: a set-up byte (bit 0 a small send buffer, bits 1-3 the streams
// opened first, less one), two bytes per stream opened (a call count and
// an action: remove itself or another stream after that many calls), then
// one op byte and its arguments per step.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  run(in);
  return 0;
}
