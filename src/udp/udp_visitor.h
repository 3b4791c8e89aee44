// A sudp visitor's side of its one visitor connection: the datagrams its
// users send to the bind port go out as UdpPacket messages naming each
// user, and the answers that come back are sent from the bind port to the
// user they name.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <vector>

#include "udp/udp_pump.h"
#include "util/unique_fd.h"

class UdpVisitorRelay final : public UdpPump {
 public:
  static constexpr size_t kOutboxHigh = 256 * 1024;

  // bound is the visitor's UDP socket (not owned; it outlives the relay).
  // Null when memory or the epoll descriptor is not to be had.
  static std::unique_ptr<UdpVisitorRelay> make(int bound, bool verbose);

  int fd() const override { return epoll_.get(); }
  bool wants_input() const override { return out_len_ <= kOutboxHigh; }
  bool feed(const uint8_t *p, size_t n, int64_t now_ms) override;
  void flush(int64_t) override {}  // answers go out as they are read
  void serve(int64_t now_ms) override;
  const uint8_t *out() const override { return out_.data() + out_off_; }
  size_t out_len() const override { return out_len_; }
  void consume(size_t n) override;
  int64_t next_deadline_ms() const override { return 0; }  // no timers
  const UdpCounters &counters() const override { return counters_; }

 private:
  UdpVisitorRelay(int bound, bool verbose);
  void on_message();
  bool queue_packet(const uint8_t *payload, size_t n, const sockaddr_storage &user, socklen_t user_len);

  qvutil::UniqueFd epoll_;
  int bound_;
  bool verbose_;
  UdpCounters counters_;
  // The message being read from the stream.
  uint8_t head_[9] = {};
  size_t head_len_ = 0;
  uint64_t body_want_ = 0;
  size_t body_len_ = 0;
  std::vector<char> body_;
  std::vector<uint8_t> datagram_;
  // Frames for the server.
  std::vector<uint8_t> out_;
  size_t out_off_ = 0;
  size_t out_len_ = 0;
};
