// A scripted frp server for the hostile-server and fault tests: it accepts
// on 127.0.0.1 and runs the test's script for every connection on a thread
// of its own, with blocking helpers for yamux frames, frp messages and the
// control channel's AES-128-CFB (and for further streams that the client
// opens on a connection), so a test writes exactly the bytes a broken or
// hostile server would. Every wait has a deadline and ends when the server
// is destroyed.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/frp_server.h"

namespace qvtest {

constexpr char kScriptToken[] = "script-token";
// Bytes of an frp message header: type and 64-bit length.
constexpr size_t kMsgHeaderSize = 9;

// What the whole server saw, over all its connections.
struct ScriptStats {
  std::atomic<int> connections{0};
  std::atomic<int> logins{0};            // connections whose first message was Login
  std::atomic<int> work_conns{0};        // ... and NewWorkConn
  std::atomic<int> closed_by_client{0};  // wait_closed() or serve() saw the client go
};

// One accepted connection, driven by the script on its own thread.
class ScriptConn {
 public:
  ScriptConn(qvutil::UniqueFd fd, int quit_fd, const std::string &token, ScriptStats &stats)
      : fd_(std::move(fd)), quit_fd_(quit_fd), token_(token), stats_(stats) {
    frpsrv::set_nonblocking(fd_.get());
    frpsrv::set_nodelay(fd_.get());
  }
  ScriptConn(const ScriptConn &) = delete;
  ScriptConn &operator=(const ScriptConn &) = delete;

  int fd() const { return fd_.get(); }
  uint32_t stream() const { return stream_; }
  int pings() const { return pings_; }  // Pings the client sent, as serve() read them
  int pongs() const { return pongs_; }  // answers to the server's yamux pings
  bool gone() const { return gone_; }   // the client closed or reset the connection

  // ---- Bytes ----

  bool send(const void *data, size_t n, int timeout_ms = 5000) {
    const auto *p = static_cast<const uint8_t *>(data);
    const int64_t end = frpsrv::now_ms() + timeout_ms;
    while (n > 0) {
      ssize_t r = ::send(fd_.get(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) return peer_gone();
      if (!wait(POLLOUT, end)) return false;
    }
    return true;
  }
  bool send(const std::vector<uint8_t> &b) { return send(b.data(), b.size()); }
  bool send(const std::string &b) { return send(b.data(), b.size()); }

  bool read_exact(void *buf, size_t n, int timeout_ms = 5000) {
    auto *p = static_cast<uint8_t *>(buf);
    const int64_t end = frpsrv::now_ms() + timeout_ms;
    while (n > 0) {
      ssize_t r = recv(fd_.get(), p, n, MSG_DONTWAIT);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || errno != EAGAIN) return peer_gone();
      if (!wait(POLLIN, end)) return false;
    }
    return true;
  }

