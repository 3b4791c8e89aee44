// The local service's name looked up off the session thread, with a lookup
// the test controls in the client's resolver: a slow lookup holds up no
// live transfer of the tunnel and no tunnel whose address is a literal,
// users of the name share one lookup, a failed lookup is not kept for the
// next user, and a lookup past its limit fails only the user waiting for
// it while later users of the same lookup are served.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/fault_fixture.h"
#include "client/script_server.h"
#include "support/loopback_socket.h"
#include "support/udp_echo.h"

namespace {

using namespace qvtest;

constexpr char kName[] = "svc.lookup.test";

// Fills *out with 127.0.0.1:port, as a lookup's answer.
int loopback_answer(int port, net_addr_list *out) {
  const sockaddr_in a = qvloop::loopback(port);
  *out = net_addr_list{};
  memcpy(&out->addrs[0].addr, &a, sizeof a);
  out->addrs[0].len = sizeof a;
  out->addrs[0].family = AF_INET;
  out->addrs[0].socktype = SOCK_STREAM;
  out->addrs[0].protocol = IPPROTO_TCP;
  out->count = 1;
  return 0;
}

// An echo service that takes one connection and then stops listening, so
// that later connects to its port are refused while the first goes on.
class OneShotEcho {
 public:
  OneShotEcho() {
    listener_ = qvloop::listen_on(0, &port_);
    if (listener_ < 0) throw std::runtime_error("listen failed");
    thread_ = std::thread([this] {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return;
      conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      close(listener_);
      listener_ = -1;
      if (conn_ < 0) return;
      LocalService::echo()(conn_);
    });
  }
  ~OneShotEcho() {
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) close(conn_);
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int listener_ = -1;
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

// One tunnel against the scripted server: the control connection sends a
// ReqWorkConn whenever `want` grows; each work connection, once sent its
// StartWorkConn, runs on_work with its number in order of arrival.
class Tunnel {
 public:
  using Work = std::function<void(int index, ScriptConn &c)>;

  Tunnel(Work on_work, const char *local_ip, int local_port, Resolver::LookupFn lookup)
      : on_work_(std::move(on_work)), srv_([this](ScriptConn &c) { script(c); }) {
    run_ = std::make_unique<ClientRun>(
        srv_.port(), local_port,
        [local_ip](qv_frp_options &o) {
          o.local_ip = local_ip;
          o.heartbeat_timeout = 60;  // Pings go unanswered
        },
        short_sleep, [lookup](qv_frp_client *c) { c->resolver.set_lookup_for_test(lookup); });
  }
  ~Tunnel() {
    quit_ = true;
    run_.reset();
  }

  // Asks for one more work connection.
  void request() { ++want_; }
  ClientRun &run() { return *run_; }

 private:
  void script(ScriptConn &c) {
    const char first = c.open();
    if (first == 'o') {
      if (!c.register_proxy()) return;
      int sent = 0;
      while (!quit_) {
        for (; sent < want_.load(); ++sent)
          if (!c.send_msg('r', "{}")) return;
        if (!c.pause(10)) return;
      }
      return;
    }
    if (first != 'w' || !c.send_msg('s', R"({"proxy_name":"web","error":""})")) return;
    on_work_(next_++, c);
  }

  Work on_work_;
  std::atomic<int> want_{0}, next_{0};
  std::atomic<bool> quit_{false};
  ScriptServer srv_;
  std::unique_ptr<ClientRun> run_;
};

// Sends text on the work stream and reads it back.
bool echoes(ScriptConn &c, const std::string &text) {
  std::string back;
  return c.send_stream(text) && c.read_stream(&back, text.size(), 10000) && back == text;
}

// A user of the tunnel runs a transfer; the service's address then stops
// answering, and the name's new lookup takes 3 s. Meanwhile the transfer
// keeps moving bytes, a tunnel whose local address is a literal serves its
// users (and never looks anything up), and the two users that wait for the
// name share one lookup and are both served once it answers.
TEST(LocalLookup, SlowLookupHoldsUpNoLiveTransferAndNoLiteralTunnel) {
  OneShotEcho first_home;
  LocalService new_home(LocalService::echo());
  std::atomic<int> calls{0}, literal_calls{0};
  std::atomic<bool> in_slow{false}, slow_done{false};
  std::atomic<int64_t> trips{0}, trips_at_start{-1}, trips_at_end{-1};
  std::atomic<bool> stop_transfer{false}, transfer_broken{false}, literal_served_in_lookup{false};
  std::atomic<int> refused{0}, served{0};

  auto lookup = [&](const std::string &host, int32_t, net_addr_list *out) {
    if (host != kName) return EAI_NONAME;
    if (++calls == 1) return loopback_answer(first_home.port(), out);
    trips_at_start = trips.load();
    in_slow = true;
    // 3 s, and on until the literal tunnel has been served (a slow start
    // of that tunnel under a sanitizer must not end the lookup first).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until ||
           (!literal_served_in_lookup && std::chrono::steady_clock::now() < cap))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    trips_at_end = trips.load();
    slow_done = true;
    return loopback_answer(new_home.port(), out);
  };
  Tunnel tunnel(
      [&](int index, ScriptConn &c) {
        if (index == 0) {  // the live transfer
          const std::string chunk(16384, 'x');
          while (!stop_transfer) {
            if (!echoes(c, chunk)) {
              transfer_broken = !stop_transfer;
              return;
            }
            ++trips;
          }
          return;
        }
        if (index == 1) {  // meets the old address, which refuses
          if (c.wait_closed(10000)) ++refused;
          return;
        }
        if (echoes(c, "user " + std::to_string(index))) ++served;
      },
      kName, 1, lookup);

