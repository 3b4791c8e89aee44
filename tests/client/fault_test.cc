// Faults around a running tunnel: the server's process killed in the middle
// of a transfer and started again, a local service that stops reading or
// never accepts, a thousand sessions one after the other, and peers that
// vanish while the client writes to them with SIGPIPE left at its default.
// Descriptors, threads and the heap stay flat; the tunnel comes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/fault_fixture.h"

namespace {

using namespace qvtest;
using namespace std::chrono;

// TCP sockets of this process whose far end is one of ports: the client's
// connections to the server (or what stands in for it) and to the local
// service, told apart from the servers' own accepted sockets.
std::set<std::string> socket_inodes_to(const std::set<int> &ports) {
  std::set<std::string> inodes;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> found;
  for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      int remote_port =
          static_cast<int>(strtol(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16));
      // 01: established; a socket in the middle of closing counts as well.
      if (inodes.count(inode) && ports.count(remote_port) && state != "0A") found.insert(inode);
    }
  }
  return found;
}

int sockets_to(const std::set<int> &ports) { return static_cast<int>(socket_inodes_to(ports).size()); }

// Stands in for the server's process on a port of its own, relaying each
// connection to the current server. kill() resets every connection at once
// and refuses new ones until restart(), as the kernel does for a process
// that was killed and has not come back yet.
class ServerProcess {
 public:
  explicit ServerProcess(int backend_port) : backend_(backend_port) {
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    listen_on(0);
    thread_ = std::thread([this] { relay(); });
  }
  ~ServerProcess() {
    post(Cmd::Quit);
    thread_.join();
  }
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  int port() const { return port_; }
  void kill() { post(Cmd::Kill); }
  void restart(int backend_port) {
    backend_ = backend_port;
    post(Cmd::Restart);
  }

 private:
  enum class Cmd { None, Kill, Restart, Quit };
  struct Pair {
    qvutil::UniqueFd a, b;  // the client's side, the server's side
    std::string ab, ba;     // bytes on their way
    bool a_eof = false, b_eof = false, a_shut = false, b_shut = false;
  };
  static constexpr size_t kRoom = 256 * 1024;

