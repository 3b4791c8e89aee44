// Many users at once through one tunnel against the loopback frp server:
// a burst of echoes served without a failure, twenty thousand users in
// turn through a server that leaves finished sessions to the client, a
// thousand connections open together that leave no descriptor or heap
// behind, and the limit on work connections open at once queueing
// requests instead of refusing them, until a request has waited 10 s.
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "interop/loopback.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes();

namespace qvinterop {
namespace {

// Bytes the allocator has handed out and not taken back (the library
// allocates from the same heap as this process).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Raises the soft descriptor limit to the hard one; false when even that
// leaves fewer than want.
bool descriptors_for(rlim_t want) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur >= want;
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (!before(deadline)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Users wait this long at the server for their work connection, well
// beyond what a burst under a sanitizer takes.
const std::vector<std::string> kPatientUsers = {"-work-conn-timeout", "60s"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- a burst of users ----

// 256 users connect at the same moment, each echoes 64 KiB and closes.
class InteropBurst : public MuxModesWith<bool> {};

TEST_P(InteropBurst, TwoHundredFiftySixUsersAtOnceAllServed) {
  QV_NEED_LOOPBACK_SERVER();
  if (!descriptors_for(4096)) GTEST_SKIP() << "needs 4096 descriptors (RLIMIT_NOFILE)";
  constexpr int kUsers = 256;
  constexpr size_t kBytes = 64u << 10;
  TlsSetup tls{{}, param()};
  Rig rig(with(tls.server_args(), kPatientUsers), LocalService::echo(), [&](TunnelOptions &o) { tls.apply(o); });
  ASSERT_NE(rig.port, 0);

  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> failures(kUsers);
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i) {
    users.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return go; });
      }
      auto ok = round_trip(rig.port, kBytes, static_cast<uint8_t>(i));
      if (!ok) failures[i] = ok.message();
    });
  }
  {
    std::lock_guard<std::mutex> l(mu);
    go = true;
  }
  cv.notify_all();
  for (auto &t : users) t.join();

  int failed = 0;
  for (int i = 0; i < kUsers; ++i)
    if (!failures[i].empty() && failed++ < 5) ADD_FAILURE() << "user " << i << ": " << failures[i];
  EXPECT_EQ(failed, 0) << "users failed of " << kUsers << "; client error: " << rig.tunnel->error();
  EXPECT_EQ(rig.service.accepted(), kUsers);
  EXPECT_TRUE(rig.server.events("user_conn_failed").empty());
  EXPECT_EQ(rig.tunnel->error().find("too many work connections"), std::string::npos) << rig.tunnel->error();
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, InteropBurst, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto &info) {
                           return mux_case_name(info, [](bool tls) { return tls ? "Tls" : "Plain"; });
                         });

// ---- many users in turn, against a server that leaves the close to us ----

// Client connections to port on this machine that are still open (any
// state but TIME_WAIT and CLOSE), from /proc/net/tcp and tcp6: the
// client's sockets are the ones whose remote end is the server's port.
int connections_to(int port) {
  int count = 0;
  for (const char *file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE *f = std::fopen(file, "r");
    if (!f) continue;
    char line[512];
    if (!std::fgets(line, sizeof line, f)) {  // the heading
      std::fclose(f);
      continue;
    }
    while (std::fgets(line, sizeof line, f)) {
      char local[128], remote[128];
      unsigned state = 0;
      if (std::sscanf(line, "%*d: %127s %127s %x", local, remote, &state) != 3) continue;
      const char *colon = std::strrchr(remote, ':');
      if (!colon) continue;
      const int rport = static_cast<int>(std::strtol(colon + 1, nullptr, 16));
      if (rport == port && state != 0x06 && state != 0x07) ++count;
    }
    std::fclose(f);
  }
  return count;
}

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer a test process of 3000 users in turn reaches the
// sanitizer's allocator limit (some 3 GB resident). Half again
// max_work_conns still shows a stall.
constexpr int kManyUsers = 1500;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kManyUsers = 3000;  // still three times max_work_conns
#else
constexpr int kManyUsers = 20000;
#endif

// kManyUsers users, 32 or 256 at a time, each connecting, echoing 64 bytes
// and closing, through a server that never closes a finished work
// session (as servers on hashicorp yamux do not): every user is served
// within the server's 10 s wait for a work connection, and afterwards the
// client holds the control connection alone. A client that waited for the
// server to end finished sessions stalls at max_work_conns.
struct ManyUsersCase {
  const char *name;
  bool tls;
  int at_once;
};

class InteropManyUsers : public MuxModesWith<ManyUsersCase> {};

