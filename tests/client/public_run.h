// A client of the scripted server driven through the public interface only
// (qv_frp_open, the setters, qv_frp_run on a thread of its own, qv_frp_stop),
// with work connections on connections of their own or, with tcp_mux, as
// streams of the control session.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "client/script_server.h"
#include "qv_frp.h"

namespace qvtest {

class PublicRun {
 public:
  PublicRun(int server_port, int local_port, bool tcp_mux,
            const std::function<void(qv_frp_options &)> &adjust = {}) {
    qv_frp_options o{};
    o.server_addr = "127.0.0.1";
    o.server_port = server_port;
    o.token = kScriptToken;
    o.proxy_name = "web";
    o.local_port = local_port;
    o.heartbeat_interval = 1;
    o.heartbeat_timeout = 30;
    o.verbose = getenv("QV_TEST_VERBOSE") ? 1 : 0;  // the session's debug lines, for a failing run
    if (adjust) adjust(o);
    if (qv_frp_open(&c_, &o) != 0) {
      ADD_FAILURE() << "qv_frp_open failed";
      return;
    }
    EXPECT_EQ(qv_frp_set_tcp_mux(c_, tcp_mux ? 1 : 0), 0);
    std::promise<int> done;
    result_ = done.get_future().share();
    thread_ = std::thread([c = c_, p = std::move(done)]() mutable { p.set_value(qv_frp_run(c)); });
  }
  ~PublicRun() {
    if (!c_) return;
    qv_frp_stop(c_);
    if (result_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A running client must not be closed: leave it to the process end.
      ADD_FAILURE() << "qv_frp_run did not return within 30 s of qv_frp_stop";
      thread_.detach();
      return;
    }
    thread_.join();
    qv_frp_close(&c_);
  }
  PublicRun(const PublicRun &) = delete;
  PublicRun &operator=(const PublicRun &) = delete;

  std::string error() const { return qv_frp_strerror(c_); }
  int connects() const { return qv_frp_connect_count(c_); }
  bool registered() const { return qv_frp_state(c_) == 1; }

  // Asks the run to stop; qv_frp_run's result once it returned within
  // timeout, else nothing.
  std::optional<int> stop(std::chrono::milliseconds timeout) {
    qv_frp_stop(c_);
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  qv_frp_client *c_ = nullptr;
  std::thread thread_;
  std::shared_future<int> result_;
};

// Polls pred every few milliseconds; true once it holds, false after timeout_ms.
inline bool eventually(const std::function<bool()> &pred, int timeout_ms) {
  const int64_t end = frpsrv::now_ms() + timeout_ms;
  for (;;) {
    if (pred()) return true;
    if (frpsrv::now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline const char *mode_name(const ::testing::TestParamInfo<bool> &info) {
  return info.param ? "TcpMux" : "OwnConns";
}

}  // namespace qvtest
