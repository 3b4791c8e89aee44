// The non-blocking yamux engine against a peer that writes frames by hand:
// interleaved streams split at every byte, streams removed mid-parse, the
// write queue's limits and frame places, partial writes, EOF and reset, TLS.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/connect.h"
#include "client/test_peers.h"
#include "support/loopback_socket.h"
#include "wire/mux.h"
#include "wire/yamux_peer.h"

namespace {

using namespace wiretest;

// A stream owner that writes down everything it is told. Payload views are
// kept until on_parsed, which checks they still hold the bytes handed over.
// A hook may act (remove streams) at any call; the handler reports its own
// removal through the calls' results.
struct Recorder : MuxHandler {
  MuxConn *m = nullptr;
  uint32_t id = 0;
  std::string payload;
  std::vector<std::string> events;  // each with the payload length at that point
  int conn_ends = 0;
  bool end_failed = false;
  bool removed = false;
  bool called_after_removal = false;
  std::vector<std::pair<const uint8_t *, std::string>> views;
  bool views_moved = false;
  // Called with the event's name before it is recorded; may remove streams.
  std::function<void(Recorder &, const std::string &)> hook;

  Recorder(MuxConn *conn, uint32_t stream) : m(conn), id(stream) {
    EXPECT_TRUE(mux_add_stream(m, id, this));
  }
  void remove() {
    mux_remove_stream(m, id);
    removed = true;
  }
  bool note(const std::string &what) {
    if (removed) called_after_removal = true;
    events.push_back(what + "@" + std::to_string(payload.size()));
    if (hook) hook(*this, what);
    return !removed;
  }
  bool on_header(const yamux_header &h) override {
    return note((h.type == kYamuxTypeData ? "d" : "w") + std::to_string(h.flags) + "/" +
                std::to_string(h.length));
  }
  bool on_payload(const uint8_t *p, size_t n) override {
    if (removed) called_after_removal = true;
    payload.append(reinterpret_cast<const char *>(p), n);
    views.emplace_back(p, std::string(reinterpret_cast<const char *>(p), n));
    if (hook) hook(*this, "payload");
    return !removed;
  }
  bool on_fin() override { return note("fin"); }
  bool on_goaway(uint32_t code) override { return note("goaway" + std::to_string(code)); }
  bool on_parsed() override {
    if (removed) called_after_removal = true;
    for (const auto &v : views)
      if (memcmp(v.first, v.second.data(), v.second.size()) != 0) views_moved = true;
    views.clear();
    if (hook) hook(*this, "parsed");
    return !removed;
  }
  void on_conn_end(bool failed) override {
    if (removed) called_after_removal = true;
    ++conn_ends;
    end_failed = failed;
    if (hook) hook(*this, "end");
  }
};

struct MuxDeleter {
  void operator()(MuxConn *m) const { mux_free(m); }
};
using MuxPtr = std::unique_ptr<MuxConn, MuxDeleter>;

// Connected AF_UNIX pair: a peer's send is in the engine's receive queue
// when it returns, so one mux_read takes all of it.
struct UnixPair {
  int fd[2] = {-1, -1};
  UnixPair() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd));
    timeval tv{10, 0};
    setsockopt(fd[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd[1], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~UnixPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  UnixPair(const UnixPair &) = delete;
  UnixPair &operator=(const UnixPair &) = delete;
  int near() const { return fd[0]; }
  int peer() const { return fd[1]; }
  void send(const uint8_t *p, size_t n) const { ASSERT_TRUE(qvloop::write_all(fd[1], p, n)); }
  void send(const Bytes &b) const { send(b.data(), b.size()); }
  Bytes drain() const {
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
      ssize_t r = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
};

// A loopback TCP pair (for resets, which AF_UNIX has not).
struct TcpPair {
  int near = -1, peer = -1;
  TcpPair() {
    int port = 0;
    int ln = qvloop::listen_on(0, &port, 4);
    EXPECT_GE(ln, 0);
    near = qvloop::dial(port);
    peer = qvloop::accept_next(ln);
    close(ln);
    EXPECT_GE(near, 0);
    EXPECT_GE(peer, 0);
  }
  ~TcpPair() {
    if (near >= 0) close(near);
    if (peer >= 0) close(peer);
  }
  TcpPair(const TcpPair &) = delete;
  TcpPair &operator=(const TcpPair &) = delete;
};

// Reads until mux_read reports the end or deadline; its last result.
int read_until_end(MuxConn *m, int fd) {
  const auto t0 = Clock::now();
  while (seconds_since(t0) < 20) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 200);
    const int r = mux_read(m, kMuxInCap);
    if (r != 0) return r;
  }
  return 0;
}

// ---- Interleaved streams ----

// Streams 1, 3 and 5 with data, FIN with and without payload, window
// updates and a GoAway; stream 7 (not in the table) carries payload that
// looks like frames of stream 1; a ping with SYN, one without, a frame of
// an unknown type.
Bytes interleaved_wire() {
  const Bytes fake = cat({data(1, text("BAD")), data(1, text("WORSE"), 0x4)});
  return cat({
      data(1, text("hello")),
      window_update(3, 1000),
      data(7, fake),
      data(3, text("abc")),
      ping(7),
      data(5, pattern(300, 5)),
      hdr(9, 0, 1, 0),
      data(1, text(" world"), 0x4),
      ping(9, 0x2),
      data(7, {}, 0x4),
      data(3, {}, 0x4),
      window_update(5, 77, 0x2),
      window_update(7, 5),
      data(5, text("tail")),
      go_away(2),
  });
}

