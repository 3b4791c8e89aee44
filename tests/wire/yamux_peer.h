// Scripted peer for the wire-layer tests: the far end of a socketpair that
// writes exact frames (built by hand, byte by byte) and reads back what the
// client wrote.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "wire/frame.h"

namespace wiretest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// A 12-byte header as it appears on the wire.
inline Bytes hdr(uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
  return {0,
          type,
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          static_cast<uint8_t>(id >> 24),
          static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(len >> 24),
          static_cast<uint8_t>(len >> 16),
          static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len)};
}

inline Bytes data(uint32_t id, const Bytes &payload, uint16_t flags = 0) {
  return cat({hdr(0, flags, id, static_cast<uint32_t>(payload.size())), payload});
}
inline Bytes window_update(uint32_t id, uint32_t inc, uint16_t flags = 0) {
  return hdr(1, flags, id, inc);
}
inline Bytes ping(uint32_t value, uint16_t flags = 0x1) { return hdr(2, flags, 0, value); }
inline Bytes pong(uint32_t value) { return hdr(2, 0x2, 0, value); }
inline Bytes go_away(uint32_t reason = 0) { return hdr(3, 0, 0, reason); }
inline Bytes ack(uint32_t id) { return window_update(id, 0, 0x2); }

// Splits a byte stream the client wrote into frames (header plus payload).
struct Frame {
  Bytes head;
  Bytes payload;
};
inline std::vector<Frame> split_frames(const Bytes &b) {
  std::vector<Frame> out;
  size_t i = 0;
  while (i + 12 <= b.size()) {
    Frame f{Bytes(b.begin() + i, b.begin() + i + 12), {}};
    uint32_t len = 0;
    if (b[i + 1] == 0) len = uint32_t(b[i + 8]) << 24 | b[i + 9] << 16 | b[i + 10] << 8 | b[i + 11];
    i += 12;
    EXPECT_LE(i + len, b.size()) << "truncated frame";
    if (i + len > b.size()) break;
    f.payload.assign(b.begin() + i, b.begin() + i + len);
    i += len;
    out.push_back(f);
  }
  EXPECT_EQ(i, b.size()) << "trailing bytes";
  return out;
}

// The far end of a socketpair. Both ends have a 5-second receive time-out
// and the peer's end a 10-second send time-out, so a test that waits for
// bytes that never come, or writes to a client that never reads, fails
// instead of hanging.
class Peer {
 public:
  Peer() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_));
    timeval tv{5, 0};
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    timeval send_tv{10, 0};
    setsockopt(fds_[1], SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv);
  }
  ~Peer() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  int client_fd() const { return fds_[0]; }
  // Moves the client end to descriptor number target (for high-number tests).
  bool move_client_fd(int target) {
    if (dup3(fds_[0], target, O_CLOEXEC) != target) return false;
    close(fds_[0]);
    fds_[0] = target;
    timeval tv{5, 0};
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }

  void send(const Bytes &b) const {
    size_t put = 0;
    while (put < b.size()) {
      ssize_t n = ::send(fds_[1], b.data() + put, b.size() - put, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "peer write failed";
      put += static_cast<size_t>(n);
    }
  }
  // Everything the client has written so far, without waiting.
  Bytes drain() const {
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // Exactly n bytes the client wrote; fewer when it stops for 5 seconds.
  Bytes read_exact(size_t n) const {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fds_[1], out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void close_peer() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace wiretest