TEST_P(InteropManyUsers, AllServedAndNothingLeftOpen) {
  QV_NEED_LOOPBACK_SERVER();
  const ManyUsersCase k = param();
  if (!descriptors_for(static_cast<rlim_t>(8 * k.at_once + 4096)))
    GTEST_SKIP() << "needs more descriptors (RLIMIT_NOFILE)";
  TlsSetup tls{{}, k.tls};
  Rig rig(tls.server_args(), LocalService::echo(), [&](TunnelOptions &o) { tls.apply(o); });
  ASSERT_NE(rig.port, 0);

  std::atomic<int> next{0}, served{0}, failed{0};
  std::mutex mu;
  std::string first_failure;
  std::vector<std::thread> users;
  for (int t = 0; t < k.at_once; ++t) {
    users.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kManyUsers;) {
        auto ok = round_trip(rig.port, 64, static_cast<uint8_t>(i));
        if (ok) {
          ++served;
          continue;
        }
        if (failed.fetch_add(1) == 0) {
          std::lock_guard<std::mutex> g(mu);
          first_failure = "user " + std::to_string(i) + ": " + ok.message();
        }
      }
    });
  }
  for (auto &t : users) t.join();
  EXPECT_EQ(failed.load(), 0) << first_failure << "; client error: " << rig.tunnel->error();
  EXPECT_EQ(served.load(), kManyUsers);
  // The control connection alone (no pool asked for).
  int open = -1;
  EXPECT_TRUE(wait_until([&] { return (open = connections_to(rig.server.port())) == 1; }, 10s))
      << open << " client connections to the server are still open";
  EXPECT_TRUE(rig.server.events("user_conn_failed").empty());
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, InteropManyUsers,
                         ::testing::Combine(::testing::Values(ManyUsersCase{"Plain32", false, 32},
                                                              ManyUsersCase{"Plain256", false, 256},
                                                              ManyUsersCase{"Tls32", true, 32},
                                                              ManyUsersCase{"Tls256", true, 256}),
                                            ::testing::Bool()),
                         [](const auto &info) {
                           return mux_case_name(info, [](const ManyUsersCase &c) { return c.name; });
                         });

// ---- a thousand connections open together ----

// An echo service on one epoll thread for short echoes: it allocates
// nothing per connection, so descriptor and heap counts taken around a
// burst show the client's alone. A write that would block closes the
// connection (the users here send a few bytes at a time).
class EpollEcho {
 public:
  EpollEcho() {
    listener_.reset(qvloop::listen_on(0, &port_, 4096));
    ep_.reset(epoll_create1(EPOLL_CLOEXEC));
    quit_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!listener_.valid() || !ep_.valid() || !quit_.valid()) throw std::runtime_error("echo service set-up failed");
    fcntl(listener_.get(), F_SETFL, fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
    watch(listener_.get());
    watch(quit_.get());
    thread_ = std::thread([this] { loop(); });
  }
  ~EpollEcho() {
    uint64_t one = 1;
    (void)!write(quit_.get(), &one, sizeof one);
    thread_.join();
    for (int fd = 0; fd < static_cast<int>(open_fds_.size()); ++fd)
      if (open_fds_[fd]) close(fd);
  }
  EpollEcho(const EpollEcho &) = delete;
  EpollEcho &operator=(const EpollEcho &) = delete;

  int port() const { return port_; }
  int open() const { return open_.load(); }
  int accepted() const { return accepted_.load(); }

 private:
  void watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
  }
  void drop(int fd) {
    epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    open_fds_[fd] = 0;
    --open_;
  }
  void loop() {
    epoll_event events[256];
    char buf[16384];
    for (;;) {
      int n = epoll_wait(ep_.get(), events, 256, 1000);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == quit_.get()) return;
        if (fd == listener_.get()) {
          for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            if (c >= static_cast<int>(open_fds_.size())) {
              close(c);
              continue;
            }
            open_fds_[c] = 1;
            ++open_;
            ++accepted_;
            watch(c);
          }
          continue;
        }
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (k <= 0 || send(fd, buf, static_cast<size_t>(k), MSG_NOSIGNAL | MSG_DONTWAIT) != k) drop(fd);
      }
    }
  }

  UniqueFd listener_, ep_, quit_;
  int port_ = 0;
  std::vector<char> open_fds_ = std::vector<char>(65536, 0);
  std::atomic<int> open_{0}, accepted_{0};
  std::thread thread_;
};

// A short echo on an open user connection.
::testing::AssertionResult echo_on(int fd, uint64_t n) {
  char want[16], got[16];
  std::snprintf(want, sizeof want, "%015llu", static_cast<unsigned long long>(n));
  if (!send_all(fd, std::string(want, 16))) return ::testing::AssertionFailure() << "send failed";
  if (!read_all(fd, got, 16)) return ::testing::AssertionFailure() << "no echo";
  if (std::memcmp(want, got, 16) != 0) return ::testing::AssertionFailure() << "echo changed";
  return ::testing::AssertionSuccess();
}