struct Expected {
  uint32_t id;
  std::string payload;
  std::vector<std::string> events;
};
std::vector<Expected> interleaved_expected() {
  const Bytes p5 = pattern(300, 5);
  return {
      {1, "hello world", {"d0/5@0", "d4/6@5", "fin@11", "goaway2@11"}},
      {3, "abc", {"w0/1000@0", "d0/3@0", "d4/0@3", "fin@3", "goaway2@3"}},
      {5, std::string(p5.begin(), p5.end()) + "tail", {"d0/300@0", "w2/77@300", "d0/4@300", "goaway2@304"}},
  };
}

// What the peer must read back: the answer to the ping with SYN alone.
const Bytes kPong7 = {0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07};

// One connection with a recorder per stream of interleaved_wire.
struct InterleavedRun {
  UnixPair pair;
  MuxPtr m{mux_new(pair.near(), nullptr, false)};
  std::map<uint32_t, std::unique_ptr<Recorder>> rec;
  InterleavedRun() {
    for (uint32_t id : {1u, 3u, 5u}) rec[id] = std::make_unique<Recorder>(m.get(), id);
  }
  // Sends the pieces [cuts[i], cuts[i+1]) one read each.
  void feed(const Bytes &w, const std::vector<size_t> &cuts) {
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      if (cuts[i + 1] == cuts[i]) continue;
      pair.send(w.data() + cuts[i], cuts[i + 1] - cuts[i]);
      ASSERT_EQ(0, mux_read(m.get(), kMuxInCap));
      ASSERT_LT(m->in_len, kYamuxHeaderSize);  // only a partial header stays
      ASSERT_EQ(nullptr, m->in) << "the input buffer is kept while only a partial header waits";
    }
  }
  void check(const std::string &where) {
    for (const Expected &e : interleaved_expected()) {
      const Recorder &r = *rec[e.id];
      EXPECT_EQ(e.payload, r.payload) << where << " stream " << e.id;
      EXPECT_EQ(e.events, r.events) << where << " stream " << e.id;
      EXPECT_FALSE(r.views_moved) << where << " stream " << e.id;
      EXPECT_TRUE(r.views.empty()) << where << " stream " << e.id << ": no on_parsed after payload";
      EXPECT_EQ(0, r.conn_ends) << where;
    }
    ASSERT_TRUE(mux_flush(m.get(), 1));
    EXPECT_EQ(nullptr, m->up) << where << ": the write queue's buffer is kept once written";
    EXPECT_EQ(kPong7, pair.drain()) << where;
  }
};

TEST(MuxRead, InterleavedStreamsSplitAtEveryByte) {
  const Bytes w = interleaved_wire();
  {
    InterleavedRun run;
    run.feed(w, {0, w.size()});
    run.check("whole");
  }
  {
    InterleavedRun run;
    std::vector<size_t> cuts;
    for (size_t i = 0; i <= w.size(); ++i) cuts.push_back(i);
    run.feed(w, cuts);
    run.check("byte by byte");
  }
  for (size_t k = 1; k < w.size(); ++k) {
    InterleavedRun run;
    run.feed(w, {0, k, w.size()});
    run.check("cut at " + std::to_string(k));
    if (HasFailure()) break;
  }
  for (size_t k = 1; k + 7 < w.size(); k += 5) {  // three reads: a piece in the middle
    InterleavedRun run;
    run.feed(w, {0, k, k + 7, w.size()});
    run.check("cuts at " + std::to_string(k) + "+7");
    if (HasFailure()) break;
  }
}

// A data frame larger than the input buffer reaches its stream whole and
// in order, and the frame after it is read as a frame.
TEST(MuxRead, FrameLargerThanTheInputBuffer) {
  UnixPair pair;
  MuxPtr m(mux_new(pair.near(), nullptr, false));
  Recorder r1(m.get(), 1), r3(m.get(), 3);
  const Bytes big = pattern(3 * kMuxInCap + 17, 9);
  const Bytes w = cat({data(1, big), data(3, text("after"), 0x4)});
  std::thread writer([&] { pair.send(w); });
  const auto t0 = Clock::now();
  while (r3.events.size() < 2 && seconds_since(t0) < 20) {
    pollfd p{pair.near(), POLLIN, 0};
    poll(&p, 1, 200);
    ASSERT_EQ(0, mux_read(m.get(), 64 * 1024));
    ASSERT_LE(m->in_len, kMuxInCap);
  }
  writer.join();
  EXPECT_EQ(std::string(big.begin(), big.end()), r1.payload);
  EXPECT_FALSE(r1.views_moved);
  EXPECT_EQ("after", r3.payload);
  EXPECT_EQ((std::vector<std::string>{"d4/5@0", "fin@5"}), r3.events);
}

// ---- Streams removed while the input is parsed ----

struct RemovalCase {
  const char *name;
  // The recorders by id and the hook installed on one of them.
  uint32_t hooked;
  std::function<void(std::map<uint32_t, std::unique_ptr<Recorder>> &, Recorder &,
                     const std::string &)>
      act;
  // For every stream the payload it must have got (exactly, or as a
  // non-empty prefix when cut mid-frame), and whether it saw its FIN (1),
  // did not (0), or may have, depending on where the reads were cut (-1).
  std::map<uint32_t, std::string> payload;
  std::map<uint32_t, bool> prefix_only;
  std::map<uint32_t, int> gets_fin;
};

