// The resolver with a lookup function and a clock the test controls: users
// of a name share the lookup in flight, a success is kept for its time and
// then asked again, a failure is never kept, literals are never looked up,
// a slow name holds up no other, a stop ends a wait, and close joins a
// helper that is inside a lookup.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "net/resolver.h"

namespace {

std::atomic<int64_t> g_now{1000};
int64_t test_clock() { return g_now.load(); }

// A lookup function whose names are held until the test lets them go, and
// which counts its calls per name. Unknown names fail with EAI_NONAME.
class FakeLookup {
 public:
  void answer(const std::string &host, const char *ip) {
    std::lock_guard<std::mutex> g(mu_);
    ips_[host] = ip;
  }
  void fail(const std::string &host) {
    std::lock_guard<std::mutex> g(mu_);
    ips_.erase(host);
  }
  void hold(const std::string &host) {
    std::lock_guard<std::mutex> g(mu_);
    held_[host] = true;
  }
  void release(const std::string &host) {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_[host] = false;
    }
    cv_.notify_all();
  }
  int calls(const std::string &host) {
    std::lock_guard<std::mutex> g(mu_);
    return calls_[host];
  }
  bool inside(const std::string &host) {
    std::lock_guard<std::mutex> g(mu_);
    return inside_[host];
  }

  Resolver::LookupFn fn() {
    return [this](const std::string &host, int32_t port, net_addr_list *out) {
      std::unique_lock<std::mutex> lk(mu_);
      ++calls_[host];
      inside_[host] = true;
      cv_.wait(lk, [&] { return !held_[host]; });
      inside_[host] = false;
      auto it = ips_.find(host);
      if (it == ips_.end()) return EAI_NONAME;
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, it->second.c_str(), &sin.sin_addr);
      memset(out, 0, sizeof *out);
      memcpy(&out->addrs[0].addr, &sin, sizeof sin);
      out->addrs[0].len = sizeof sin;
      out->addrs[0].family = AF_INET;
      out->count = 1;
      return 0;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> ips_;
  std::map<std::string, bool> held_, inside_;
  std::map<std::string, int> calls_;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    r.set_lookup_for_test(fake.fn());
    r.set_clock_for_test(test_clock);
  }

  // Waits (generously) for the lookup of ticket to answer.
  ResolveStatus settle(const char *host, uint64_t ticket, ResolveAnswer *a) {
    return r.wait(host, 80, ticket, 10000, a);
  }

  static std::string ip_of(const net_addr &a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_addr, text, sizeof text);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_addr, text,
                sizeof text);
    return text;
  }

  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, ms) == 1;
  }

  FakeLookup fake;
  Resolver r;
};

TEST_F(ResolverTest, UsersOfANameShareTheLookupInFlight) {
  fake.answer("svc", "10.1.2.3");
  fake.hold("svc");
  ResolveAnswer a{}, b{};
  uint64_t t1 = 0, t2 = 0;
  ASSERT_EQ(r.lookup("svc", 80, &t1, &a), ResolveStatus::Pending);
  ASSERT_EQ(r.lookup("svc", 80, &t2, &b), ResolveStatus::Pending);
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(r.result("svc", 80, t1, &a), ResolveStatus::Pending);
  ASSERT_GE(r.fd(), 0);
  EXPECT_FALSE(readable(r.fd(), 0));

  fake.release("svc");
  ASSERT_TRUE(readable(r.fd(), 10000)) << "no word of the answer on the descriptor";
  r.drain();
  EXPECT_FALSE(readable(r.fd(), 0)) << "drain left the descriptor readable";
  ASSERT_EQ(r.result("svc", 80, t1, &a), ResolveStatus::Done);
  ASSERT_EQ(r.result("svc", 80, t2, &b), ResolveStatus::Done);
  ASSERT_EQ(a.addrs.count, 1);
  EXPECT_EQ(ip_of(a.addrs.addrs[0]), "10.1.2.3");
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(&b.addrs.addrs[0].addr)->sin_port), 80);
  EXPECT_EQ(fake.calls("svc"), 1);
  // Another port is another lookup.
  uint64_t t3 = 0;
  EXPECT_EQ(r.lookup("svc", 81, &t3, &a), ResolveStatus::Pending);
}

