// How work connections end, against the scripted server: the client ends
// a finished connection itself, cleanly and only once the server has had
// the time to read its last bytes, the local service's last bytes go out before its reset,
// and aborts stay aborts on both sides (a reset, never a clean end).
#include <errno.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "client/fault_fixture.h"
#include "client/frp_server.h"
#include "client/script_server.h"
#include "client/test_peers.h"

namespace {

using namespace qvtest;
using frpwire::header;

// The pattern's bytes from offset on.
std::string pattern(size_t n, uint8_t seed, size_t offset = 0) {
  std::string s(n, '\0');
  fill_pattern(reinterpret_cast<uint8_t *>(s.data()), n, offset, seed);
  return s;
}

bool start(ScriptConn &c) { return c.send_msg('s', R"({"proxy_name":"web","error":""})"); }

// What the server read of the client's stream until its end: the payload,
// and whether the end was a FIN or an RST (neither: the connection ended
// or the time ran out first).
struct StreamEnd {
  std::string bytes;
  bool fin = false;
  bool rst = false;
};

StreamEnd read_to_end(ScriptConn &c, int timeout_ms = 10000) {
  StreamEnd e;
  frpwire::Header h;
  std::string payload;
  while (c.read_frame(&h, &payload, timeout_ms)) {
    if (h.type == frpwire::kPing && (h.flags & frpwire::kSyn)) {
      if (!c.send(header(frpwire::kPing, frpwire::kAck, 0, h.length))) break;
      continue;
    }
    if (h.stream_id != c.stream()) continue;
    if (h.type == frpwire::kData) e.bytes += payload;
    if (h.flags & frpwire::kRst) {
      e.rst = true;
      break;
    }
    if (h.flags & frpwire::kFin) {
      e.fin = true;
      break;
    }
  }
  return e;
}

// What a local service read before its input ended, and how it ended.
struct LocalEnd {
  std::mutex mu;
  std::string bytes;
  int error = -1;  // errno of the failed read, 0 for a clean EOF, -1 not yet
  std::atomic<bool> done{false};

  void record(int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> g(mu);
      if (n > 0) {
        bytes.append(buf, static_cast<size_t>(n));
        continue;
      }
      error = n == 0 ? 0 : errno;
      break;
    }
    done = true;
  }
};

// A server that registers the proxy, asks for one work connection and
// answers Pings; on the work connection it runs work once NewWorkConn has
// come (after that, the test's own checks).
ScriptServer::Script one_work_conn(std::function<void(ScriptConn &)> work,
                                   std::atomic<bool> *work_done) {
  return [work = std::move(work), work_done](ScriptConn &c) {
    char first = c.open();
    if (first == 'o') {
      if (c.register_proxy() && c.send_msg('r', "{}")) c.serve(30000);
      return;
    }
    if (first != 'w') return;
    work(c);
    *work_done = true;
  };
}

// How the server's end of a raw connection came: 0 a clean EOF, an errno
// (ECONNRESET: a reset), -1 nothing within timeout_ms.
int connection_end(int fd, int timeout_ms) {
  const int64_t end = frpsrv::now_ms() + timeout_ms;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const int64_t left = end - frpsrv::now_ms();
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(left));
  }
}

// After both directions have ended the client ends the connection itself
// (a server on hashicorp yamux leaves a session's end to the side that
// opened it), with a clean end after its last bytes, never a reset. It
// does so only once the server has had the time to read what it sent: a
// server that still holds window back for a large answer gets the end
// only after giving the window back, and the connection stays readable
// meanwhile.
struct ClientEndCase {
  const char *name;
  size_t answer;
  int late_window_ms;  // the server gives the window back this late (0: never)
  // The server, as hashicorp yamux does, gives back this much of the window
  // as soon as it has read the answer and keeps the rest (below half the
  // window) for ever: the end must come soon all the same.
  size_t window_back = 0;
};

class WorkClientEnd : public ::testing::TestWithParam<ClientEndCase> {};