// Stream 3's frames are big enough to be cut by small reads: a first data
// frame, a window update, a second data frame with FIN; stream 1's frames
// come around them and after them.
Bytes removal_wire() {
  return cat({data(1, text("one")), data(3, text("three-first-frame")), window_update(3, 10),
              data(1, text("-two")), data(3, text("three-second"), 0x4),
              data(1, text("-end"), 0x4), go_away(4)});
}

const RemovalCase kRemovals[] = {
    {"itself in on_payload", 3,
     [](auto &, Recorder &r, const std::string &what) {
       if (what == "payload") r.remove();
     },
     {{1, "one-two-end"}, {3, "three-first-frame"}},
     {{3, true}},
     {{1, 1}, {3, 0}}},
    {"itself in on_header of data", 3,
     [](auto &, Recorder &r, const std::string &what) {
       if (what[0] == 'd') r.remove();
     },
     {{1, "one-two-end"}, {3, ""}},
     {},
     {{1, 1}, {3, 0}}},
    {"itself in on_header of a window update", 3,
     [](auto &, Recorder &r, const std::string &what) {
       if (what[0] == 'w') r.remove();
     },
     {{1, "one-two-end"}, {3, "three-first-frame"}},
     {},
     {{1, 1}, {3, 0}}},
    {"itself at its FIN header", 3,
     [](auto &, Recorder &r, const std::string &what) {
       if (what == "d4/12") r.remove();
     },
     {{1, "one-two-end"}, {3, "three-first-frame"}},
     {},
     {{1, 1}, {3, 0}}},
    {"another at a header", 1,
     [](auto &recs, Recorder &, const std::string &what) {
       if (what == "d0/4") recs[3]->remove();  // stream 1's second frame
     },
     {{1, "one-two-end"}, {3, "three-first-frame"}},
     {},
     {{1, 1}, {3, 0}}},
    {"another at the end of a parse", 1,
     [](auto &recs, Recorder &, const std::string &what) {
       if (what == "parsed" && !recs[3]->payload.empty()) recs[3]->remove();
     },
     {{1, "one-two-end"}, {3, "three-first-framethree-second"}},
     {{3, true}},
     {{1, 1}, {3, -1}}},
};