TEST_F(ResolverTest, SuccessIsKeptForItsTimeThenAskedAgain) {
  fake.answer("svc", "10.0.0.1");
  ResolveAnswer a{};
  uint64_t t = 0;
  ASSERT_EQ(r.lookup("svc", 80, &t, &a), ResolveStatus::Pending);
  ASSERT_EQ(settle("svc", t, &a), ResolveStatus::Done);

  fake.answer("svc", "10.0.0.2");
  g_now += kResolveKeepMs - 1;
  ASSERT_EQ(r.lookup("svc", 80, &t, &a), ResolveStatus::Done);
  EXPECT_EQ(ip_of(a.addrs.addrs[0]), "10.0.0.1");
  net_addr_list kept{};
  EXPECT_TRUE(r.known("svc", 80, &kept));
  EXPECT_EQ(fake.calls("svc"), 1);

  g_now += 1;
  EXPECT_FALSE(r.known("svc", 80, &kept));
  ASSERT_EQ(r.lookup("svc", 80, &t, &a), ResolveStatus::Pending);
  ASSERT_EQ(settle("svc", t, &a), ResolveStatus::Done);
  EXPECT_EQ(ip_of(a.addrs.addrs[0]), "10.0.0.2");
  EXPECT_EQ(fake.calls("svc"), 2);

  // A kept answer that was forgotten (its addresses refused) is asked again.
  r.forget("svc", 80);
  EXPECT_EQ(r.lookup("svc", 80, &t, &a), ResolveStatus::Pending);
  EXPECT_EQ(settle("svc", t, &a), ResolveStatus::Done);
  EXPECT_EQ(fake.calls("svc"), 3);
}

TEST_F(ResolverTest, FailureIsNotKept) {
  ResolveAnswer a{};
  uint64_t t1 = 0;
  ASSERT_EQ(r.lookup("late", 80, &t1, &a), ResolveStatus::Pending);
  ASSERT_EQ(settle("late", t1, &a), ResolveStatus::Failed);
  EXPECT_EQ(a.error, EAI_NONAME);
  EXPECT_EQ(a.addrs.count, 0);

  // The very next user, with no time passed, asks again and gets the name.
  fake.answer("late", "10.9.9.9");
  uint64_t t2 = 0;
  ASSERT_EQ(r.lookup("late", 80, &t2, &a), ResolveStatus::Pending);
  EXPECT_NE(t1, t2);
  ASSERT_EQ(settle("late", t2, &a), ResolveStatus::Done);
  EXPECT_EQ(ip_of(a.addrs.addrs[0]), "10.9.9.9");
  EXPECT_EQ(fake.calls("late"), 2);
}

