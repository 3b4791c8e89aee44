// Pieces the fuzz programs share: a reader of the fuzz input, a check that
// aborts with its condition, a client opened the ordinary way, a socketpair
// whose far end plays the frp server, and wire bytes built by hand.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/control_io.h"
#include "qv_frp.h"
#include "qvutil.h"
#include "util/unique_fd.h"

// A property the code under test must keep; a violation is a finding. The
// text goes where the sanitizers report, which stays open when libFuzzer
// drops the program's own output.
#define QV_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      char qv_fuzz_text[512];                                                            \
      snprintf(qv_fuzz_text, sizeof qv_fuzz_text, "fuzz check failed: %s (%s:%d)", #cond, \
               __FILE__, __LINE__);                                                      \
      __sanitizer_report_error_summary(qv_fuzz_text);                                    \
      abort();                                                                           \
    }                                                                                    \
  } while (0)

namespace qvfuzz {

// The fuzz input read front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}
  size_t left() const { return left_; }
  uint8_t byte() {
    if (!left_) return 0;
    --left_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  // Up to n bytes (fewer at the end), as a pointer into the input.
  const uint8_t *take(size_t n, size_t *got) {
    *got = n < left_ ? n : left_;
    const uint8_t *at = p_;
    p_ += *got;
    left_ -= *got;
    return at;
  }
  std::string rest() {
    std::string s(reinterpret_cast<const char *>(p_), left_);
    p_ += left_;
    left_ = 0;
    return s;
  }

 private:
  const uint8_t *p_;
  size_t left_;
};

// The token every fuzzed client holds; it must never show up in a text the
// library writes.
constexpr char kToken[] = "fz-secret-7c1e9a";

// A client from qv_frp_open with fixed options, closed at scope end.
struct Client {
  qv_frp_client *c = nullptr;
  explicit Client(bool verbose = false, bool tls = false) {
    qv_frp_options o{};
    o.server_addr = "127.0.0.1";
    o.server_port = 7000;
    o.token = kToken;
    o.user = "fuzz";
    o.proxy_name = "fuzz-proxy";
    o.local_port = 8080;
    o.remote_port = 6000;
    o.verbose = verbose;
    o.use_tls = tls;
    if (qv_frp_open(&c, &o) != 0) abort();
  }
  ~Client() { qv_frp_close(&c); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
};

// A connected AF_UNIX stream pair: client() is handed to the code under
// test, server() is the peer the fuzz input speaks through. A thread takes
// in what the client writes as it comes: its blocking writes must not
// stall on a full socket (a small write costs a whole buffer unit here).
class Pair {
 public:
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    client_.reset(sv[0]);
    server_.reset(sv[1]);
    // A safety net only: a send that still blocks fails instead of hanging.
    timeval tv{2, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    wake_.reset(eventfd(0, EFD_CLOEXEC));
    if (!wake_.valid()) abort();
    reader_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{server_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (poll(p, 2, 1000) < 0 || p[1].revents) break;
        if (p[0].revents && !take_in()) break;
      }
    });
  }
  ~Pair() { stop_reading(); }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;

  int client() const { return client_.get(); }
  int server() const { return server_.get(); }
  // Hands the client end over (the code under test closes it).
  int release_client() { return client_.release(); }

  // Queues bytes for the client; false when they do not fit the socket.
  bool send(const void *p, size_t n) {
    auto *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
      ssize_t r = ::send(server_.get(), b, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool send(const std::string &s) { return send(s.data(), s.size()); }
  // The server has said everything: reads see end of stream after it.
  void end() { shutdown(server_.get(), SHUT_WR); }
  // Everything the client wrote; call once the client is done writing.
  std::string drain() {
    stop_reading();
    while (take_in()) {
    }
    return std::move(out_);
  }

 private:
  // Reads what is there into out_; false when nothing was.
  bool take_in() {
    char buf[16384];
    ssize_t r = recv(server_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) return false;
    out_.append(buf, static_cast<size_t>(r));
    return true;
  }
  void stop_reading() {
    if (!reader_.joinable()) return;
    uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) != sizeof one) abort();
    reader_.join();
  }

  qvutil::UniqueFd client_, server_, wake_;
  std::string out_;  // the reader thread's until it is joined
  std::thread reader_;
};

// Wire bytes, built by hand as a server would write them.
inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
inline std::string yamux_hdr(uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
  std::string s;
  s += '\0';
  s += static_cast<char>(type);
  s += static_cast<char>(flags >> 8);
  s += static_cast<char>(flags);
  return s + be32(id) + be32(len);
}
inline std::string yamux_data(uint32_t id, const std::string &payload, uint16_t flags = 0) {
  return yamux_hdr(0, flags, id, static_cast<uint32_t>(payload.size())) + payload;
}
inline std::string yamux_ack(uint32_t id) { return yamux_hdr(1, 0x2, id, 0); }
inline std::string frp_msg(uint8_t type, const std::string &body) {
  std::string s(1, static_cast<char>(type));
  const uint64_t n = body.size();
  for (int i = 7; i >= 0; --i) s += static_cast<char>(n >> (8 * i));
  return s + body;
}

// A client whose control connection is the near end of a socketpair, put
// on the engine; with open_stream, stream 1 is open as after the connect
// phase (the harness acknowledges it).
struct Connected {
  Client client;
  Pair pair;
  qv_frp_client *c;
  Connected(bool verbose, bool open_stream) : client(verbose), c(client.c) {
    c->sock = pair.release_client();
    if (!open_stream) return;
    pair.send(yamux_ack(1));
    if (control_open(c) != 0) abort();
  }
};

// True when s is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
inline bool valid_utf8(const char *s, size_t n) {
  auto *p = reinterpret_cast<const uint8_t *>(s);
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A text buffer of capacity cap holds a terminated text of at most cap - 1.
inline bool terminated(const char *buf, size_t cap) { return memchr(buf, '\0', cap) != nullptr; }

// The library's log lines go nowhere: libFuzzer keeps its own output.
inline void quiet_logs() { qv_log_set_level(QV_LOG_ERROR); }

}  // namespace qvfuzz