TEST_P(WorkClientEnd, ClientEndsTheFinishedConnectionCleanly) {
  const ClientEndCase k = GetParam();
  std::atomic<bool> done{false};
  std::atomic<bool> got_answer{false}, held_until_window{true};
  std::atomic<int> end{-2};
  ScriptServer srv(one_work_conn(
      [&](ScriptConn &c) {
        if (!start(c) || !c.send(frpwire::data_frame(c.stream(), "request", frpwire::kFin)))
          return;
        StreamEnd e = read_to_end(c);
        got_answer = e.fin && e.bytes == pattern(k.answer, 5);
        if (k.window_back > 0 &&
            !c.send(header(frpwire::kWindowUpdate, 0, c.stream(), static_cast<uint32_t>(k.window_back))))
          return;
        if (k.late_window_ms > 0) {
          // The server reads late: no end may come before its window update.
          held_until_window = c.pause(k.late_window_ms);
          if (!c.send(header(frpwire::kWindowUpdate, 0, c.stream(), static_cast<uint32_t>(k.answer))))
            return;
        }
        end = connection_end(c.fd(), 3000);
      },
      &done));
  LocalService local([&](int fd) {
    char buf[256];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    write_all(fd, pattern(k.answer, 5).data(), k.answer);
  });
  ClientRun run(srv.port(), local.port());
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 20000)) << run.error();
  EXPECT_TRUE(got_answer.load()) << "the answer and the FIN did not arrive whole";
  EXPECT_TRUE(held_until_window.load()) << "the client ended the connection before the server took the answer";
  EXPECT_EQ(end.load(), 0) << "expected the client's clean end (0), got " << end.load()
                           << " (-1: none, else the errno)";
  EXPECT_TRUE(run.registered());
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkClientEnd,
                         ::testing::Values(ClientEndCase{"SmallAnswer", 64, 0},
                                           ClientEndCase{"LargeAnswerReadLate", 200 << 10, 600},
                                           ClientEndCase{"LargeAnswerHalfWindowKept", 200 << 10, 0, 128 << 10}),
                         [](const auto &i) { return std::string(i.param.name); });

// The local service answers and ends its output first; then the user ends
// too, and the server sends its FIN and closes at once. Over TLS the FIN
// and the connection's end come in one read: the local service still gets
// the end of its input, and the work connection closes.
TEST(WorkClose, ServerFinAndItsEndInOneReadAfterTheLocalEnded) {
  TestPki pki;
  KeyCert cert = pki.server("IP:127.0.0.1");
  FrpServerConfig cfg;
  cfg.token = kScriptToken;
  cfg.tls_cert = &cert;
  FrpServer srv(cfg);
  LocalEnd local_end;
  LocalService local([&](int fd) {
    char buf[16];
    if (recv(fd, buf, 7, MSG_WAITALL) != 7) return;
    write_all(fd, "answer", 6);
    shutdown(fd, SHUT_WR);
    local_end.record(fd);
  });
  ClientRun run(srv.port(), local.port(), [&](qv_frp_options &o) { o.use_tls = 1; }, short_sleep,
                [&](qv_frp_client *c) { qv_frp_set_tls_ca_file(c, pki.ca_file.c_str()); });
  const int pub = srv.public_port(10000);
  ASSERT_GT(pub, 0) << run.error() << srv.log();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> g(local_end.mu);
      local_end.bytes.clear();
      local_end.error = -1;
      local_end.done = false;
    }
    FrpUser user(pub);
    ASSERT_TRUE(user.send_all("request"));
    EXPECT_EQ(user.read_to_eof(5000), "answer");
    ASSERT_TRUE(user.eof());
    ASSERT_TRUE(user.shutdown_write());
    ASSERT_TRUE(wait_until([&] { return local_end.done.load(); }, 5000))
        << "the local service never saw the end of its input";
    std::lock_guard<std::mutex> g(local_end.mu);
    EXPECT_EQ(local_end.error, 0) << "a reset instead of a clean end";
  }
  EXPECT_TRUE(wait_until([&] { return srv.stats().bridges_done == 5; }, 5000))
      << "work connections left open: " << 5 - srv.stats().bridges_done;
}