TEST(MuxRead, StreamsRemovedMidParse) {
  const Bytes w = removal_wire();
  for (const RemovalCase &c : kRemovals) {
    for (size_t piece : {w.size(), size_t{1}, size_t{5}, size_t{13}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
      UnixPair pair;
      MuxPtr m(mux_new(pair.near(), nullptr, false));
      std::map<uint32_t, std::unique_ptr<Recorder>> recs;
      for (uint32_t id : {1u, 3u}) recs[id] = std::make_unique<Recorder>(m.get(), id);
      recs[c.hooked]->hook = [&recs, &c](Recorder &r, const std::string &what) { c.act(recs, r, what); };
      for (size_t at = 0; at < w.size(); at += piece) {
        pair.send(w.data() + at, std::min(piece, w.size() - at));
        ASSERT_EQ(0, mux_read(m.get(), kMuxInCap));
      }
      for (auto &[id, r] : recs) {
        EXPECT_FALSE(r->called_after_removal) << "stream " << id;
        const std::string &want = c.payload.at(id);
        if (c.prefix_only.count(id)) {
          EXPECT_FALSE(r->payload.empty()) << "stream " << id;
          EXPECT_EQ(0u, want.rfind(r->payload, 0)) << "stream " << id << " got " << r->payload;
        } else {
          EXPECT_EQ(want, r->payload) << "stream " << id;
        }
        bool fin = false;
        for (const auto &e : r->events) fin = fin || e.rfind("fin@", 0) == 0;
        if (c.gets_fin.at(id) >= 0) {
          EXPECT_EQ(c.gets_fin.at(id) == 1, fin) << "stream " << id;
        }
      }
      // The GoAway reached the streams still in the table (a removed one
      // was not called after its removal, above).
      EXPECT_EQ("goaway4@11", recs[1]->events.back());
      if (!recs[3]->removed) {
        EXPECT_EQ(0u, recs[3]->events.back().rfind("goaway4", 0));
      }
      EXPECT_LT(m->in_len, kYamuxHeaderSize);
    }
  }
}

// Stream 1's owner closes stream 3 at the end of a parse that left stream
// 3's frame half read: the frame's rest and its FIN are skipped in the
// next read, and the frame after it is read as a frame.
TEST(MuxRead, AnotherStreamRemovedInsideItsFrame) {
  UnixPair pair;
  MuxPtr m(mux_new(pair.near(), nullptr, false));
  Recorder r1(m.get(), 1), r3(m.get(), 3);
  r1.hook = [&](Recorder &, const std::string &what) {
    if (what == "parsed" && !r3.removed) r3.remove();
  };
  const Bytes w = cat({data(1, text("x")), data(3, text("0123456789"), 0x4), data(1, text("y"), 0x4)});
  const size_t cut = 12 + 1 + 12 + 4;  // four bytes of stream 3's payload
  pair.send(w.data(), cut);
  ASSERT_EQ(0, mux_read(m.get(), kMuxInCap));
  EXPECT_TRUE(r3.removed);
  pair.send(w.data() + cut, w.size() - cut);
  ASSERT_EQ(0, mux_read(m.get(), kMuxInCap));
  EXPECT_EQ("0123", r3.payload);
  EXPECT_FALSE(r3.called_after_removal);
  EXPECT_EQ("xy", r1.payload);
  EXPECT_EQ((std::vector<std::string>{"d0/1@0", "d4/1@1", "fin@2"}), r1.events);
  EXPECT_FALSE(r1.views_moved);
}

// Every owner closes all other streams when it hears the GoAway: whatever
// order the table is walked in, exactly one stream hears it and no removed
// handler is called.
TEST(MuxRead, StreamsRemovedWhileTheGoAwayIsHandedOut) {
  UnixPair pair;
  MuxPtr m(mux_new(pair.near(), nullptr, false));
  std::map<uint32_t, std::unique_ptr<Recorder>> recs;
  for (uint32_t id = 1; id < 40; id += 2) recs[id] = std::make_unique<Recorder>(m.get(), id);
  for (auto &[id, r] : recs)
    r->hook = [&recs](Recorder &self, const std::string &what) {
      if (what.rfind("goaway", 0) != 0) return;
      for (auto &[other, o] : recs)
        if (o.get() != &self && !o->removed) o->remove();
    };
  pair.send(go_away(3));
  ASSERT_EQ(0, mux_read(m.get(), kMuxInCap));
  int heard = 0;
  for (auto &[id, r] : recs) {
    EXPECT_FALSE(r->called_after_removal) << "stream " << id;
    heard += static_cast<int>(r->events.size());
  }
  EXPECT_EQ(1, heard);
  EXPECT_EQ(1u, m->streams.size());
}

// ---- The write queue ----

// Frames the engine wrote, checked to be whole and well-formed.
std::vector<Frame> frames_of(const Bytes &b) { return split_frames(b); }

TEST(MuxQueue, ControlFramesUntilFull) {
  MuxPtr m(mux_new(-1, nullptr, false));
  size_t taken = 0;
  while (mux_queue_frame(m.get(), kYamuxTypeWindowUpdate, 0, 1, static_cast<uint32_t>(taken))) ++taken;
  EXPECT_EQ(kMuxUpCap / kYamuxHeaderSize, taken);
  EXPECT_LE(m->up_len, kMuxUpCap);
  EXPECT_FALSE(mux_has_room(m.get()));
  EXPECT_EQ(0u, mux_payload_room(m.get()));
}

TEST(MuxQueue, DataFramesUntilFull) {
  struct Case {
    const char *name;
    std::vector<size_t> sizes;  // queued in order
    std::vector<bool> taken;
  };
  const size_t fr = kMuxFrameRoom;
  const Case cases[] = {
      {"largest frames", {65535, 65535, 65535, 65535, 65535}, {true, true, true, true, false}},
      {"one past the largest", {65536}, {false}},
      {"the rest to the byte", {65535, 65535, 65535, 65535, kMuxUpCap - 4 * fr - 12}, {true, true, true, true, true}},
      {"one byte past the rest",
       {65535, 65535, 65535, 65535, kMuxUpCap - 4 * fr - 11, 0},
       {true, true, true, true, false, true}},
      {"empty frames", {0, 0}, {true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MuxPtr m(mux_new(-1, nullptr, false));
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const Bytes p = pattern(c.sizes[i], static_cast<uint8_t>(i));
      EXPECT_EQ(c.taken[i], mux_queue_data(m.get(), 3, 0, p.data(), p.size())) << "frame " << i;
      EXPECT_LE(m->up_len, kMuxUpCap);
    }
    size_t expected = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      if (c.taken[i]) expected += kYamuxHeaderSize + c.sizes[i];
    EXPECT_EQ(expected, m->up_len);
    const auto fs = frames_of(Bytes(m->up, m->up + m->up_len));
    size_t k = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      if (!c.taken[i]) continue;
      ASSERT_LT(k, fs.size());
      EXPECT_EQ(hdr(0, 0, 3, static_cast<uint32_t>(c.sizes[i])), fs[k].head);
      EXPECT_EQ(pattern(c.sizes[i], static_cast<uint8_t>(i)), fs[k].payload);
      ++k;
    }
  }
}

// A peer that reads everything the engine writes, on its own thread.
class Collector {
 public:
  explicit Collector(int fd, bool start = true) : fd_(fd) {
    if (start) go();
  }
  ~Collector() { stop(); }
  void go() {
    thread_ = std::thread([this] {
      uint8_t buf[65536];
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) continue;
        std::lock_guard<std::mutex> g(mu_);
        got_.insert(got_.end(), buf, buf + r);
      }
    });
  }
  // Everything read once the engine has written n bytes in all.
  Bytes wait_for(size_t n) {
    const auto t0 = Clock::now();
    while (seconds_since(t0) < 20) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (got_.size() >= n) break;
      }
      sleep_ms(5);
    }
    stop();
    return got_;
  }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  Bytes got_;
  std::thread thread_;
};

