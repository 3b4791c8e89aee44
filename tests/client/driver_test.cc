// The session driver without a server: its argument checks, the back-off
// between failed attempts, no_reconnect, and a stop during a connect that
// gets no answer and during the wait.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "test_peers.h"

namespace {

using namespace qvtest;

// The announced waits in milliseconds ("reconnecting in 10.7 seconds").
std::vector<int> announced_waits_ms(const std::string &log) {
  std::vector<int> out;
  std::regex line(R"(\[frp\] reconnecting in (\d+)\.(\d) seconds\.\.\.\n)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back(std::stoi((*it)[1]) * 1000 + std::stoi((*it)[2]) * 100);
  return out;
}

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Driver, NullClientAndStoppedClient) {
  EXPECT_EQ(qv_frp_run(nullptr), QV_FRP_EINVAL);
  ClientHandle c(client_options("127.0.0.1", refused_port(), false));
  qv_frp_stop(c.c);
  StderrCapture err;
  EXPECT_EQ(qv_frp_run(c.c), QV_FRP_OK);
  EXPECT_EQ(err.stop(), "");  // nothing tried, nothing logged
}

// The wait's slices, recorded instead of slept; the run is stopped once
// more has been slept than five waits can take with their extra (5 + 10 +
// 20 + 40 + 60 seconds, a fifth more each), which is inside the sixth.
std::vector<int> g_slices;
int64_t g_slept_ms = 0;
qv_frp_client *g_sleeping_client = nullptr;
constexpr int64_t kFiveWaitsAtMostMs = (5 + 10 + 20 + 40 + 60) * 1200;
int recording_sleep(int ms) {
  g_slices.push_back(ms);
  g_slept_ms += ms;
  if (g_slept_ms > kFiveWaitsAtMostMs) qv_frp_stop(g_sleeping_client);
  return 0;
}

TEST(Driver, BackOffDoublesUpToSixtySecondsWithUpToAFifthAdded) {
  ClientHandle c(client_options("127.0.0.1", refused_port(), false));
  c->sleep_ms = recording_sleep;
  g_slices.clear();
  g_slept_ms = 0;
  g_sleeping_client = c.c;
  StderrCapture err;
  EXPECT_EQ(qv_frp_run(c.c), QV_FRP_OK);
  std::string log = err.stop();
  const std::vector<int> waits = announced_waits_ms(log);
  const std::vector<int> bases = {5, 10, 20, 40, 60, 60};
  ASSERT_EQ(waits.size(), bases.size()) << log;
  bool some_extra = false;
  for (size_t i = 0; i < bases.size(); ++i) {
    EXPECT_GE(waits[i], bases[i] * 1000) << i;
    EXPECT_LE(waits[i], bases[i] * 1200) << i;
    some_extra |= waits[i] != bases[i] * 1000;
  }
  EXPECT_TRUE(some_extra) << "six waits without any extra: the jitter is missing";
  // The sleep saw each of the first five waits whole, as announced, in
  // one-second slices and a last shorter one.
  size_t at = 0;
  for (size_t i = 0; i < 5; ++i) {
    int sum = 0;
    while (at < g_slices.size() && sum < waits[i]) {
      EXPECT_GT(g_slices[at], 0);
      EXPECT_LE(g_slices[at], 1000);
      if (g_slices[at] < 1000) {
        EXPECT_EQ(sum + g_slices[at], waits[i]) << "short slice inside wait " << i;
      }
      sum += g_slices[at++];
    }
    EXPECT_EQ(sum, waits[i]) << "wait " << i;
  }
  EXPECT_EQ(count(log, "[frp] connect failed: failed to connect to 127.0.0.1:"), 6);
  EXPECT_EQ(c->sock, -1);
}

TEST(Driver, NoReconnectReturnsAfterTheFirstFailure) {
  qv_frp_options o = client_options("127.0.0.1", refused_port(), false);
  o.no_reconnect = 1;
  ClientHandle c(o);
  const int fds_before = open_fd_count();
  StderrCapture err;
  EXPECT_EQ(qv_frp_run(c.c), QV_FRP_OK);
  std::string log = err.stop();
  EXPECT_EQ(count(log, "[frp] connect failed: "), 1);
  EXPECT_EQ(count(log, "reconnecting"), 0);
  EXPECT_EQ(open_fd_count(), fds_before);
}

// Runs the client on a thread, stops it after `after`, and returns how long
// qv_frp_run took to return (at most 5 s are waited for).
std::chrono::milliseconds stop_after(qv_frp_client *c, std::chrono::milliseconds after,
                                     int32_t *rc) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    *rc = qv_frp_run(c);
    done = true;
  });
  std::this_thread::sleep_for(after);
  const auto asked = std::chrono::steady_clock::now();
  qv_frp_stop(c);
  while (!done && std::chrono::steady_clock::now() - asked < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto took = std::chrono::steady_clock::now() - asked;
  runner.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

// A listener whose backlog is full: a connect to it gets no answer.
struct FullBacklog {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<int> fillers;
  int port = 0;
  FullBacklog() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), len);
    listen(fd, 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      connect(fillers.back(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
  }
  ~FullBacklog() {
    for (int f : fillers) close(f);
    close(fd);
  }
};

TEST(Driver, StopDuringAnUnansweredConnectEndsTheRunWithinASecond) {
  FullBacklog server;
  ClientHandle c(client_options("127.0.0.1", server.port, false));
  const int fds_before = open_fd_count();
  StderrCapture err;
  int32_t rc = -100;
  auto took = stop_after(c.c, std::chrono::milliseconds(1500), &rc);
  std::string log = err.stop();
  EXPECT_EQ(rc, QV_FRP_OK);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(count(log, "[frp] connecting to"), 1) << "still in the first connect";
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(Driver, StopDuringTheWaitEndsTheRunWithinASecond) {
  ClientHandle c(client_options("127.0.0.1", refused_port(), false));
  StderrCapture err;
  int32_t rc = -100;
  auto took = stop_after(c.c, std::chrono::milliseconds(1500), &rc);  // well inside the 5 s wait
  const std::vector<int> waits = announced_waits_ms(err.stop());
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0], 5000);
  EXPECT_LE(waits[0], 6000);
  EXPECT_EQ(rc, QV_FRP_OK);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

}  // namespace