// What the local service does, and what the server must see of it.
struct LocalAbortCase {
  const char *name;
  LocalService::Handler local;
  size_t upload;       // bytes the server sends towards the local service first
  std::string answer;  // the bytes the server must read before the end
};

void PrintTo(const LocalAbortCase &c, std::ostream *os) { *os << c.name; }

class WorkLocalAbort : public ::testing::TestWithParam<LocalAbortCase> {};

// A local service that resets: the bytes it sent before reach the server
// whole, followed by an RST of the stream, not a FIN.
TEST_P(WorkLocalAbort, LastBytesThenRst) {
  const LocalAbortCase &tc = GetParam();
  std::atomic<bool> done{false};
  StreamEnd seen;
  ScriptServer srv(one_work_conn(
      [&](ScriptConn &c) {
        if (!start(c)) return;
        std::string up = pattern(tc.upload, 9);
        for (size_t off = 0; off < up.size(); off += 16384)
          if (!c.send(frpwire::data_frame(c.stream(), up.substr(off, 16384)))) return;
        seen = read_to_end(c);
      },
      &done));
  LocalService local(tc.local);
  ClientRun run(srv.port(), local.port());
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 20000)) << run.error();
  EXPECT_EQ(seen.bytes.size(), tc.answer.size());
  EXPECT_TRUE(seen.bytes == tc.answer) << "the local service's bytes came changed";
  EXPECT_TRUE(seen.rst) << (seen.fin ? "a FIN came instead of an RST" : "no end came");
  EXPECT_TRUE(run.registered());
}

void reset_close(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkLocalAbort,
    ::testing::Values(
        // A download cut by the local service's reset.
        LocalAbortCase{"reset mid-download",
                       [](int fd) {
                         write_all(fd, pattern(100 << 10, 3).data(), 100 << 10);
                         reset_close(fd);
                       },
                       0, pattern(100 << 10, 3)},
        // An error answer while the user still uploads: the service stops
        // reading, answers and closes with input unread (its kernel resets).
        LocalAbortCase{"early answer during an upload",
                       [](int fd) {
                         char buf[1000];
                         size_t got = 0;
                         while (got < sizeof buf) {
                           ssize_t n = recv(fd, buf, sizeof buf - got, 0);
                           if (n <= 0) return;
                           got += static_cast<size_t>(n);
                         }
                         write_all(fd, pattern(5053, 7).data(), 5053);
                       },
                       128 << 10, pattern(5053, 7)}),
    case_name<LocalAbortCase>);

// What the server does on the work connection after StartWorkConn and the
// bytes below.
struct ServerAbortCase {
  const char *name;
  std::function<void(ScriptConn &)> abort;
  std::string also = {};  // bytes the abort itself delivers before the reset
};

void PrintTo(const ServerAbortCase &c, std::ostream *os) { *os << c.name; }

class WorkServerAbort : public ::testing::TestWithParam<ServerAbortCase> {};