// 1000 users open their connections together and hold them, each echoes
// once while all are open, then all close. Afterwards the process holds
// the descriptors it held before, and its heap is back within 512 KiB
// (about half a KiB for each of the 1000 connections: a record or buffer
// left behind per connection shows).
class InteropThousand : public MuxModes {};

TEST_P(InteropThousand, OpenTogetherThenReleasedLeaveNothingBehind) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr int kUsers = 1000;
  constexpr size_t kHeapSlack = 256u << 10;
  if (!descriptors_for(4 * kUsers + 1000))
    GTEST_SKIP() << "needs " << 4 * kUsers + 1000 << " descriptors (RLIMIT_NOFILE)";
  LoopbackServer server(kPatientUsers);
  EpollEcho service;
  TunnelOptions o;
  o.server_port = server.port();
  o.local_port = service.port();
  auto tunnel = std::make_unique<Tunnel>(o);
  ASSERT_TRUE(tunnel->wait_registered());
  const int port = server.proxy_port();
  std::vector<UniqueFd> users;
  users.reserve(kUsers);

  // One round of n users: all connect, wait until every one is bridged to
  // the local service, each echoes once, then all close and the tunnel
  // lets every connection go.
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      users.push_back(connect_local(port));
      if (!users.back().valid()) return ::testing::AssertionFailure() << "user " << i << " cannot connect";
    }
    // Each user's work connection reaches the local service once the
    // server has bound the user to it, before any byte moves.
    if (!wait_until([&] { return service.open() == n; }, 120s))
      return ::testing::AssertionFailure() << service.open() << " of " << n
                                           << " connections open at the local service; client error: "
                                           << tunnel->error();
    for (int i = 0; i < n; ++i) {
      auto ok = echo_on(users[i].get(), static_cast<uint64_t>(i));
      if (!ok) return ok << " (user " << i << ")";
    }
    users.clear();
    if (!wait_until([&] { return service.open() == 0; }, 60s))
      return ::testing::AssertionFailure() << service.open() << " connections still open at the local service";
    return ::testing::AssertionSuccess();
  };

  // A first round lets every lazily made part of the client exist.
  ASSERT_TRUE(round(100));
  int fds_before = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        // Settled: the count holds for half a second.
        int a = qvtest::open_fd_count();
        std::this_thread::sleep_for(500ms);
        fds_before = qvtest::open_fd_count();
        return a == fds_before;
      },
      30s));
  const size_t heap_before = heap_in_use();

  ASSERT_TRUE(round(kUsers));
  EXPECT_EQ(service.accepted(), 100 + kUsers);
  int fds_after = -1;
  EXPECT_TRUE(wait_until([&] { return (fds_after = qvtest::open_fd_count()) == fds_before; }, 30s))
      << "descriptors: " << fds_before << " before, " << fds_after << " after";
  size_t heap_after = 0;
  EXPECT_TRUE(wait_until([&] { return (heap_after = heap_in_use()) <= heap_before + kHeapSlack; }, 30s))
      << "heap: " << heap_before << " bytes before, " << heap_after << " after";
  EXPECT_TRUE(server.events("user_conn_failed").empty());
  EXPECT_EQ(tunnel->error().find("too many work connections"), std::string::npos) << tunnel->error();
  EXPECT_EQ(tunnel->connect_count(), 1);
  tunnel.reset();
  expect_work_conns_placed(server, o.tcp_mux);
}

QV_MUX_MODES(InteropThousand);

// ---- at most max_work_conns at once ----

// max_work_conns 4 and 8 users at once, each held by the local service for
// a second: every user is served and none refused; the fifth connection
// reaches the local service only after the first has ended.
class InteropMaxWorkConns : public MuxModes {};

