// A local service for the session tests: a loopback listener whose every
// connection is served on a thread of its own by a handler (echo, answer
// after the request, sink with a digest, source), plus a SHA-256 helper.
#pragma once

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"
#include "test_peers.h"

namespace qvtest {

// Hex SHA-256 that can be fed in pieces.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  void add(const void *p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(digits[d[i] >> 4]);
      out.push_back(digits[d[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX *ctx_;
};

// Bytes of a repeatable pattern at a given offset of a long stream.
inline void fill_pattern(uint8_t *p, size_t n, uint64_t offset, uint8_t seed = 1) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = offset + i;
    p[i] = static_cast<uint8_t>(seed + x * 131 + (x >> 11));
  }
}

// Whole writes for handler threads.
using qvloop::write_all;

class LocalService {
 public:
  using Handler = std::function<void(int fd)>;

  // Listens on a free port, or on port.
  explicit LocalService(Handler h, int port = 0) : handler_(std::move(h)), listener_(port) {
    if (pipe2(quit_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    listen(listener_.fd(), 256);  // room for many connections at once
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LocalService() {
    char b = 'q';
    (void)!write(quit_[1], &b, 1);
    thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto &t : workers) t.join();
    close(quit_[0]);
    close(quit_[1]);
  }
  LocalService(const LocalService &) = delete;
  LocalService &operator=(const LocalService &) = delete;

  int port() const { return listener_.port(); }
  int accepted() const { return accepted_.load(); }

  // Echoes everything; at the peer's end of output it ends its own.
  static Handler echo() {
    return [](int fd) {
      char buf[65536];
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || !write_all(fd, buf, static_cast<size_t>(n))) break;
      }
      shutdown(fd, SHUT_WR);
    };
  }
  // Reads the whole request (to the peer's end of output), then answers
  // with `answer` bytes of the pattern and closes.
  static Handler answer_after_request(size_t answer, std::atomic<size_t> *request_bytes) {
    return [answer, request_bytes](int fd) {
      char buf[65536];
      size_t got = 0;
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
      if (request_bytes) *request_bytes = got;
      std::vector<uint8_t> out(65536);
      for (size_t sent = 0; sent < answer;) {
        size_t n = std::min(out.size(), answer - sent);
        fill_pattern(out.data(), n, sent);
        if (!write_all(fd, out.data(), n)) return;
        sent += n;
      }
    };
  }
  // Sends `text` and closes at once, without reading.
  static Handler banner(std::string text) {
    return [text](int fd) {
      write_all(fd, text.data(), text.size());
      shutdown(fd, SHUT_WR);
      char b[256];
      while (recv(fd, b, sizeof b, 0) > 0) {
      }
    };
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {quit_[0], POLLIN, 0}};
      if (poll(p, 2, 30000) <= 0 || p[1].revents) return;
      int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> g(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        std::lock_guard<std::mutex> g2(mu_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        close(fd);
      });
    }
  }

  Handler handler_;
  Listener listener_;
  int quit_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace qvtest