// The server's side ends before the stream's FIN: the local service reads
// what came before intact, and then a reset, never a clean end.
TEST_P(WorkServerAbort, LocalServiceSeesAReset) {
  const ServerAbortCase &tc = GetParam();
  constexpr size_t kBefore = 64 << 10;
  std::atomic<bool> done{false};
  LocalEnd local_end;
  ScriptServer srv(one_work_conn(
      [&](ScriptConn &c) {
        if (!start(c) || !c.send(frpwire::data_frame(c.stream(), pattern(kBefore, 4)))) return;
        // The bytes are at the local service before the abort.
        if (!wait_until(
                [&] {
                  std::lock_guard<std::mutex> g(local_end.mu);
                  return local_end.bytes.size() >= kBefore;
                },
                10000))
          return;
        tc.abort(c);
        wait_until([&] { return local_end.done.load(); }, 10000);
      },
      &done));
  LocalService local([&](int fd) { local_end.record(fd); });
  ClientRun run(srv.port(), local.port());
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 20000)) << run.error();
  std::lock_guard<std::mutex> g(local_end.mu);
  EXPECT_TRUE(local_end.bytes == pattern(kBefore, 4) + tc.also) << local_end.bytes.size() << " bytes";
  EXPECT_EQ(local_end.error, ECONNRESET) << (local_end.error == 0 ? "a clean EOF" : "no end");
  EXPECT_TRUE(run.registered());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkServerAbort,
    ::testing::Values(
        ServerAbortCase{"stream RST",
                        [](ScriptConn &c) {
                          c.send(header(frpwire::kWindowUpdate, frpwire::kRst, c.stream(), 0));
                          c.pause(3000);
                        }},
        ServerAbortCase{"connection reset",
                        [](ScriptConn &c) {
                          linger lg{1, 0};
                          setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                          shutdown(c.fd(), SHUT_RDWR);
                        }},
        ServerAbortCase{"connection ends between frames",
                        [](ScriptConn &c) {
                          shutdown(c.fd(), SHUT_WR);
                          c.pause(3000);
                        }},
        ServerAbortCase{"connection ends in the middle of a frame",
                        [](ScriptConn &c) {
                          std::vector<uint8_t> f = header(frpwire::kData, 0, c.stream(), 1000);
                          std::string half(500, 'x');
                          f.insert(f.end(), half.begin(), half.end());
                          // The 500 bytes are delivered; the rest never comes.
                          if (c.send(f)) shutdown(c.fd(), SHUT_WR);
                          c.pause(3000);
                        },
                        std::string(500, 'x')},
        ServerAbortCase{"GoAway with an error code",
                        [](ScriptConn &c) {
                          c.send(header(frpwire::kGoAway, 0, 0, 2));
                          c.pause(3000);
                        }}),
    case_name<ServerAbortCase>);

// The server drops its connections while a user uploads: plain with a
// FIN or an RST, and TLS ended without a close-notify. The local service
// gets an intact prefix of the upload and then a reset, never a clean end
// that would make a cut upload look complete.
struct DropCase {
  const char *name;
  bool tls;
  bool rst;
};

void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

class WorkSessionDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(WorkSessionDrop, UploadEndsInAReset) {
  const DropCase &tc = GetParam();
  TestPki pki;
  KeyCert cert = pki.server("IP:127.0.0.1");
  FrpServerConfig cfg;
  cfg.token = kScriptToken;
  if (tc.tls) cfg.tls_cert = &cert;
  FrpServer srv(cfg);
  LocalEnd local_end;
  LocalService local([&](int fd) { local_end.record(fd); });
  ClientRun run(srv.port(), local.port(), [&](qv_frp_options &o) {
    o.use_tls = tc.tls;
    o.no_reconnect = 1;
  }, short_sleep, [&](qv_frp_client *c) { qv_frp_set_tls_ca_file(c, pki.ca_file.c_str()); });
  const int pub = srv.public_port(10000);
  ASSERT_GT(pub, 0) << run.error() << srv.log();
  FrpUser user(pub);
  const std::string upload = pattern(1 << 20, 6);
  ASSERT_TRUE(user.send_all(upload.substr(0, 256 << 10), 10000));
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(local_end.mu);
        return local_end.bytes.size() >= (256u << 10);
      },
      10000));
  srv.drop_all(tc.rst);
  ASSERT_TRUE(wait_until([&] { return local_end.done.load(); }, 10000));
  std::lock_guard<std::mutex> g(local_end.mu);
  EXPECT_TRUE(upload.compare(0, local_end.bytes.size(), local_end.bytes) == 0)
      << "the upload's prefix came changed";
  EXPECT_EQ(local_end.error, ECONNRESET) << (local_end.error == 0 ? "a clean EOF" : "no end");
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkSessionDrop,
                         ::testing::Values(DropCase{"plain FIN", false, false},
                                           DropCase{"plain RST", false, true},
                                           DropCase{"TLS without close notify", true, false}),
                         case_name<DropCase>);

