// Fixtures for the tunnel tests: process counters, JSON parsed back with
// the strict reader, a server that accepts and then says nothing, and a
// deadline wait.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/test_peers.h"
#include "quenvale_frp.h"

namespace qvtest {

// Threads of this process, as the kernel counts them.
inline int thread_count() {
  FILE *f = fopen("/proc/self/status", "re");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Threads: %d", &n) == 1) break;
  fclose(f);
  return n;
}

// Threads of this process once every helper thread that the first thread
// creation brings along (ThreadSanitizer has one) is up: a baseline.
inline int baseline_thread_count() {
  std::thread([] {}).join();
  return thread_count();
}

// Polls pred every 20 ms until it holds or timeout_ms passed.
inline bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// text parsed as strict JSON (valid UTF-8 required); a test failure when it
// is not JSON.
inline rapidjson::Document parse_json(const char *text) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(text);
  EXPECT_FALSE(d.HasParseError()) << "not JSON at offset " << d.GetErrorOffset() << ": " << text;
  return d;
}

// Accepts every connection and keeps it open without a word until
// drop_all() or the end, as a server that hangs mid-handshake does.
class SilentServer {
 public:
  SilentServer() : thread_([this] { serve(); }) {}
  ~SilentServer() {
    done_ = true;
    thread_.join();
    drop_all();
  }
  SilentServer(const SilentServer &) = delete;
  SilentServer &operator=(const SilentServer &) = delete;

  int port() const { return listener_.port(); }
  int accepted() const { return accepted_.load(); }
  void drop_all() {
    std::lock_guard<std::mutex> g(lock_);
    for (int fd : conns_) close(fd);
    conns_.clear();
  }

 private:
  void serve() {
    while (!done_) {
      int fd = listener_.accept_one(50);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(lock_);
      conns_.push_back(fd);
      ++accepted_;
    }
  }

  Listener listener_;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::vector<int> conns_;
  std::thread thread_;
};

// A listener that never accepts and whose queue is full, so that every
// further connect() hangs in its handshake until drop_all() closes it and
// the next retransmission is refused.
class FullBacklogServer {
 public:
  FullBacklogServer() : listener_(std::in_place) {
    listen(listener_->fd(), 0);  // a listening socket takes its new backlog at once
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; ++i) {
      int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
      fillers_.push_back(f);
    }
  }
  ~FullBacklogServer() { drop_all(); }
  FullBacklogServer(const FullBacklogServer &) = delete;
  FullBacklogServer &operator=(const FullBacklogServer &) = delete;

  int port() const { return port_; }
  void drop_all() {
    listener_.reset();
    for (int f : fillers_) close(f);
    fillers_.clear();
  }

 private:
  std::optional<Listener> listener_;
  int port_ = listener_->port();
  std::vector<int> fillers_;
};

// A configuration of n tcp proxies "p1".."pn" towards server port, local
// ports 10001.., with extra top-level members (each followed by a comma).
inline std::string config_for(int port, int n, const std::string &extra = "") {
  std::string s = "{" + extra + "\"server_addr\":\"127.0.0.1\",\"server_port\":" +
                  std::to_string(port) + ",\"proxies\":[";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) s += ",";
    s += "{\"name\":\"p" + std::to_string(i) + "\",\"local_port\":" + std::to_string(10000 + i) + "}";
  }
  return s + "]}";
}

// Stops the tunnels at the end of a test, whatever it asserted.
struct StopAtEnd {
  ~StopAtEnd() { frp_stop(); }
};

}  // namespace qvtest