  void listen_on(int port) {
    qvutil::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd.get(), 64) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
      throw std::runtime_error("server process: listen failed");
    port_ = ntohs(a.sin_port);
    listener_ = std::move(fd);
  }

  // Hands cmd to the relay thread and waits until it has been carried out.
  void post(Cmd cmd) {
    std::unique_lock<std::mutex> g(mu_);
    cmd_ = cmd;
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    done_.wait_for(g, seconds(5), [this] { return cmd_ == Cmd::None; });
  }

  // Carries out a posted command; false once told to quit.
  bool obey() {
    uint64_t n;
    (void)!read(wake_.get(), &n, sizeof n);
    std::lock_guard<std::mutex> g(mu_);
    Cmd cmd = cmd_;
    cmd_ = Cmd::None;
    done_.notify_all();
    if (cmd == Cmd::Kill) {
      for (Pair &p : pairs_) {
        frpsrv::set_linger_zero(p.a.get());
        frpsrv::set_linger_zero(p.b.get());
      }
      pairs_.clear();
      listener_.reset();
    }
    if (cmd == Cmd::Restart) listen_on(port_);
    return cmd != Cmd::Quit;
  }

  enum class Io { Open, Ended, Failed };

  // Moves what fits from `from` into buf.
  static Io pull(int from, std::string &buf) {
    char tmp[65536];
    while (buf.size() < kRoom) {
      ssize_t n = recv(from, tmp, std::min(sizeof tmp, kRoom - buf.size()), MSG_DONTWAIT);
      if (n > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return Io::Ended;
      return errno == EAGAIN || errno == EINTR ? Io::Open : Io::Failed;
    }
    return Io::Open;
  }
  static bool push(int to, std::string &buf) {
    while (!buf.empty()) {
      ssize_t n = send(to, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        buf.erase(0, static_cast<size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    return true;
  }

  // One direction of a pair: in to out through buf, passing the end of
  // input on once everything before it went out. false when it failed.
  static bool carry(int in, int out, std::string &buf, bool &eof, bool &shut) {
    if (!eof) {
      Io r = pull(in, buf);
      if (r == Io::Failed) return false;
      eof = r == Io::Ended;
    }
    if (!push(out, buf)) return false;
    if (eof && buf.empty() && !shut) {
      shutdown(out, SHUT_WR);
      shut = true;
    }
    return true;
  }

  void accept_one() {
    qvutil::UniqueFd a(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!a.valid()) return;
    qvutil::UniqueFd b(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(backend_.load()));
    if (connect(b.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return;
    frpsrv::set_nonblocking(b.get());
    frpsrv::set_nodelay(a.get());
    frpsrv::set_nodelay(b.get());
    Pair &p = pairs_.emplace_back();
    p.a = std::move(a);
    p.b = std::move(b);
  }

  void relay() {
    for (;;) {
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0},
                              {listener_.valid() ? listener_.get() : -1, POLLIN, 0}};
      for (Pair &p : pairs_) {
        short ae = static_cast<short>((p.ab.size() < kRoom && !p.a_eof ? POLLIN : 0) |
                                      (p.ba.empty() ? 0 : POLLOUT));
        short be = static_cast<short>((p.ba.size() < kRoom && !p.b_eof ? POLLIN : 0) |
                                      (p.ab.empty() ? 0 : POLLOUT));
        fds.push_back({p.a.get(), ae, 0});
        fds.push_back({p.b.get(), be, 0});
      }
      if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return;
      if (fds[0].revents && !obey()) return;
      if (fds[0].revents) continue;  // the pairs may be gone
      if (fds[1].revents) accept_one();
      for (auto it = pairs_.begin(); it != pairs_.end();) {
        Pair &p = *it;
        bool ok = carry(p.a.get(), p.b.get(), p.ab, p.a_eof, p.b_shut) &&
                  carry(p.b.get(), p.a.get(), p.ba, p.b_eof, p.a_shut);
        if (!ok) {  // a reset on one side resets the other
          frpsrv::set_linger_zero(p.a.get());
          frpsrv::set_linger_zero(p.b.get());
        }
        if (!ok || (p.a_shut && p.b_shut)) {
          it = pairs_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::atomic<int> backend_;
  qvutil::UniqueFd wake_;
  qvutil::UniqueFd listener_;
  int port_ = 0;
  std::vector<Pair> pairs_;
  std::mutex mu_;
  std::condition_variable done_;
  Cmd cmd_ = Cmd::None;
  std::thread thread_;
};

FrpServerConfig server_config(const char *run_id) {
  FrpServerConfig cfg;
  cfg.token = kScriptToken;
  cfg.run_id = run_id;
  cfg.refill_pool = false;  // a work connection per user, none held in a pool
  return cfg;
}

// One echo round trip of n bytes through the public port.
bool round_trip(int port, size_t n, int timeout_ms = 5000) {
  FrpUser u(port, timeout_ms);
  std::string data(n, '\0');
  fill_pattern(reinterpret_cast<uint8_t *>(data.data()), n, 0, static_cast<uint8_t>(n));
  return u.send_all(data, timeout_ms) && u.read_exact(n, timeout_ms) == data;
}

// Sends from user as long as it takes bytes, until total went out or it has
// taken nothing for stall_ms; the count sent.
size_t push_until_stalled(FrpUser &user, size_t total, int stall_ms) {
  std::vector<uint8_t> buf(1 << 16, 'u');
  size_t sent = 0;
  while (sent < total) {
    ssize_t n = send(user.fd(), buf.data(), std::min(buf.size(), total - sent),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p{user.fd(), POLLOUT, 0};
    if (poll(&p, 1, stall_ms) == 0) break;
  }
  return sent;
}

TEST(Fault, ServerKilledMidTransferAndRestartedComesBackWithNothingLeftOpen) {
  LocalService echo(LocalService::echo());
  auto first = std::make_unique<FrpServer>(server_config("srv-run-1"));
  ServerProcess proc(first->port());
  const std::set<int> client_ends = {proc.port(), echo.port()};
  ClientRun run(proc.port(), echo.port());
  ASSERT_TRUE(wait_until([&] { return run.registered(); }, 5000)) << run.error();
  int pub = first->public_port();
  ASSERT_GT(pub, 0);
  ASSERT_TRUE(round_trip(pub, 1000));
  ASSERT_TRUE(
      wait_until([&] { return sockets_to(client_ends) == 1; }, 5000));  // the control connection

  // A user streams 64 MiB through the echo; the process dies a few MiB in.
  FrpUser user(pub);
  auto writer =
      std::async(std::launch::async, [&] { return push_until_stalled(user, 64u << 20, 3000); });
  size_t echoed = 0;
  while (echoed < (4u << 20)) {
    std::string piece = user.read_exact(65536, 5000);
    if (piece.empty()) break;
    echoed += piece.size();
  }
  ASSERT_GE(echoed, 4u << 20);
  EXPECT_EQ(sockets_to(client_ends), 3);  // control, work and local connections
  proc.kill();
  user.read_to_eof(5000);
  EXPECT_TRUE(user.eof()) << "the user was left hanging";
  writer.get();
  user.close();

  // While it is down every attempt is refused; then a new process on the same port.
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_FALSE(run.registered());
  EXPECT_EQ(sockets_to(client_ends), 0);
  first.reset();
  FrpServer second(server_config("srv-run-2"));
  proc.restart(second.port());
  ASSERT_TRUE(wait_until([&] { return run.connects() == 2 && run.registered(); }, 10000))
      << run.error();
  EXPECT_STREQ(qv_frp_run_id(run.client()), "srv-run-2");
  int pub2 = second.public_port();
  ASSERT_GT(pub2, 0);
  EXPECT_TRUE(round_trip(pub2, 300000));
  EXPECT_TRUE(wait_until([&] { return sockets_to(client_ends) == 1; }, 5000))
      << sockets_to(client_ends);
  run.stop();
  EXPECT_EQ(sockets_to(client_ends), 0);
}

// A local service that takes a connection and then reads nothing: the
// server's window closes, the client holds no more than its window, the
// other connections and the heartbeat go on, and once the service lets go
// the slot is freed.
TEST(Fault, LocalServiceThatStopsReadingStallsOnlyItsConnection) {
  std::atomic<bool> release{false};
  std::atomic<int> served{0};
  LocalService svc([&](int fd) {
    if (served++ == 0) {
      pollfd p{fd, POLLRDHUP, 0};
      while (!release.load() && poll(&p, 1, 20) == 0) {
      }
      frpsrv::set_linger_zero(fd);  // unread bytes: the close resets
      return;
    }
    LocalService::echo()(fd);
  });
  FrpServer srv(server_config("srv-run-1"));
  ClientRun run(srv.port(), svc.port());
  ASSERT_TRUE(wait_until([&] { return run.registered(); }, 5000)) << run.error();
  int pub = srv.public_port();
  ASSERT_GT(pub, 0);

  HeapPeak peak;
  FrpUser stuck(pub);
  size_t pushed = push_until_stalled(stuck, 512u << 20, 2000);
  EXPECT_LT(pushed, 64u << 20) << "the client took everything the user sent";
  EXPECT_TRUE(round_trip(pub, 200000, 3000)) << "another connection was held up";
  EXPECT_TRUE(run.registered());
  EXPECT_LT(peak.finish(), 24u << 20);

  release = true;
  stuck.read_to_eof(5000);
  EXPECT_TRUE(stuck.eof()) << "the stalled connection was not closed";
  const std::set<int> client_ends = {srv.port(), svc.port()};
  EXPECT_TRUE(wait_until([&] { return sockets_to(client_ends) == 1; }, 5000))
      << sockets_to(client_ends);
  EXPECT_EQ(run.connects(), 1);
}

// A local service whose listener never accepts (its queue full): the local
// connect gives up after its limit, the user is closed, the session stays.
TEST(Fault, LocalServiceThatNeverAcceptsIsGivenUpAfterItsLimit) {
  FullBacklogServer never;
  FrpServer srv(server_config("srv-run-1"));
  ClientRun run(srv.port(), never.port());
  ASSERT_TRUE(wait_until([&] { return run.registered(); }, 5000)) << run.error();
  int pub = srv.public_port();
  ASSERT_GT(pub, 0);
  const auto fillers = socket_inodes_to({never.port()});  // the connects that fill its queue
  FrpUser user(pub);
  ASSERT_TRUE(user.send_all("hello?"));
  auto asked = steady_clock::now();
  bool session_up = true;
  while (!user.eof() && steady_clock::now() - asked < seconds(15)) {
    user.read_exact(1, 500);
    session_up = session_up && run.registered();
  }
  EXPECT_TRUE(user.eof());
  EXPECT_GE(steady_clock::now() - asked, seconds(9));
  EXPECT_TRUE(session_up) << "the session waited for the local connect";
  // The client's own connect is closed: nothing to that port beyond the fillers.
  const auto left = socket_inodes_to({never.port()});
  EXPECT_TRUE(std::includes(fillers.begin(), fillers.end(), left.begin(), left.end()))
      << left.size() << " sockets to the port, " << fillers.size() << " fillers before";
  EXPECT_EQ(run.connects(), 1);
}

int no_sleep(int) { return 0; }

// A thousand sessions, each with a work connection, dropped by the server
// one after the other. At three resting points (the 50th, 525th and 1000th
// session, registered and idle) the process holds the same descriptors
// and threads, and the heap does not keep growing: what a session leaks
// shows in both halves of the run, while a single late allocation of the
// runtime (seen under ThreadSanitizer on a loaded machine) falls in one.
TEST(Fault, ThousandSessionsOneAfterTheOtherLeaveNothingBehind) {
  constexpr int kFirstCheck = 50, kMidCheck = 525, kLastCheck = 1000;
  std::atomic<int> works{0}, logins{0}, resting{0};
  std::atomic<bool> hold{false};
  ScriptServer srv([&](ScriptConn &c) {
    char first = c.open();
    if (first == 'w') {
      ++works;
      return;
    }
    if (first != 'o' || !c.register_proxy()) return;
    const int login = ++logins;
    if (login == kFirstCheck || login == kMidCheck || login == kLastCheck) {
      hold = true;
      resting = login;
      while (hold.load() && c.pause(5)) {
      }
      return;
    }
    const int before = works.load();
    if (!c.send_msg('r', "{}")) return;
    for (int i = 0; i < 400 && works.load() == before && c.pause(5); ++i) {
    }
  });
  StderrCapture err;
  ClientRun run(
      srv.port(), refused_port(), [](qv_frp_options &o) { o.heartbeat_timeout = 30; }, no_sleep);

  struct Count {
    int fds, threads;
    size_t heap;
  };
  constexpr size_t kHeapSlack = 64 * 1024;
  auto rest_at = [&](int login) {
    EXPECT_TRUE(wait_until([&] { return resting.load() == login && run.registered(); }, 120000))
        << "session " << login << " not reached; " << run.error();
    // The scripts of earlier sessions are done and the client is idle.
    EXPECT_TRUE(wait_until([&] { return srv.running() == 1; }, 5000));
    std::this_thread::sleep_for(milliseconds(100));
    Count c{open_fd_count(), thread_count(), heap_in_use()};
    hold = false;
    return c;
  };
  Count early = rest_at(kFirstCheck);
  Count mid = rest_at(kMidCheck);
  Count late = rest_at(kLastCheck);
  run.stop();
  std::string log = err.stop();

  for (const Count &c : {mid, late}) {
    EXPECT_EQ(c.fds, early.fds);
    EXPECT_EQ(c.threads, early.threads);
  }
  auto growth = [](const Count &from, const Count &to) {
    return to.heap > from.heap ? to.heap - from.heap : 0;
  };
  EXPECT_LT(std::min(growth(early, mid), growth(mid, late)), kHeapSlack)
      << "heap grew by " << growth(early, mid) << " and then by " << growth(mid, late);
  EXPECT_GE(works.load(), kLastCheck - 3 - 5);  // every session but the resting ones opened one
  EXPECT_GE(run.connects(), kLastCheck);
  size_t registered = 0;
  for (size_t at = 0; (at = log.find("[frp] proxy [web] registered", at)) != std::string::npos;
       ++at)
    ++registered;
  EXPECT_GE(registered, static_cast<size_t>(kLastCheck));
}

// Writes to peers that are gone, on every kind of connection, plain and
// with TLS: SIGPIPE keeps its default disposition (which would end the
// process) and is never raised; the session thread's mask is left alone.
TEST(Fault, PeersVanishingMidWriteNeverRaiseSigpipe) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, nullptr), 0);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);

  // The local service resets while the user streams to it; a source streams
  // towards users whose work connections the server resets.
  LocalService resetting([](int fd) {
    char b;
    recv(fd, &b, 1, 0);
    frpsrv::set_linger_zero(fd);
  });
  LocalService source([](int fd) {
    std::vector<uint8_t> buf(1 << 16, 's');
    for (int i = 0; i < 1024 && write_all(fd, buf.data(), buf.size()); ++i) {
    }
  });
  TestPki pki;
  KeyCert cert = pki.server("IP:127.0.0.1");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    FrpServerConfig cfg = server_config("srv-run-1");
    if (tls) cfg.tls_cert = &cert;
    for (int local_port : {resetting.port(), source.port()}) {
      FrpServer srv(cfg);
      qv_frp_options o = run_options(srv.port(), local_port);
      o.use_tls = tls;
      o.no_reconnect = 1;
      qv_frp_client *c = nullptr;
      ASSERT_EQ(qv_frp_open(&c, &o), 0);
      qv_frp_set_tls_ca_file(c, pki.ca_file.c_str());
      std::atomic<bool> blocked{true}, pending{true};
      std::thread session([&] {
        qv_frp_run(c);
        sigset_t now, waiting;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        sigpending(&waiting);
        blocked = sigismember(&now, SIGPIPE) == 1;
        pending = sigismember(&waiting, SIGPIPE) == 1;
      });
      int pub = srv.public_port(10000);
      EXPECT_GT(pub, 0);
      if (pub > 0) {
        std::vector<std::unique_ptr<FrpUser>> users;
        for (int i = 0; i < 4; ++i) {
          users.push_back(std::make_unique<FrpUser>(pub));
          push_until_stalled(*users.back(), 4u << 20, 300);
          users.back()->read_exact(1 << 20, 300);
        }
        srv.drop_all(true);  // every connection reset while bytes are still flowing
      }
      qv_frp_stop(c);  // in case the session never came up
      session.join();
      qv_frp_close(&c);
      EXPECT_FALSE(blocked.load());
      EXPECT_FALSE(pending.load());
    }
  }
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