  // Reads and drops whatever comes until the client closes the connection;
  // true when it did within timeout_ms.
  bool wait_closed(int timeout_ms = 5000) {
    const int64_t end = frpsrv::now_ms() + timeout_ms;
    uint8_t scratch[16384];
    while (!gone_) {
      ssize_t r = recv(fd_.get(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
      if (r == 0 || errno != EAGAIN) {
        peer_gone();
        break;
      }
      if (!wait(POLLIN, end)) return false;
    }
    return true;
  }

  // Writes up to total bytes of filler as fast as the client takes them,
  // until it closes the connection or timeout_ms pass; the count written.
  size_t push(size_t total, int timeout_ms = 10000) {
    static const std::vector<uint8_t> filler(1 << 16, '{');
    const int64_t end = frpsrv::now_ms() + timeout_ms;
    size_t sent = 0;
    while (sent < total) {
      size_t n = std::min(filler.size(), total - sent);
      ssize_t r = ::send(fd_.get(), filler.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        sent += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) {
        peer_gone();
        break;
      }
      if (!wait(POLLOUT, end)) break;
    }
    return sent;
  }

  // Sleeps ms; false as soon as the server is ending or the client closed
  // the connection.
  bool pause(int ms) {
    const int64_t end = frpsrv::now_ms() + ms;
    for (;;) {
      int64_t left = end - frpsrv::now_ms();
      if (left <= 0) return true;
      pollfd p[2] = {{fd_.get(), POLLRDHUP, 0}, {quit_fd_, POLLIN, 0}};
      int r = poll(p, 2, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents) return false;
      if (p[0].revents) return peer_gone();
    }
  }

  // ---- Yamux ----

  // The next frame and, for a data frame, its payload (at most 1 MiB).
  bool read_frame(frpwire::Header *h, std::string *payload, int timeout_ms = 5000) {
    uint8_t raw[frpwire::kHeaderSize];
    if (!read_exact(raw, sizeof raw, timeout_ms)) return false;
    *h = frpwire::get_header(raw);
    payload->clear();
    if (h->type != frpwire::kData || h->length == 0) return true;
    if (h->length > (1u << 20)) return false;
    payload->resize(h->length);
    return read_exact(payload->data(), h->length, timeout_ms);
  }

  // Reads the client's SYN and acknowledges the stream.
  bool accept_stream(int timeout_ms = 5000) {
    frpwire::Header h;
    std::string payload;
    if (!read_frame(&h, &payload, timeout_ms)) return false;
    if (h.type != frpwire::kWindowUpdate || !(h.flags & frpwire::kSyn)) return false;
    stream_ = h.stream_id;
    return send(frpwire::header(frpwire::kWindowUpdate, frpwire::kAck, stream_, 0));
  }

  // Reads the client's SYN and takes its stream without acknowledging it
  // (ack_stream(stream()) does that later); when it came, in *syn_ms.
  bool take_stream(int64_t *syn_ms = nullptr, int timeout_ms = 5000) {
    frpwire::Header h;
    std::string payload;
    if (!read_frame(&h, &payload, timeout_ms)) return false;
    if (h.type != frpwire::kWindowUpdate || !(h.flags & frpwire::kSyn)) return false;
    stream_ = h.stream_id;
    if (syn_ms) *syn_ms = frpsrv::now_ms();
    return true;
  }

  // ---- The client's stream and frp messages ----

  // The next n bytes the client sent on its stream, decrypted once the
  // cipher is on. Pings are answered, window is granted as bytes are read.
  bool read_stream(std::string *out, size_t n, int timeout_ms = 5000) {
    const int64_t end = deadline_in(timeout_ms);
    const size_t iv = cipher_ && !dec_.on() ? 16 : 0;
    while (in_.size() < n + iv) {
      if (fin_) return false;
      frpwire::Header h;
      std::string payload;
      if (!read_frame(&h, &payload, static_cast<int>(std::max<int64_t>(end - frpsrv::now_ms(), 0))))
        return false;
      if (!route(h, payload)) return false;
    }
    if (iv) {
      uint8_t key[16];
      frpcrypto::derive_key(token_, key);
      dec_.start(key, reinterpret_cast<const uint8_t *>(in_.data()), false);
      in_.erase(0, iv);
    }
    out->assign(in_, 0, n);
    in_.erase(0, n);
    if (dec_.on()) dec_.update(reinterpret_cast<uint8_t *>(out->data()), out->size());
    unacked_ += n;
    if (unacked_ >= 65536) {
      if (!send(
              frpwire::header(frpwire::kWindowUpdate, 0, stream_, static_cast<uint32_t>(unacked_))))
        return false;
      unacked_ = 0;
    }
    return true;
  }

  bool read_msg(char *type, std::string *body, int timeout_ms = 5000) {
    const int64_t end = deadline_in(timeout_ms);
    std::string head;
    if (!read_stream(&head, kMsgHeaderSize, timeout_ms)) return false;
    uint64_t len = frpwire::get_be64(reinterpret_cast<const uint8_t *>(head.data()) + 1);
    if (len > (1u << 20)) return false;
    *type = head[0];
    return read_stream(body, len, static_cast<int>(std::max<int64_t>(end - frpsrv::now_ms(), 0)));
  }

  // Bytes on the client's stream in data frames of at most frame bytes,
  // gap_ms apart, encrypted once the cipher is on (its IV goes first, in
  // frames of its own).
  bool send_stream(std::string bytes, size_t frame = SIZE_MAX, int gap_ms = 0) {
    if (cipher_ && !enc_.on()) {
      uint8_t key[16], iv[16];
      frpcrypto::derive_key(token_, key);
      for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xa5 ^ (i * 7));
      enc_.start(key, iv, true);
      if (!send_frames(std::string(reinterpret_cast<char *>(iv), 16), frame, gap_ms)) return false;
    }
    if (enc_.on()) enc_.update(reinterpret_cast<uint8_t *>(bytes.data()), bytes.size());
    return send_frames(bytes, frame, gap_ms);
  }

  bool send_msg(char type, const std::string &body, size_t frame = SIZE_MAX, int gap_ms = 0) {
    return send_stream(frpwire::message(type, body), frame, gap_ms);
  }

  // Later sends go in data frames of at most n bytes (one-byte frames test
  // a client's reassembly).
  void split_frames(size_t n) { frame_ = n; }

  // From the next message on, both directions of the control stream are
  // encrypted (the server's IV goes out with its next message).
  void cipher_on() { cipher_ = true; }

  // ---- Further streams of this connection ----
  // Streams the client opens beyond the first, as a client that runs its
  // work connections on the control connection does. While the script
  // reads any stream, frames for these are kept per stream.

  // The next such stream, in the order of the SYNs, and when its SYN was
  // read (frpsrv::now_ms()); false when none came within timeout_ms.
  bool next_stream(uint32_t *id, int64_t *syn_ms = nullptr, int timeout_ms = 5000) {
    const int64_t end = deadline_in(timeout_ms);
    while (syns_.empty())
      if (!pump(end)) return false;
    *id = syns_.front();
    syns_.pop_front();
    if (syn_ms) *syn_ms = side_[*id].syn_ms;
    return true;
  }
  // Acknowledges or resets a stream that next_stream() gave.
  bool ack_stream(uint32_t id) { return send(frpwire::header(frpwire::kWindowUpdate, frpwire::kAck, id, 0)); }
  bool reset_stream(uint32_t id) {
    side_[id].reset_sent = true;
    return send(frpwire::header(frpwire::kWindowUpdate, frpwire::kRst, id, 0));
  }
  // The next n bytes the client sent on stream id (in clear: only the
  // first stream carries the cipher); window is granted as they are read.
  bool read_on(uint32_t id, std::string *out, size_t n, int timeout_ms = 5000) {
    const int64_t end = deadline_in(timeout_ms);
    Side &st = side_[id];
    while (st.in.size() < n) {
      if (st.fin || st.rst) return false;
      if (!pump(end)) return false;
    }
    out->assign(st.in, 0, n);
    st.in.erase(0, n);
    st.unacked += n;
    if (st.unacked >= 65536) {
      if (!send(frpwire::header(frpwire::kWindowUpdate, 0, id, static_cast<uint32_t>(st.unacked)))) return false;
      st.unacked = 0;
    }
    return true;
  }
  bool read_msg_on(uint32_t id, char *type, std::string *body, int timeout_ms = 5000) {
    const int64_t end = deadline_in(timeout_ms);
    std::string head;
    if (!read_on(id, &head, kMsgHeaderSize, timeout_ms)) return false;
    uint64_t len = frpwire::get_be64(reinterpret_cast<const uint8_t *>(head.data()) + 1);
    if (len > (1u << 20)) return false;
    *type = head[0];
    return read_on(id, body, len, static_cast<int>(std::max<int64_t>(end - frpsrv::now_ms(), 0)));
  }
  // Bytes on stream id in one data frame (flags such as FIN as given).
  bool send_on(uint32_t id, const std::string &bytes, uint16_t flags = 0) {
    return send(frpwire::data_frame(id, bytes, flags));
  }
  bool send_msg_on(uint32_t id, char type, const std::string &body) {
    return send_on(id, frpwire::message(type, body));
  }
  // True once the client ended stream id (FIN or RST) within timeout_ms.
  bool stream_ended(uint32_t id, int timeout_ms = 5000) {
    const int64_t end = deadline_in(timeout_ms);
    while (!side_[id].fin && !side_[id].rst)
      if (!pump(end)) return false;
    return true;
  }

  // ---- Canned steps ----

  // The SYN and the first message: 'o' (Login) or 'w' (NewWorkConn), 0
  // when neither came.
  char open(std::string *body = nullptr, int timeout_ms = 5000) {
    ++stats_.connections;
    std::string b;
    char type = 0;
    if (!accept_stream(timeout_ms) || !read_msg(&type, &b, timeout_ms)) return 0;
    if (type == 'o') ++stats_.logins;
    if (type == 'w') ++stats_.work_conns;
    if (body) *body = b;
    return type;
  }

  // Accepts the Login, switches the cipher on, then reads the NewProxy and
  // accepts it.
  bool register_proxy(const std::string &run_id = "script-run") {
    if (!send_msg('1', R"({"version":"0.68.1","run_id":")" + run_id + R"(","error":""})"))
      return false;
    cipher_on();
    char type = 0;
    std::string body;
    if (!read_msg(&type, &body) || type != 'p') return false;
    return send_msg('2', R"({"proxy_name":"web","remote_addr":":0","error":""})");
  }

  // Answers Pings with Pongs until the client closes the connection (true)
  // or ms pass (false).
  bool serve(int ms) {
    const int64_t end = frpsrv::now_ms() + ms;
    for (;;) {
      int left = static_cast<int>(end - frpsrv::now_ms());
      if (left <= 0) return false;
      char type = 0;
      std::string body;
      if (!read_msg(&type, &body, left)) {
        if (!gone_) return false;
        ++stats_.closed_by_client;
        return true;
      }
      if (type == 'h') {
        ++pings_;
        ping_times_.push_back(frpsrv::now_ms());
        if (!send_msg('4', "{}")) return false;
      }
    }
  }

  // Longest gap between two Pings (or the first one and the start of
  // serve()) that serve() read, in ms.
  int64_t longest_ping_gap() const {
    int64_t worst = 0;
    for (size_t i = 1; i < ping_times_.size(); ++i)
      worst = std::max(worst, ping_times_[i] - ping_times_[i - 1]);
    return worst;
  }

  // Records the client's close for the server's count.
  bool closed_within(int timeout_ms) {
    if (!wait_closed(timeout_ms)) return false;
    ++stats_.closed_by_client;
    return true;
  }

 private:
  static int64_t deadline_in(int timeout_ms) { return frpsrv::now_ms() + timeout_ms; }

  bool peer_gone() {
    gone_ = true;
    return false;
  }

  // Waits for ev on the socket until end; false on time-out or server end.
  bool wait(short ev, int64_t end) {
    for (;;) {
      int64_t left = end - frpsrv::now_ms();
      if (left <= 0) return false;
      pollfd p[2] = {{fd_.get(), ev, 0}, {quit_fd_, POLLIN, 0}};
      int r = poll(p, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  // Acts on one frame the client sent: pings are answered, the first
  // stream's bytes and FIN are kept for read_stream, a SYN on another id
  // opens a further stream and later frames for it are kept for read_on.
  bool route(const frpwire::Header &h, const std::string &payload) {
    if (h.type == frpwire::kPing && (h.flags & frpwire::kSyn)) {
      if (!send(frpwire::header(frpwire::kPing, frpwire::kAck, 0, h.length))) return false;
    } else if (h.type == frpwire::kPing && (h.flags & frpwire::kAck)) {
      ++pongs_;
    }
    if (h.stream_id == stream_) {
      if (h.flags & frpwire::kFin) fin_ = true;
      if (h.type == frpwire::kData) in_ += payload;
      return true;
    }
    if (h.stream_id == 0 || (h.type != frpwire::kData && h.type != frpwire::kWindowUpdate)) return true;
    auto it = side_.find(h.stream_id);
    if (it == side_.end()) {
      if (!(h.flags & frpwire::kSyn)) return true;  // a stream never opened: nothing to keep
      it = side_.emplace(h.stream_id, Side{}).first;
      it->second.syn_ms = frpsrv::now_ms();
      syns_.push_back(h.stream_id);
    }
    Side &st = it->second;
    if (h.type == frpwire::kData && !st.reset_sent) st.in += payload;
    if (h.flags & frpwire::kFin) st.fin = true;
    if (h.flags & frpwire::kRst) st.rst = true;
    return true;
  }

  // Reads and routes one frame before end; false on time-out or failure.
  bool pump(int64_t end) {
    frpwire::Header h;
    std::string payload;
    int left = static_cast<int>(end - frpsrv::now_ms());
    if (left <= 0 || !read_frame(&h, &payload, left)) return false;
    return route(h, payload);
  }

  bool send_frames(const std::string &bytes, size_t frame, int gap_ms) {
    frame = std::min(frame, frame_);
    for (size_t off = 0; off < bytes.size();) {
      size_t n = std::min(frame, bytes.size() - off);
      if (!send(frpwire::data_frame(stream_, bytes.substr(off, n)))) return false;
      off += n;
      if (gap_ms > 0 && off < bytes.size() && !pause(gap_ms)) return false;
    }
    return true;
  }

  qvutil::UniqueFd fd_;
  int quit_fd_;
  std::string token_;
  ScriptStats &stats_;
  uint32_t stream_ = 1;
  size_t frame_ = SIZE_MAX;
  std::string in_;  // the client's stream bytes not read yet (IV included)
  bool fin_ = false;
  bool gone_ = false;
  bool cipher_ = false;
  frpcrypto::Cfb enc_, dec_;
  size_t unacked_ = 0;
  int pings_ = 0;
  int pongs_ = 0;
  std::vector<int64_t> ping_times_;
  struct Side {
    std::string in;  // bytes not read yet
    bool fin = false, rst = false, reset_sent = false;
    int64_t syn_ms = 0;
    size_t unacked = 0;
  };
  std::map<uint32_t, Side> side_;
  std::deque<uint32_t> syns_;  // further streams not yet taken by next_stream()
};

class ScriptServer {
 public:
  using Script = std::function<void(ScriptConn &)>;

  explicit ScriptServer(Script script, std::string token = kScriptToken)
      : script_(std::move(script)), token_(std::move(token)) {
    quit_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!quit_.valid()) throw std::runtime_error("script server: eventfd failed");
    listener_ = frpsrv::listen_loopback(&port_);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptServer() {
    uint64_t one = 1;
    (void)!write(quit_.get(), &one, sizeof one);
    accept_thread_.join();
    for (Worker &w : workers_) w.thread.join();
  }
  ScriptServer(const ScriptServer &) = delete;
  ScriptServer &operator=(const ScriptServer &) = delete;

  int port() const { return port_; }
  ScriptStats &stats() { return stats_; }
  // Script threads still running.
  int running() {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (Worker &w : workers_) n += w.done->load() ? 0 : 1;
    return n;
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
      int r = poll(p, 2, 200);
      if (r < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      reap();
      if (r <= 0 || !p[0].revents) continue;
      qvutil::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard<std::mutex> g(mu_);
      workers_.push_back(Worker{std::thread([this, done, f = std::move(fd)]() mutable {
                                  {
                                    ScriptConn conn(std::move(f), quit_.get(), token_, stats_);
                                    script_(conn);
                                  }
                                  done->store(true);
                                }),
                                done});
    }
  }

  // Joins the script threads that are done, so that a long run keeps few.
  void reap() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers_.erase(it);
    }
  }

  Script script_;
  std::string token_;
  qvutil::UniqueFd quit_;
  qvutil::UniqueFd listener_;
  int port_ = 0;
  ScriptStats stats_;
  std::mutex mu_;
  std::list<Worker> workers_;
  std::thread accept_thread_;
};

}  // namespace qvtest