// A stop while a transfer runs cuts it: the local service sees a reset.
TEST(WorkClose, StopWhileBridgingResetsTheLocalSide) {
  std::atomic<bool> done{false}, bridged{false};
  LocalEnd local_end;
  ScriptServer srv(one_work_conn(
      [&](ScriptConn &c) {
        if (!start(c) || !c.send(frpwire::data_frame(c.stream(), "hello"))) return;
        bridged = true;
        c.pause(10000);
      },
      &done));
  LocalService local([&](int fd) { local_end.record(fd); });
  ClientRun run(srv.port(), local.port());
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(local_end.mu);
        return local_end.bytes == "hello";
      },
      10000))
      << run.error();
  run.stop();
  ASSERT_TRUE(wait_until([&] { return local_end.done.load(); }, 5000));
  std::lock_guard<std::mutex> g(local_end.mu);
  EXPECT_EQ(local_end.error, ECONNRESET) << (local_end.error == 0 ? "a clean EOF" : "no end");
}

// A work connection that waits in the server's pool longer than the limit
// is closed by the client, so that the server asks for a fresh one.
TEST(WorkClose, PooledConnectionPastItsLimitIsClosed) {
  std::atomic<bool> done{false}, closed{false};
  std::atomic<int64_t> waited_ms{0};
  ScriptServer srv(one_work_conn(
      [&](ScriptConn &c) {
        const int64_t t0 = frpsrv::now_ms();
        closed = c.closed_within(8000);
        waited_ms = frpsrv::now_ms() - t0;
      },
      &done));
  ClientRun run(srv.port(), refused_port(), {}, short_sleep,
                [](qv_frp_client *c) { c->pool_idle_limit_ms = 400; });
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 15000)) << run.error();
  EXPECT_TRUE(closed.load()) << "the pooled connection was kept past its limit";
  EXPECT_GE(waited_ms.load(), 300);
  EXPECT_TRUE(run.registered());
}

// A local service's name that does not resolve when the session starts is
// looked up again for later users: the first one is refused with a clear
// error, and once the name resolves, users get through without a new
// session. The name is made to resolve through /etc/hosts.
TEST(WorkClose, LocalNameThatResolvesLateIsLookedUpAgain) {
  const std::string name = "qv-late-" + std::to_string(getpid()) + ".invalid";
  {
    std::ifstream hosts("/etc/hosts");
    if (!hosts || access("/etc/hosts", W_OK) != 0) GTEST_SKIP() << "/etc/hosts is not writable";
  }
  LocalService echo(LocalService::echo());
  std::atomic<int> echoed{0}, refused{0};
  // The control side asks for a work connection every 300 ms; Pings go
  // unanswered, so the heartbeat time-out is long.
  ScriptServer srv([&](ScriptConn &c) {
    char first = c.open();
    if (first == 'o') {
      if (!c.register_proxy()) return;
      for (int i = 0; i < 100 && echoed.load() == 0; ++i)
        if (!c.send_msg('r', "{}") || !c.pause(300)) return;
      c.pause(30000);
      return;
    }
    if (first != 'w' || !start(c)) return;
    const std::string text = "late name";
    std::string back;
    if (c.send_stream(text) && c.read_stream(&back, text.size(), 3000) && back == text)
      ++echoed;
    else if (c.gone())
      ++refused;
  });
  ClientRun run(srv.port(), echo.port(), [&](qv_frp_options &o) {
    o.local_ip = name.c_str();
    o.heartbeat_timeout = 60;
  });
  ASSERT_TRUE(wait_until([&] { return refused.load() >= 1; }, 10000)) << run.error();
  EXPECT_NE(run.error().find("does not resolve"), std::string::npos) << run.error();
  EXPECT_EQ(echoed.load(), 0);

  // The name resolves from now on; the test takes its line out at the end.
  struct HostsLine {
    std::string line;
    explicit HostsLine(std::string l) : line(std::move(l)) {
      std::ofstream("/etc/hosts", std::ios::app) << line << "\n";
    }
    ~HostsLine() {
      std::ifstream in("/etc/hosts");
      std::string all, l;
      while (std::getline(in, l))
        if (l != line) all += l + "\n";
      in.close();
      std::ofstream("/etc/hosts", std::ios::trunc) << all;
    }
  } hosts("127.0.0.1 " + name);

  EXPECT_TRUE(wait_until([&] { return echoed.load() > 0; }, 15000)) << run.error();
  EXPECT_EQ(run.connects(), 1);
}

}  // namespace