TEST_P(InteropMaxWorkConns, EightUsersThroughFourServedInTurn) {
  QV_NEED_LOOPBACK_SERVER();
  constexpr int kUsers = 8, kLimit = 4;
  std::mutex mu;
  std::vector<Clock::time_point> starts, ends;
  std::atomic<int> open{0}, most_open{0};
  Rig rig(kPatientUsers,
          [&](int fd) {
            {
              std::lock_guard<std::mutex> l(mu);
              starts.push_back(Clock::now());
            }
            int now_open = ++open;
            for (int m = most_open.load(); now_open > m && !most_open.compare_exchange_weak(m, now_open);) {
            }
            char b;
            bool got = recv(fd, &b, 1, MSG_WAITALL) == 1;
            std::this_thread::sleep_for(1s);
            if (got) send_all(fd, std::string(1, b));
            {
              std::lock_guard<std::mutex> l(mu);
              ends.push_back(Clock::now());
            }
            --open;  // the service closes the connection next
          },
          [](TunnelOptions &o) { o.max_work_conns = kLimit; });
  ASSERT_NE(rig.port, 0);

  std::vector<std::string> failures(kUsers);
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i) {
    users.emplace_back([&, i] {
      UniqueFd u = connect_local(rig.port);
      char b = static_cast<char>('a' + i), back = 0;
      if (!u.valid() || !send_all(u.get(), std::string(1, b))) {
        failures[i] = "cannot send";
        return;
      }
      bool eof = false;
      if (!read_all(u.get(), &back, 1) || back != b) failures[i] = "no answer";
      else if (!read_to_eof(u.get(), &eof).empty() || !eof) failures[i] = "no clean end after the answer";
    });
  }
  for (auto &t : users) t.join();

  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(failures[i], "") << "user " << i;
  EXPECT_EQ(rig.service.accepted(), kUsers);
  EXPECT_LE(most_open.load(), kLimit) << "local connections open at once";
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(starts.size(), static_cast<size_t>(kUsers));
    ASSERT_FALSE(ends.empty());
    std::sort(starts.begin(), starts.end());
    Clock::time_point first_end = *std::min_element(ends.begin(), ends.end());
    auto ms = [&](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - starts[0]).count();
    };
    for (int i = kLimit; i < kUsers; ++i)
      EXPECT_GE(ms(starts[i]), ms(first_end)) << "ms after the first began: connection " << i + 1
                                              << " began before any of the first " << kLimit << " had ended";
  }
  EXPECT_TRUE(rig.server.events("user_conn_failed").empty());
  EXPECT_EQ(rig.tunnel->error().find("too many work connections"), std::string::npos) << rig.tunnel->error();
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
}

// max_work_conns 1: while user A holds the one work connection, user B's
// request waits; after about 10 s (not before 9, within 18) it is refused
// with "too many work connections" and B never reaches the local service.
// Once the server has given B up (after 20 s) and A is done, the next user
// is served: the tunnel went on.
TEST_P(InteropMaxWorkConns, RequestWaitingTenSecondsIsRefused) {
  QV_NEED_LOOPBACK_SERVER();
  std::atomic<bool> release{false};
  std::atomic<int> b_reached{0};
  Rig rig({"-work-conn-timeout", "20s"},
          [&](int fd) {
            char b = 0;
            if (recv(fd, &b, 1, MSG_WAITALL) != 1) return;
            if (b == 'B') ++b_reached;
            if (b == 'A') wait_until([&] { return release.load(); }, 60s);
            send_all(fd, std::string(1, b));
            echo_handler(fd);
          },
          [](TunnelOptions &o) { o.max_work_conns = 1; });
  ASSERT_NE(rig.port, 0);
  UniqueFd a = connect_local(rig.port);
  ASSERT_TRUE(a.valid() && send_all(a.get(), "A"));
  ASSERT_TRUE(wait_until([&] { return rig.service.accepted() == 1; }, 20s)) << rig.tunnel->error();

  const auto b_at = Clock::now();
  UniqueFd b = connect_local(rig.port);
  ASSERT_TRUE(b.valid() && send_all(b.get(), "B"));
  const bool refused = wait_until(
      [&] { return rig.tunnel->error().find("too many work connections") != std::string::npos; }, 30s);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - b_at).count();
  EXPECT_TRUE(refused) << "B's request was not refused in 30 s; client error: " << rig.tunnel->error();
  EXPECT_GE(waited, 9000) << "refused after " << waited << " ms";
  EXPECT_LE(waited, 18000) << "refused after " << waited << " ms";
  EXPECT_EQ(b_reached.load(), 0) << "B reached the local service beside A";
  EXPECT_EQ(rig.service.accepted(), 1);

  // The server hands a new work connection to its longest waiting user:
  // B must be gone from its queue before the next user comes.
  EXPECT_TRUE(rig.server.wait_event("user_conn_failed", 1, 30s));
  b.reset();
  release = true;
  char back = 0;
  EXPECT_TRUE(read_all(a.get(), &back, 1) && back == 'A');
  a.reset();
  EXPECT_TRUE(round_trip(rig.port, 1000, 7)) << "the next user after the refusal";
  EXPECT_EQ(b_reached.load(), 0) << "B's refused request was served after all";
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
}

QV_MUX_MODES(InteropMaxWorkConns);

}  // namespace
}  // namespace qvinterop