  // The literal tunnel's own server and its resolver that must never be asked.
  std::atomic<int> literal_served{0};
  std::unique_ptr<Tunnel> literal;

  tunnel.request();
  ASSERT_TRUE(wait_until([&] { return trips.load() > 0; }, 10000)) << tunnel.run().error();
  tunnel.request();
  ASSERT_TRUE(wait_until([&] { return refused.load() == 1; }, 10000)) << tunnel.run().error();

  // The next user finds every known address refused: the name is asked
  // again, and that lookup is slow. A second user comes while it runs.
  tunnel.request();
  ASSERT_TRUE(wait_until([&] { return in_slow.load(); }, 10000)) << tunnel.run().error();
  tunnel.request();
  literal = std::make_unique<Tunnel>(
      [&](int, ScriptConn &c) {
        if (echoes(c, "literal")) {
          ++literal_served;
          if (!slow_done) literal_served_in_lookup = true;
        }
      },
      "127.0.0.1", new_home.port(),
      [&](const std::string &, int32_t, net_addr_list *) {
        ++literal_calls;
        return EAI_NONAME;
      });
  literal->request();
  ASSERT_TRUE(wait_until([&] { return literal_served.load() == 1; }, 10000))
      << literal->run().error();

  ASSERT_TRUE(wait_until([&] { return served.load() == 2; }, 30000)) << tunnel.run().error();
  EXPECT_TRUE(slow_done.load());
  EXPECT_TRUE(literal_served_in_lookup.load()) << "the literal tunnel waited for another's lookup";
  EXPECT_EQ(literal_calls.load(), 0) << "a literal address was looked up";
  EXPECT_EQ(calls.load(), 2) << "the users waiting for the name did not share its lookup";
  // Bytes kept flowing through the whole lookup (each trip is 16 KiB
  // there and back), and the transfer is still going.
  EXPECT_GE(trips_at_end.load() - trips_at_start.load(), 3)
      << "the live transfer stalled during the lookup";
  const int64_t later = trips.load();
  EXPECT_TRUE(wait_until([&] { return trips.load() > later + 3; }, 10000));
  stop_transfer = true;
  EXPECT_FALSE(transfer_broken.load());
  EXPECT_EQ(tunnel.run().connects(), 1);
  literal.reset();
}

// A name that does not resolve fails its user with the reason; once it
// resolves, the very next user is served: the failure was not kept.
TEST(LocalLookup, NameThatFailsThenResolvesServesTheNextUser) {
  LocalService home(LocalService::echo());
  std::atomic<bool> resolves{false};
  std::atomic<int> calls{0}, refused{0}, served{0};
  auto lookup = [&](const std::string &, int32_t, net_addr_list *out) {
    ++calls;
    return resolves ? loopback_answer(home.port(), out) : EAI_NONAME;
  };
  Tunnel tunnel(
      [&](int index, ScriptConn &c) {
        if (index == 0) {
          if (c.wait_closed(10000)) ++refused;
          return;
        }
        if (echoes(c, "after the fix")) ++served;
      },
      kName, 1, lookup);

  tunnel.request();
  ASSERT_TRUE(wait_until([&] { return refused.load() == 1; }, 10000)) << tunnel.run().error();
  const std::string why = tunnel.run().error();
  EXPECT_NE(why.find(std::string("does not resolve: ") + gai_strerror(EAI_NONAME)),
            std::string::npos)
      << why;

  resolves = true;
  tunnel.request();
  ASSERT_TRUE(wait_until([&] { return served.load() == 1; }, 10000)) << tunnel.run().error();
  EXPECT_EQ(calls.load(), 3) << "session start, the refused user, the served one";
  EXPECT_EQ(tunnel.run().connects(), 1);
}

// A lookup that does not answer within the limit fails the user that
// waits for it, with the text of a name that does not resolve, and only
// that user: the session stays, and a user that comes while the same
// lookup still runs is served once it answers.
TEST(LocalLookup, LookupPastItsLimitFailsOnlyItsUser) {
  LocalService home(LocalService::echo());
  std::atomic<bool> release{false}, answered{false};
  std::atomic<int> calls{0}, failed{0}, served{0};
  std::atomic<bool> failed_before_answer{false}, second_started{false};
  auto lookup = [&](const std::string &, int32_t, net_addr_list *out) {
    ++calls;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answered = true;
    return loopback_answer(home.port(), out);
  };
  // Whatever happens, the lookup ends before the client is closed.
  struct Release {
    std::atomic<bool> &flag;
    ~Release() { flag = true; }
  } guard{release};
  Tunnel tunnel(
      [&](int index, ScriptConn &c) {
        if (index == 0) {
          if (c.wait_closed(30000)) {
            ++failed;
            if (!answered) failed_before_answer = true;
          }
          return;
        }
        second_started = true;
        if (echoes(c, "still served")) ++served;
      },
      kName, 1, lookup);

  tunnel.request();
  ASSERT_TRUE(wait_until([&] { return failed.load() == 1; }, 30000)) << tunnel.run().error();
  EXPECT_TRUE(failed_before_answer.load());
  const std::string why = tunnel.run().error();
  EXPECT_NE(why.find(std::string("does not resolve: ") + gai_strerror(EAI_AGAIN)),
            std::string::npos)
      << why;
  EXPECT_TRUE(tunnel.run().registered());

  tunnel.request();
  // The second user waits for the lookup still in flight (it has its own
  // limit); the answer then serves it.
  ASSERT_TRUE(wait_until([&] { return second_started.load(); }, 10000)) << tunnel.run().error();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release = true;
  ASSERT_TRUE(wait_until([&] { return served.load() == 1; }, 10000)) << tunnel.run().error();
  EXPECT_EQ(calls.load(), 1) << "the second user did not share the lookup in flight";
  EXPECT_EQ(tunnel.run().connects(), 1);
}

// A udp proxy's first datagram comes right behind StartWorkConn, while the
// local service's name is still being looked up: it is kept, and once the
// lookup answers it reaches the service and its answer comes back.
TEST(LocalLookup, DatagramBeforeTheLookupAnswersIsRelayed) {
  UdpEcho echo;
  std::atomic<bool> looked_up{false};
  std::string answer;
  std::atomic<bool> done{false};
  ScriptServer srv([&](ScriptConn &c) {
    const char first = c.open();
    if (first == 'o') {
      if (!c.register_proxy() || !c.send_msg('r', "{}")) return;
      c.serve(30000);
      return;
    }
    if (first != 'w') return;
    auto msg = [](char type, const std::string &body) {
      std::string m(kMsgHeaderSize, '\0');
      m[0] = type;
      for (int i = 0; i < 8; ++i) m[1 + i] = static_cast<char>(static_cast<uint64_t>(body.size()) >> (56 - 8 * i));
      return m + body;
    };
    if (!c.send_msg('s', R"({"proxy_name":"web","src_addr":"","dst_addr":"","src_port":0,"dst_port":0,"error":""})") ||
        !c.send_stream(msg('u', R"({"c":"aGVsbG8=","r":{"IP":"127.0.0.1","Port":40000,"Zone":""}})")))
      return;
    char type = 0;
    std::string body;
    if (c.read_msg(&type, &body, 10000) && type == 'u') answer = body;
    done = true;
  });
  auto lookup = [&](const std::string &host, int32_t, net_addr_list *out) {
    if (host != kName) return EAI_NONAME;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the datagram comes meanwhile
    looked_up = true;
    return loopback_answer(echo.port(), out);
  };
  ClientRun run(
      srv.port(), 1,
      [](qv_frp_options &o) {
        o.local_ip = kName;
        o.proxy_type = "udp";
        o.heartbeat_timeout = 60;
      },
      short_sleep, [lookup](qv_frp_client *c) { c->resolver.set_lookup_for_test(lookup); });
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 20000)) << run.error();
  EXPECT_TRUE(looked_up.load());
  EXPECT_NE(answer.find("aGVsbG8="), std::string::npos) << "the echo's answer: " << answer;
}

}  // namespace