TEST_F(ResolverTest, LiteralAddressesAreNeverLookedUp) {
  struct Case {
    const char *host;
    int family;
    const char *ip;
  };
  const Case literals[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"}, {"0.0.0.0", AF_INET, "0.0.0.0"},
      {"::1", AF_INET6, "::1"},             {"fe80::1%1", AF_INET6, "fe80::1"},
      {"2001:db8::7", AF_INET6, "2001:db8::7"},
  };
  for (const Case &k : literals) {
    ResolveAnswer a{};
    uint64_t t = 0;
    ASSERT_EQ(r.lookup(k.host, 8080, &t, &a), ResolveStatus::Done) << k.host;
    ASSERT_EQ(a.addrs.count, 1) << k.host;
    EXPECT_EQ(a.addrs.addrs[0].family, k.family) << k.host;
    EXPECT_EQ(ip_of(a.addrs.addrs[0]), k.ip) << k.host;
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&a.addrs.addrs[0].addr);
    EXPECT_EQ(ntohs(sin->sin_port), 8080) << k.host;
    ASSERT_EQ(resolver_wait(r, k.host, 8080, 10000, nullptr, &a), ResolveStatus::Done) << k.host;
    EXPECT_EQ(fake.calls(k.host), 0) << k.host;
  }
  EXPECT_EQ(r.fd(), -1) << "a descriptor was made with no lookup";

  // Things that only look like literals go to the name service.
  for (const char *name : {"1.2.3.4.5", "::1%", "localhost", "fe80::1%no-such-if"}) {
    ResolveAnswer a{};
    uint64_t t = 0;
    EXPECT_EQ(r.lookup(name, 80, &t, &a), ResolveStatus::Pending) << name;
    EXPECT_EQ(settle(name, t, &a), ResolveStatus::Failed) << name;
    EXPECT_EQ(fake.calls(name), 1) << name;
  }
}

TEST_F(ResolverTest, ASlowNameHoldsUpNoOther) {
  fake.answer("slow", "10.0.0.1");
  fake.answer("fast", "10.0.0.2");
  fake.hold("slow");
  ResolveAnswer a{};
  uint64_t ts = 0, tf = 0;
  ASSERT_EQ(r.lookup("slow", 80, &ts, &a), ResolveStatus::Pending);
  ASSERT_EQ(r.lookup("fast", 80, &tf, &a), ResolveStatus::Pending);
  ASSERT_EQ(settle("fast", tf, &a), ResolveStatus::Done);
  EXPECT_EQ(ip_of(a.addrs.addrs[0]), "10.0.0.2");
  EXPECT_EQ(r.result("slow", 80, ts, &a), ResolveStatus::Pending);
  fake.release("slow");
  EXPECT_EQ(settle("slow", ts, &a), ResolveStatus::Done);
}

TEST_F(ResolverTest, WaitEndsAtAStopWhileTheLookupGoesOn) {
  fake.answer("svc", "10.0.0.1");
  fake.hold("svc");
  std::atomic<uint32_t> stop{0};
  std::thread stopper([&] {
    while (!fake.inside("svc")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = 1;
  });
  ResolveAnswer a{};
  // The time limit is far off: only the stop ends this wait.
  EXPECT_EQ(resolver_wait(r, "svc", 80, 600000, &stop, &a), ResolveStatus::Pending);
  stopper.join();
  EXPECT_TRUE(fake.inside("svc"));
  EXPECT_EQ(r.fd(), -1) << "a waiting caller needs no descriptor";

  // The lookup went on; its success serves the next user at once.
  fake.release("svc");
  stop = 0;
  ASSERT_EQ(resolver_wait(r, "svc", 80, 10000, &stop, &a), ResolveStatus::Done);
  uint64_t t = 0;
  EXPECT_EQ(r.lookup("svc", 80, &t, &a), ResolveStatus::Done);
  EXPECT_EQ(fake.calls("svc"), 1);
}

TEST_F(ResolverTest, CloseJoinsAHelperInsideALookup) {
  fake.answer("svc", "10.0.0.1");
  fake.hold("svc");
  ResolveAnswer a{};
  uint64_t t = 0;
  ASSERT_EQ(r.lookup("svc", 80, &t, &a), ResolveStatus::Pending);
  while (!fake.inside("svc")) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    r.close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load()) << "close returned while its helper was inside a lookup";
  fake.release("svc");
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(fake.inside("svc"));
  EXPECT_EQ(r.fd(), -1);

  // Closed: nothing more is looked up, and literals still parse.
  EXPECT_EQ(r.lookup("other", 80, &t, &a), ResolveStatus::Failed);
  EXPECT_EQ(fake.calls("other"), 0);
  EXPECT_EQ(r.lookup("127.0.0.1", 80, &t, &a), ResolveStatus::Done);
  r.close();  // twice is harmless
}

}  // namespace
