// Fixtures for the hostile-server, fault and secrets tests: a client run by
// qv_frp_run on a thread of its own, the heap in use and its peak while a
// case runs, and a local service that tells when its connections end (the
// tunnel tests' counters and waits come along).
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/local_service.h"
#include "client/script_server.h"
#include "tunnel/tunnel_fixture.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes();

namespace qvtest {

// Bytes the allocator has handed out and not taken back: the sanitizer's
// own count in sanitizer builds, glibc's (all arenas, mapped chunks
// included) otherwise.
inline size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The largest heap_in_use() seen, sampled every millisecond from
// construction on, over what was in use at construction.
class HeapPeak {
 public:
  HeapPeak() : base_(heap_in_use()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        size_t now = heap_in_use();
        if (now > peak_.load()) peak_.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~HeapPeak() { finish(); }
  HeapPeak(const HeapPeak &) = delete;
  HeapPeak &operator=(const HeapPeak &) = delete;

  // Stops sampling; the peak growth in bytes.
  size_t finish() {
    if (thread_.joinable()) {
      done_.store(true);
      thread_.join();
    }
    return peak_.load() - base_;
  }

 private:
  size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

inline int short_sleep(int) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

// Options of a client of 127.0.0.1:server_port for the local service on
// local_port, with a one-second heartbeat and a three-second time-out.
inline qv_frp_options run_options(int server_port, int local_port) {
  qv_frp_options o{};
  o.server_addr = "127.0.0.1";
  o.server_port = server_port;
  o.token = kScriptToken;
  o.proxy_name = "web";
  o.local_port = local_port;
  o.heartbeat_interval = 1;
  o.heartbeat_timeout = 3;
  o.verbose = getenv("QV_TEST_VERBOSE") ? 1 : 0;  // the session's debug lines, for a failing run
  return o;
}

// A client of run_options() run by qv_frp_run on a thread of its own;
// stopped and closed at the end. The reconnect wait sleeps 20 ms a second
// unless sleep says otherwise.
class ClientRun {
 public:
  ClientRun(int server_port, int local_port,
            const std::function<void(qv_frp_options &)> &adjust = {},
            int (*sleep)(int) = short_sleep,
            const std::function<void(qv_frp_client *)> &setup = {}) {
    qv_frp_options o = run_options(server_port, local_port);
    if (adjust) adjust(o);
    if (qv_frp_open(&c_, &o) != 0) throw std::runtime_error("qv_frp_open failed");
    c_->sleep_ms = sleep;
    if (setup) setup(c_);
    thread_ = std::thread([this] {
      result_.store(qv_frp_run(c_));
      done_.store(true);
    });
  }
  ~ClientRun() {
    stop();
    qv_frp_close(&c_);
  }
  ClientRun(const ClientRun &) = delete;
  ClientRun &operator=(const ClientRun &) = delete;

  qv_frp_client *client() const { return c_; }
  std::string error() const { return qv_frp_strerror(c_); }
  int connects() const { return qv_frp_connect_count(c_); }
  bool registered() const { return qv_frp_state(c_) == 1; }
  bool finished() const { return done_.load(); }

  // Asks the run to stop and waits for qv_frp_run; its result.
  int stop() {
    if (thread_.joinable()) {
      qv_frp_stop(c_);
      thread_.join();
    }
    return result_.load();
  }

 private:
  qv_frp_client *c_ = nullptr;
  std::atomic<int> result_{1000};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Echoes like LocalService::echo() and counts the connections that ended.
inline LocalService::Handler echo_counting_ends(std::atomic<int> *ended) {
  return [ended](int fd) {
    LocalService::echo()(fd);
    ++*ended;
  };
}

// A case's name as a test name: letters and digits, the rest as '_'.
template <typename T>
std::string case_name(const ::testing::TestParamInfo<T> &info) {
  std::string n = info.param.name;
  for (char &ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

}  // namespace qvtest