// Writes the queue out until nothing waits.
void flush_all(MuxConn *m, int fd) {
  const auto t0 = Clock::now();
  int64_t now = 10;
  while (mux_up_waiting(m) && seconds_since(t0) < 20) {
    ASSERT_TRUE(mux_flush(m, ++now));
    if (!mux_up_waiting(m)) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  ASSERT_FALSE(mux_up_waiting(m));
}

// Payload read straight into the frame places: each commit of n bytes
// gives frames of at most 65535 bytes with the bytes in order, whatever
// was queued before it.
TEST(MuxQueue, PayloadPlacesMakeWellFormedFrames) {
  struct Case {
    const char *name;
    size_t control_before;  // control frames queued first
    std::vector<size_t> commits;
    bool control_after;  // a control frame behind each commit
  };
  const Case cases[] = {
      {"one byte", 0, {1}, true},
      {"just below one frame", 0, {65534}, true},
      {"one whole frame", 0, {65535}, true},
      {"one byte into the second place", 0, {65536}, true},
      {"two whole frames and one byte", 0, {131071}, true},
      {"all the room", 0, {4 * 65535}, true},
      {"behind a control frame", 1, {65536, 3}, true},
      {"behind odd control frames, several commits", 5, {100, 70000, 65535, 1}, true},
      {"committed place by place to the end", 0, {65535, 65535, 65535, 65535}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UnixPair pair;
    MuxPtr m(mux_new(pair.near(), nullptr, false));
    Bytes want;
    for (size_t i = 0; i < c.control_before; ++i) {
      ASSERT_TRUE(mux_queue_frame(m.get(), kYamuxTypeWindowUpdate, 0, 9, static_cast<uint32_t>(i)));
      want = cat({want, window_update(9, static_cast<uint32_t>(i))});
    }
    std::vector<Bytes> payloads;
    for (size_t k = 0; k < c.commits.size(); ++k) {
      const size_t room = mux_payload_room(m.get());
      const size_t n = c.commits[k];
      ASSERT_LE(n, room) << "commit " << k;
      const Bytes p = pattern(n, static_cast<uint8_t>(k * 31));
      for (size_t off = 0, place = 0; off < n; off += kYamuxMaxFramePayload, ++place)
        memcpy(mux_payload_at(m.get(), static_cast<int>(place)), p.data() + off,
               std::min<size_t>(kYamuxMaxFramePayload, n - off));
      mux_commit_data(m.get(), 5, n);
      ASSERT_LE(m->up_len, kMuxUpCap);
      for (size_t off = 0; off < n; off += kYamuxMaxFramePayload) {
        const size_t len = std::min<size_t>(kYamuxMaxFramePayload, n - off);
        want = cat({want, data(5, Bytes(p.begin() + off, p.begin() + off + len))});
      }
      if (!c.control_after) continue;
      ASSERT_TRUE(mux_queue_frame(m.get(), kYamuxTypeWindowUpdate, 0, 9, 1000 + static_cast<uint32_t>(k)));
      want = cat({want, window_update(9, 1000 + static_cast<uint32_t>(k))});
    }
    if (!c.control_after) {
      EXPECT_EQ(0u, mux_payload_room(m.get()));  // every place filled
    }
    Collector peer(pair.peer());
    flush_all(m.get(), pair.near());
    const Bytes got = peer.wait_for(want.size());
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got) << "the frames on the wire differ";
    frames_of(got);  // whole frames only
  }
}

// The room offered for payload is all the queue holds besides the control
// room, in whole frame places, and a full commit of it fits.
TEST(MuxQueue, PayloadRoomEndsAtTheControlRoom) {
  MuxPtr m(mux_new(-1, nullptr, false));
  EXPECT_TRUE(mux_has_room(m.get()));
  EXPECT_EQ(4u * kYamuxMaxFramePayload, mux_payload_room(m.get()));
  ASSERT_TRUE(mux_queue_frame(m.get(), kYamuxTypeWindowUpdate, 0, 1, 0));
  const size_t room = mux_payload_room(m.get());
  EXPECT_EQ(3u * kYamuxMaxFramePayload + (kMuxFrameRoom - kYamuxHeaderSize - kYamuxHeaderSize), room);
  mux_commit_data(m.get(), 1, room);
  EXPECT_EQ(kMuxUpCap - kMuxControlRoom, m->up_len);
  EXPECT_FALSE(mux_has_room(m.get()));
  EXPECT_EQ(0u, mux_payload_room(m.get()));
  size_t control = 0;
  while (mux_queue_frame(m.get(), kYamuxTypeWindowUpdate, 0, 1, 0)) ++control;
  EXPECT_EQ(kMuxControlRoom / kYamuxHeaderSize, control);
}

// Against a peer that does not read (small socket buffers), the queue goes
// out in pieces; frames queued meanwhile, through every queueing call, keep
// the framing whole when the peer reads it all later. stalled_ms tells
// since when nothing moved and is cleared once everything is out.
TEST(MuxFlush, PartialWritesToAPeerThatReadsLate) {
  UnixPair pair;
  int small = 4096;
  ASSERT_EQ(0, setsockopt(pair.near(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  MuxPtr m(mux_new(pair.near(), nullptr, false));
  Bytes want;
  auto queue_payload = [&](size_t n, uint8_t seed) {
    const size_t room = mux_payload_room(m.get());
    n = std::min(n, room);
    const Bytes p = pattern(n, seed);
    for (size_t off = 0, place = 0; off < n; off += kYamuxMaxFramePayload, ++place)
      memcpy(mux_payload_at(m.get(), static_cast<int>(place)), p.data() + off,
             std::min<size_t>(kYamuxMaxFramePayload, n - off));
    mux_commit_data(m.get(), 3, n);
    for (size_t off = 0; off < n; off += kYamuxMaxFramePayload)
      want = cat({want, data(3, Bytes(p.begin() + off,
                                      p.begin() + off + std::min<size_t>(kYamuxMaxFramePayload, n - off)))});
    return n;
  };
  ASSERT_EQ(200000u, queue_payload(200000, 1));
  ASSERT_TRUE(mux_flush(m.get(), 1000));
  ASSERT_TRUE(mux_up_waiting(m.get()));
  EXPECT_EQ(1000, m->stalled_ms);
  EXPECT_GT(m->up_off, 0u);
  EXPECT_LT(m->up_off, m->up_len);
  // Nothing moves while the peer reads nothing: the stall keeps its start.
  ASSERT_TRUE(mux_flush(m.get(), 2000));
  EXPECT_EQ(1000, m->stalled_ms);
  EXPECT_EQ(POLLIN | POLLOUT, mux_events(m.get()));

  // More frames while the front of the queue is written: control frames,
  // a data copy, and payload places that need the queue moved up.
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(mux_queue_frame(m.get(), kYamuxTypeWindowUpdate, 0, 3, i));
    want = cat({want, window_update(3, i)});
  }
  const Bytes copy = pattern(1000, 77);
  ASSERT_TRUE(mux_queue_data(m.get(), 3, 0, copy.data(), copy.size()));
  want = cat({want, data(3, copy)});

  Collector peer(pair.peer(), false);
  sleep_ms(50);
  peer.go();
  // While the peer reads, keep adding payload as room appears.
  const auto t0 = Clock::now();
  size_t added = 0;
  int64_t now = 3000;
  while (added < 300000 && seconds_since(t0) < 20) {
    ASSERT_TRUE(mux_flush(m.get(), ++now));
    if (mux_up_waiting(m.get())) {
      EXPECT_NE(0, m->stalled_ms);
    }
    if (mux_has_room(m.get())) added += queue_payload(300000 - added, static_cast<uint8_t>(added));
    pollfd p{pair.near(), POLLOUT, 0};
    poll(&p, 1, 20);
  }
  EXPECT_EQ(300000u, added);
  flush_all(m.get(), pair.near());
  EXPECT_EQ(0, m->stalled_ms);
  EXPECT_EQ(POLLIN, mux_events(m.get()));
  const Bytes got = peer.wait_for(want.size());
  EXPECT_EQ(want.size(), got.size());
  EXPECT_TRUE(want == got) << "the frames on the wire differ";
}

// Once the socket has taken part of a full queue, the room it freed at the
// front serves control frames too: a ping's answer is queued, not turned
// into a failed connection.
TEST(MuxFlush, ControlFramesUseTheRoomAPartialWriteFreed) {
  UnixPair pair;
  int small = 4096;
  ASSERT_EQ(0, setsockopt(pair.near(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  MuxPtr m(mux_new(pair.near(), nullptr, false));
  Recorder r1(m.get(), 1);
  Bytes want;
  while (mux_queue_frame(m.get(), kYamuxTypeWindowUpdate, 0, 1, 5)) want = cat({want, window_update(1, 5)});
  ASSERT_TRUE(mux_flush(m.get(), 1));
  ASSERT_GT(m->up_off, 0u);
  // The peer pings; its answer goes behind the rest.
  pair.send(ping(42));
  ASSERT_EQ(0, mux_read(m.get(), kMuxInCap));
  EXPECT_FALSE(m->gone);
  EXPECT_EQ(0, r1.conn_ends);
  want = cat({want, pong(42)});
  Collector peer(pair.peer());
  flush_all(m.get(), pair.near());
  const Bytes got = peer.wait_for(want.size());
  EXPECT_TRUE(want == got) << "got " << got.size() << " bytes, want " << want.size();
}

// A peer that pings while it reads nothing at all: once the queue is full
// to the last byte the answer has no room, and the connection ends as
// failed, each stream told once.
TEST(MuxFlush, PingAnswerWithoutRoomEndsTheConnection) {
  UnixPair pair;
  MuxPtr m(mux_new(pair.near(), nullptr, false));
  Recorder r1(m.get(), 1), r3(m.get(), 3);
  while (mux_queue_frame(m.get(), kYamuxTypeWindowUpdate, 0, 1, 5)) {
  }
  pair.send(cat({data(1, text("seen")), ping(1), data(3, text("not seen"))}));
  EXPECT_EQ(-1, mux_read(m.get(), kMuxInCap));
  EXPECT_TRUE(m->gone);
  EXPECT_EQ("seen", r1.payload);
  EXPECT_EQ("", r3.payload);
  for (const Recorder *r : {&r1, &r3}) {
    EXPECT_EQ(1, r->conn_ends);
    EXPECT_TRUE(r->end_failed);
  }
  EXPECT_EQ(0u, m->up_len);
}

// ---- The end of the connection ----

TEST(MuxEnd, PeerEofAndResetReachEveryStreamOnce) {
  struct Case {
    const char *name;
    bool reset;
    int result;
  };
  for (const Case &c : {Case{"EOF", false, 1}, Case{"reset", true, -1}}) {
    SCOPED_TRACE(c.name);
    TcpPair tcp;
    MuxPtr m(mux_new(tcp.near, nullptr, false));
    std::map<uint32_t, std::unique_ptr<Recorder>> recs;
    for (uint32_t id : {1u, 3u, 5u, 7u}) recs[id] = std::make_unique<Recorder>(m.get(), id);
    // Stream 5 goes away when the end reaches stream 3, unless it was told first.
    recs[3]->hook = [&](Recorder &, const std::string &what) {
      if (what == "end" && recs[5]->conn_ends == 0) recs[5]->remove();
    };
    Bytes w = data(1, text("before the end"));
    if (!c.reset) w = cat({w, data(7, text("last"), 0x4)});
    ASSERT_TRUE(qvloop::write_all(tcp.peer, w.data(), w.size()));
    if (c.reset) {
      // Stream 1's frame is read first: a reset may drop unread input.
      const auto t0 = Clock::now();
      while (recs[1]->payload.empty() && seconds_since(t0) < 10) {
        pollfd p{tcp.near, POLLIN, 0};
        poll(&p, 1, 100);
        ASSERT_EQ(0, mux_read(m.get(), kMuxInCap));
      }
      linger lg{1, 0};
      setsockopt(tcp.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(tcp.peer);
    tcp.peer = -1;
    EXPECT_EQ(c.result, read_until_end(m.get(), tcp.near));
    EXPECT_TRUE(m->gone);
    EXPECT_EQ(0, mux_events(m.get()));
    EXPECT_EQ("before the end", recs[1]->payload);
    if (!c.reset) {
      EXPECT_EQ("last", recs[7]->payload);
      EXPECT_EQ("fin@4", recs[7]->events.back());
    }
    for (auto &[id, r] : recs) {
      EXPECT_FALSE(r->called_after_removal) << "stream " << id;
      if (r->removed) {
        EXPECT_EQ(0, r->conn_ends) << "stream " << id;
        continue;
      }
      EXPECT_EQ(1, r->conn_ends) << "stream " << id;
      EXPECT_EQ(c.reset, r->end_failed) << "stream " << id;
    }
    // Nothing more is read, written or told.
    mux_end(m.get(), true);
    EXPECT_FALSE(mux_flush(m.get(), 1));
    for (auto &[id, r] : recs) EXPECT_LE(r->conn_ends, 1) << "stream " << id;
  }
}

// A write to a peer that is gone ends the connection as failed, once.
TEST(MuxEnd, WriteToAResetPeerFails) {
  TcpPair tcp;
  MuxPtr m(mux_new(tcp.near, nullptr, false));
  Recorder r1(m.get(), 1);
  linger lg{1, 0};
  setsockopt(tcp.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(tcp.peer);
  tcp.peer = -1;
  bool ok = true;
  const auto t0 = Clock::now();
  while (ok && seconds_since(t0) < 10) {
    ASSERT_TRUE(mux_queue_frame(m.get(), kYamuxTypeWindowUpdate, 0, 1, 0));
    ok = mux_flush(m.get(), 5);
    if (ok) sleep_ms(10);
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(m->gone);
  EXPECT_EQ(1, r1.conn_ends);
  EXPECT_TRUE(r1.end_failed);
  EXPECT_EQ(-1, mux_read(m.get(), kMuxInCap));
  EXPECT_EQ(1, r1.conn_ends);
}

// ---- TLS ----

// The interleaved streams through TLS, the server writing them in records
// of odd sizes; the ping's answer comes back through TLS.
TEST(MuxTls, InterleavedStreamsInRecordsOfOddSizes) {
  qvtest::TestPki pki;
  const Bytes w = interleaved_wire();
  std::atomic<bool> pong_ok{false};
  std::atomic<bool> quit{false};
  qvtest::TlsServer server(pki.server("server.test"), [&](SSL *ssl, int) {
    size_t at = 0, k = 0;
    const size_t sizes[] = {1, 11, 12, 13, 2, 40, 7};
    while (at < w.size()) {
      const size_t n = std::min(sizes[k++ % 7], w.size() - at);
      if (SSL_write(ssl, w.data() + at, static_cast<int>(n)) <= 0) return;
      at += n;
    }
    uint8_t back[12];
    size_t got = 0;
    while (got < sizeof back) {
      int r = SSL_read(ssl, back + got, static_cast<int>(sizeof back - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    pong_ok = got == sizeof back && Bytes(back, back + got) == kPong7;
    const auto t0 = Clock::now();
    while (!quit && seconds_since(t0) < 30) sleep_ms(20);
  });
  qvtest::ClientHandle client(server.port(), pki.ca_file, "server.test");
  {
    qvtest::StderrCapture quiet;
    ASSERT_EQ(0, connect_server(client.c)) << client->last_error.c_str();
  }
  qv_frp_client *c = client.c;
  MuxPtr m(mux_new(c->sock, c->tls, false));
  std::map<uint32_t, std::unique_ptr<Recorder>> rec;
  for (uint32_t id : {1u, 3u, 5u}) rec[id] = std::make_unique<Recorder>(m.get(), id);
  const auto t0 = Clock::now();
  while (rec[5]->events.size() < 4 && seconds_since(t0) < 20) {
    if (!mux_input_ready(m.get())) {
      pollfd p{c->sock, mux_events(m.get()), 0};
      poll(&p, 1, 200);
    }
    ASSERT_EQ(0, mux_read(m.get(), kMuxInCap));
    ASSERT_LT(m->in_len, kYamuxHeaderSize);
  }
  for (const Expected &e : interleaved_expected()) {
    EXPECT_EQ(e.payload, rec[e.id]->payload) << "stream " << e.id;
    EXPECT_EQ(e.events, rec[e.id]->events) << "stream " << e.id;
    EXPECT_FALSE(rec[e.id]->views_moved);
  }
  flush_all(m.get(), c->sock);
  while (!pong_ok && seconds_since(t0) < 20) sleep_ms(10);
  EXPECT_TRUE(pong_ok.load());
  quit = true;
}

// Reads through m until stream's recorder holds n payload bytes.
void read_payload(MuxConn *m, int fd, const Recorder &r, size_t n) {
  const auto t0 = Clock::now();
  while (r.payload.size() < n && seconds_since(t0) < 20) {
    if (!mux_input_ready(m)) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 200);
    }
    ASSERT_EQ(0, mux_read(m, kMuxInCap));
  }
  ASSERT_EQ(n, r.payload.size());
}

// Between two exchanges a TLS connection sits idle holding neither its
// input buffer nor its write queue's; the second exchange, each way,
// arrives whole, the server's after the pause and its first header in two
// records, the second half only after the client has read (and given its
// buffer back with) the first and another connection has read meanwhile.
TEST(MuxTls, IdleConnectionHoldsNoBufferAndCarriesBothWaysAfterwards) {
  qvtest::TestPki pki;
  const Bytes first = data(1, pattern(70000, 1));
  const Bytes second = data(1, pattern(50000, 2));
  std::atomic<int> stage{0};  // the client: 1 has read the first part, 2 the header's first half
  std::atomic<bool> quit{false};
  std::mutex mu;
  Bytes got_by_server;
  auto wait_stage = [&](int s) {
    const auto t0 = Clock::now();
    while (stage < s && !quit && seconds_since(t0) < 20) sleep_ms(5);
  };
  qvtest::TlsServer server(pki.server("server.test"), [&](SSL *ssl, int) {
    auto read_n = [&](size_t n) {
      uint8_t buf[8192];
      Bytes out;
      while (out.size() < n) {
        int r = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
      }
      std::lock_guard<std::mutex> l(mu);
      got_by_server.insert(got_by_server.end(), out.begin(), out.end());
    };
    if (SSL_write(ssl, first.data(), static_cast<int>(first.size())) <= 0) return;
    read_n(kYamuxHeaderSize + 30000);
    wait_stage(1);
    sleep_ms(100);
    if (SSL_write(ssl, second.data(), 5) <= 0) return;
    wait_stage(2);
    if (SSL_write(ssl, second.data() + 5, static_cast<int>(second.size() - 5)) <= 0) return;
    read_n(kYamuxHeaderSize + 20000);
    while (!quit) sleep_ms(20);
  });
  qvtest::ClientHandle client(server.port(), pki.ca_file, "server.test");
  {
    qvtest::StderrCapture quiet;
    ASSERT_EQ(0, connect_server(client.c)) << client->last_error.c_str();
  }
  qv_frp_client *c = client.c;
  MuxPtr m(mux_new(c->sock, c->tls, false));
  Recorder rec(m.get(), 1);
  const Bytes up1 = pattern(30000, 3), up2 = pattern(20000, 4);
  auto send_up = [&](const Bytes &p) {
    size_t room = mux_payload_room(m.get());
    ASSERT_GE(room, p.size());
    memcpy(mux_payload_at(m.get(), 0), p.data(), p.size());
    mux_commit_data(m.get(), 1, p.size());
    flush_all(m.get(), c->sock);
    EXPECT_EQ(nullptr, m->up) << "the write queue's buffer is kept once written";
  };

  read_payload(m.get(), c->sock, rec, first.size() - kYamuxHeaderSize);
  send_up(up1);
  EXPECT_EQ(nullptr, m->in) << "the input buffer is kept once everything is parsed";
  stage = 1;
  // The pause, then the first five bytes of the next header alone.
  const auto t0 = Clock::now();
  while (m->in_len < 5 && seconds_since(t0) < 20) {
    if (!mux_input_ready(m.get())) {
      pollfd p{c->sock, POLLIN, 0};
      poll(&p, 1, 200);
    }
    ASSERT_EQ(0, mux_read(m.get(), kMuxInCap));
  }
  ASSERT_EQ(5u, m->in_len);
  EXPECT_EQ(nullptr, m->in) << "a partial header keeps the input buffer";
  {
    // Another connection reads meanwhile, with the buffer given back.
    UnixPair other;
    MuxPtr o(mux_new(other.near(), nullptr, false));
    Recorder orec(o.get(), 1);
    other.send(cat({window_update(1, 7, 0x1), data(1, pattern(40000, 5))}));
    ASSERT_EQ(0, mux_read(o.get(), kMuxInCap));
    ASSERT_EQ(40000u, orec.payload.size());
  }
  stage = 2;
  read_payload(m.get(), c->sock, rec, first.size() + second.size() - 2 * kYamuxHeaderSize);
  EXPECT_EQ(nullptr, m->in);
  send_up(up2);

  const Bytes want_down = cat({Bytes(first.begin() + kYamuxHeaderSize, first.end()),
                               Bytes(second.begin() + kYamuxHeaderSize, second.end())});
  EXPECT_TRUE(Bytes(rec.payload.begin(), rec.payload.end()) == want_down) << "the bytes from the server differ";
  const auto t1 = Clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (got_by_server.size() >= 2 * kYamuxHeaderSize + up1.size() + up2.size()) break;
    }
    if (seconds_since(t1) > 20) break;
    sleep_ms(10);
  }
  quit = true;
  std::lock_guard<std::mutex> l(mu);
  EXPECT_TRUE(got_by_server == cat({data(1, up1), data(1, up2)})) << "the server received other bytes";
}

}  // namespace
