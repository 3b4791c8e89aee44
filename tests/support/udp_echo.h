// A UDP echo on 127.0.0.1 for the udp proxy tests: each datagram goes back
// to its sender, on a thread of its own, until the echo is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/unique_fd.h"

namespace qvtest {

// Binds a socket to a port the kernel picks, then serves it from a thread that polls, receives and
// sends back. The owner and the thread share the stop flag and the counter, both atomic; the port
// is set before the thread starts and stays 0 if binding fails. Destruction sets the flag and
// joins before the members go.
class UdpEcho {
 public:
  UdpEcho() {
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int big = 4 << 20;
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  UdpEcho(const UdpEcho &) = delete;
  UdpEcho &operator=(const UdpEcho &) = delete;

  int port() const { return port_; }
  int64_t echoed() const { return echoed_.load(); }

 private:
  void run() {
    // Larger than the biggest IPv4 UDP payload, 65507 bytes, so no datagram is cut.
    std::vector<char> buf(65536);
    while (!stop_.load()) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 50 ms limit lets an idle loop notice the stop flag.
      if (poll(&p, 1, 50) != 1) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n < 0) continue;
      // Counts replies sent, not datagrams received; an empty datagram is answered too.
      if (sendto(fd_.get(), buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl) >= 0)
        ++echoed_;
    }
  }

  qvutil::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> echoed_{0};
  std::thread thread_;
};

}  // namespace qvtest
