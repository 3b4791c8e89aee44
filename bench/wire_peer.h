// The server end of a socketpair for the wire benchmarks: a thread that
// either takes the client's data frames and grants their window back (a
// sink), or feeds the client data frames within the window it grants (a
// source).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "wire/frame.h"

namespace qvbench {

class WirePeer {
 public:
  // Appends the next payload to send (at most one window).
  using Fill = std::function<void(std::vector<uint8_t> &)>;

  WirePeer() {
    int sv[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      client_fd_ = sv[0];
      peer_fd_ = sv[1];
      fcntl(peer_fd_, F_SETFL, fcntl(peer_fd_, F_GETFL) | O_NONBLOCK);
    }
  }
  ~WirePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (client_fd_ >= 0) close(client_fd_);
    if (peer_fd_ >= 0) close(peer_fd_);
  }
  WirePeer(const WirePeer &) = delete;
  WirePeer &operator=(const WirePeer &) = delete;

  bool ok() const { return client_fd_ >= 0; }
  int client_fd() const { return client_fd_; }

  void start_sink() {
    grant_ = true;
    thread_ = std::thread([this] { run(); });
  }
  void start_source(uint32_t stream_id, Fill fill) {
    stream_id_ = stream_id;
    fill_ = std::move(fill);
    thread_ = std::thread([this] { run(); });
  }

 private:
  // Output queued beyond this is not topped up with new data frames.
  static constexpr size_t kOutHighWater = 256 * 1024;
  static constexpr int kPollMs = 20;
  static constexpr uint64_t kGrantBatch = kYamuxInitialWindow / 2;

  static void put_header(std::vector<uint8_t> &out, uint8_t type, uint32_t id, uint32_t len) {
    yamux_header h{kYamuxVersion, type, 0, id, len};
    uint8_t raw[kYamuxHeaderSize];
    yamux_encode_header(h, raw);
    out.insert(out.end(), raw, raw + kYamuxHeaderSize);
  }

  // Takes the bytes the client wrote: skips data payloads (a sink grants
  // their window back) and applies window updates (for a source).
  void take(const uint8_t *p, size_t n) {
    while (n > 0) {
      if (skip_ > 0) {
        size_t k = n < skip_ ? n : skip_;
        skip_ -= k;
        p += k;
        n -= k;
        continue;
      }
      size_t k = kYamuxHeaderSize - head_len_;
      if (k > n) k = n;
      std::copy(p, p + k, head_.begin() + head_len_);
      head_len_ += k;
      p += k;
      n -= k;
      if (head_len_ < kYamuxHeaderSize) return;
      head_len_ = 0;
      yamux_header h = yamux_decode_header(head_.data());
      if (h.type == kYamuxTypeData) {
        skip_ = h.length;
        // Like a yamux receiver, grant once half the window has been used.
        consumed_ += h.length;
        if (grant_ && consumed_ >= kGrantBatch) {
          put_header(out_, kYamuxTypeWindowUpdate, h.stream_id, static_cast<uint32_t>(consumed_));
          consumed_ = 0;
        }
      } else if (h.type == kYamuxTypeWindowUpdate) {
        window_ += h.length;
      }
    }
  }

  void top_up() {
    while (fill_ && out_.size() - out_off_ < kOutHighWater) {
      if (next_.empty()) fill_(next_);
      if (next_.size() > static_cast<size_t>(window_)) return;  // wait for window
      put_header(out_, kYamuxTypeData, stream_id_, static_cast<uint32_t>(next_.size()));
      out_.insert(out_.end(), next_.begin(), next_.end());
      window_ -= static_cast<int64_t>(next_.size());
      next_.clear();
    }
  }

  void run() {
    std::vector<uint8_t> in(64 * 1024);
    while (!stop_) {
      top_up();
      pollfd pfd{peer_fd_, static_cast<short>(POLLIN | (out_off_ < out_.size() ? POLLOUT : 0)), 0};
      if (poll(&pfd, 1, kPollMs) <= 0) continue;
      if (pfd.revents & POLLIN) {
        ssize_t r = recv(peer_fd_, in.data(), in.size(), 0);
        if (r == 0) return;  // the client end was closed
        if (r > 0) take(in.data(), static_cast<size_t>(r));
      }
      if (out_off_ < out_.size() && (pfd.revents & POLLOUT)) {
        ssize_t w = send(peer_fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
        if (w > 0) out_off_ += static_cast<size_t>(w);
        if (out_off_ == out_.size()) {
          out_.clear();
          out_off_ = 0;
        } else if (out_off_ > kOutHighWater) {
          out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_off_));
          out_off_ = 0;
        }
      }
      if (pfd.revents & (POLLHUP | POLLERR)) return;
    }
  }

  int client_fd_ = -1;
  int peer_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Fill fill_;
  bool grant_ = false;
  uint32_t stream_id_ = 0;
  int64_t window_ = kYamuxInitialWindow;
  std::array<uint8_t, kYamuxHeaderSize> head_{};
  size_t head_len_ = 0;
  size_t skip_ = 0;
  uint64_t consumed_ = 0;
  std::vector<uint8_t> out_, next_;
  size_t out_off_ = 0;
};

}  // namespace qvbench
