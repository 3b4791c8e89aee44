// Opening a work stream against a scripted server, with work connections on
// connections of their own and as streams of the control session: a late
// ACK holds up neither NewWorkConn nor the user's first bytes, and a stream
// that the server resets fails alone while the tunnel goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "client/local_service.h"
#include "client/public_run.h"
#include "client/script_server.h"

namespace qvtest {
namespace {

constexpr char kStartWorkConn[] =
    R"({"proxy_name":"web","src_addr":"203.0.113.7","src_port":40123,)"
    R"("dst_addr":"198.51.100.2","dst_port":6000,"error":""})";

// One work stream as a script sees it: the first stream of a connection of
// its own, or a further stream of the control connection.
struct WorkStream {
  ScriptConn &c;
  uint32_t id;
  bool side;
  bool read_msg(char *type, std::string *body, int ms) {
    return side ? c.read_msg_on(id, type, body, ms) : c.read_msg(type, body, ms);
  }
  bool send_msg(char type, const std::string &body) {
    return side ? c.send_msg_on(id, type, body) : c.send_msg(type, body);
  }
  bool send(const std::string &bytes) { return side ? c.send_on(id, bytes) : c.send_stream(bytes); }
  bool read(std::string *out, size_t n, int ms) { return side ? c.read_on(id, out, n, ms) : c.read_stream(out, n, ms); }
  bool ack() { return c.ack_stream(id); }
  bool reset() { return c.reset_stream(id); }
};

// What a case's scripts saw, for the test to check.
struct Seen {
  std::atomic<int> conns{0};
  std::atomic<bool> done{false};
  std::atomic<int64_t> ack_ms{0};
  std::mutex mu;
  std::string failures;
  void fail(const std::string &why) {
    std::lock_guard<std::mutex> l(mu);
    failures += why + "; ";
  }
  std::string text() {
    std::lock_guard<std::mutex> l(mu);
    return failures;
  }
};

// The mux cases' server hands out work streams on the control connection;
// any further connection is a work connection of its own, which is wrong.
void refuse_own_work_conn(ScriptConn &c, Seen &seen) {
  seen.fail("tcp_mux is on, but a work connection came on a connection of its own");
  c.wait_closed(30000);
}

class WorkStreamOpen : public ::testing::TestWithParam<bool> {};

// The server acknowledges each work stream 200 ms after its SYN at the
// earliest, and not before the user's first bytes have reached the local
// service (or 5 s have passed): NewWorkConn must come before the ACK, and
// StartWorkConn with the user's bytes, sent before the ACK, must reach the
// local service before it; the echo then comes back.
TEST_P(WorkStreamOpen, LateAckHoldsUpNeitherNewWorkConnNorTheFirstBytes) {
  const bool mux = GetParam();
  std::atomic<int64_t> local_first_ms{0};
  LocalService local([&](int fd) {
    char b[4096];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return;
    local_first_ms = frpsrv::now_ms();
    if (write_all(fd, b, static_cast<size_t>(n))) LocalService::echo()(fd);
  });
  Seen seen;
  std::atomic<bool> echoed{false};
  auto work = [&](WorkStream w, int64_t syn_ms) {
    char type = 0;
    std::string body;
    if (!w.read_msg(&type, &body, 5000) || type != 'w') {
      seen.fail("no NewWorkConn before the stream's ACK");
      w.ack();
      return;
    }
    if (!w.send_msg('s', kStartWorkConn) || !w.send("hello")) return;
    while ((local_first_ms.load() == 0 || frpsrv::now_ms() < syn_ms + 200) && frpsrv::now_ms() < syn_ms + 5000 &&
           w.c.pause(2)) {
    }
    if (!w.ack()) return;
    seen.ack_ms = frpsrv::now_ms();
    std::string back;
    if (!w.read(&back, 5, 10000) || back != "hello") {
      seen.fail("the echo did not come back");
      return;
    }
    echoed = true;
  };
  ScriptServer srv([&](ScriptConn &c) {
    const int n = ++seen.conns;
    if (n > 1) {  // a work connection of its own
      if (mux) return refuse_own_work_conn(c, seen);
      int64_t syn_ms = 0;
      if (!c.take_stream(&syn_ms)) return seen.fail("no SYN on the work connection");
      work(WorkStream{c, c.stream(), false}, syn_ms);
      c.wait_closed(30000);
      return;
    }
    if (c.open() != 'o' || !c.register_proxy() || !c.send_msg('r', "{}")) return seen.fail("no registration");
    if (mux) {
      uint32_t id = 0;
      int64_t syn_ms = 0;
      if (!c.next_stream(&id, &syn_ms, 10000)) return seen.fail("no work stream on the control connection");
      work(WorkStream{c, id, true}, syn_ms);
    }
    c.serve(60000);
  });
  PublicRun run(srv.port(), local.port(), mux);
  ASSERT_TRUE(eventually([&] { return echoed.load() || !seen.text().empty(); }, 30000))
      << "no echo within 30 s; client error: " << run.error();
  EXPECT_EQ(seen.text(), "");
  EXPECT_TRUE(echoed.load());
  ASSERT_NE(local_first_ms.load(), 0) << "the user's bytes never reached the local service";
  EXPECT_LT(local_first_ms.load(), seen.ack_ms.load())
      << "the user's first bytes reached the local service only " << local_first_ms.load() - seen.ack_ms.load()
      << " ms after the ACK went out";
  EXPECT_EQ(run.connects(), 1) << run.error();
}

// The server resets the first work stream instead of acknowledging it:
// that work connection fails alone (nothing reaches the local service for
// it, its own connection is closed), the control session stays, and the
// next ReqWorkConn gives a working connection.
TEST_P(WorkStreamOpen, ResetStreamFailsAloneAndTheNextWorks) {
  const bool mux = GetParam();
  LocalService local(LocalService::echo());
  Seen seen;
  std::atomic<bool> reset_closed{false}, echoed{false};
  // The second work stream, acknowledged at once: a full echo.
  auto serve_work = [&](WorkStream w) {
    char type = 0;
    std::string body, back;
    if (!w.ack() || !w.read_msg(&type, &body, 10000) || type != 'w') return seen.fail("no NewWorkConn after the reset");
    if (!w.send_msg('s', kStartWorkConn) || !w.send("hello") || !w.read(&back, 5, 10000) || back != "hello")
      return seen.fail("no echo on the work connection after the reset");
    echoed = true;
  };
  ScriptServer srv([&](ScriptConn &c) {
    const int n = ++seen.conns;
    if (n > 1) {
      if (mux) return refuse_own_work_conn(c, seen);
      if (n == 2) {
        if (!c.take_stream()) return seen.fail("no SYN on the first work connection");
        char type = 0;
        std::string body;
        c.read_msg(&type, &body, 2000);  // NewWorkConn, if it comes before an ACK
        if (!c.reset_stream(c.stream())) return;
        if (c.closed_within(15000)) reset_closed = true;
        return;
      }
      if (!c.take_stream()) return seen.fail("no SYN on the second work connection");
      serve_work(WorkStream{c, c.stream(), false});
      c.wait_closed(30000);
      return;
    }
    if (c.open() != 'o' || !c.register_proxy() || !c.send_msg('r', "{}")) return seen.fail("no registration");
    if (mux) {
      uint32_t first = 0, second = 0;
      if (!c.next_stream(&first, nullptr, 10000)) return seen.fail("no work stream on the control connection");
      char type = 0;
      std::string body;
      c.read_msg_on(first, &type, &body, 2000);  // NewWorkConn, if it comes before an ACK
      if (!c.reset_stream(first) || !c.pause(300) || !c.send_msg('r', "{}")) return;
      if (!c.next_stream(&second, nullptr, 10000)) return seen.fail("no second work stream after the reset");
      if (second == first) return seen.fail("the reset stream's id was used again");
      serve_work(WorkStream{c, second, true});
    } else {
      // The second request once the reset connection is gone.
      for (int64_t end = frpsrv::now_ms() + 15000; !reset_closed.load() && frpsrv::now_ms() < end && c.pause(10);) {
      }
      if (!reset_closed.load()) seen.fail("the reset work connection stayed open");
      if (!c.send_msg('r', "{}")) return;
    }
    c.serve(60000);
  });
  PublicRun run(srv.port(), local.port(), mux);
  ASSERT_TRUE(eventually([&] { return echoed.load() || !seen.text().empty(); }, 40000))
      << "no echo within 40 s; client error: " << run.error();
  EXPECT_EQ(seen.text(), "");
  EXPECT_TRUE(echoed.load());
  if (!mux) {
    EXPECT_TRUE(reset_closed.load()) << "the client kept the reset work connection open";
  }
  EXPECT_EQ(local.accepted(), 1) << "the reset work connection reached the local service";
  EXPECT_EQ(srv.stats().logins.load(), 1) << "the control session was made again";
  EXPECT_EQ(run.connects(), 1) << run.error();
  EXPECT_TRUE(run.registered());
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkStreamOpen, ::testing::Bool(), mode_name);

}  // namespace
}  // namespace qvtest
