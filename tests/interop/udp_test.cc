// udp proxies against the loopback frp server: many users' datagrams
// through the public UDP port to a local echo and each answer back to the
// user that sent it, plain, TLS and inside use_encryption and
// use_compression; and a work connection the server drops
// is asked for again and carries datagrams as before.
#include "interop/loopback.h"
#include "support/udp_echo.h"

namespace qvinterop {
namespace {

struct UdpRig {
  LoopbackServer server;
  qvtest::UdpEcho echo;
  std::unique_ptr<Tunnel> tunnel;
  int port = 0;

  UdpRig(std::vector<std::string> args, const std::function<void(TunnelOptions &)> &tweak = {})
      : server(std::move(args)) {
    TunnelOptions o;
    o.server_port = server.port();
    o.local_port = echo.port();
    o.proxy_type = "udp";
    if (tweak) tweak(o);
    tunnel = std::make_unique<Tunnel>(o);
    // Connected only once the work connection relays.
    if (tunnel->wait_registered()) port = server.proxy_port();
  }
};

struct Exchanged {
  int answered = 0;
  int resent = 0;
  int misdelivered = 0;
};

std::string datagram(int user, int k, size_t size) {
  std::string s = "u" + std::to_string(user) + ":" + std::to_string(k) + ":";
  std::string pad = pattern(static_cast<uint64_t>(user) * 1000 + k, size > s.size() ? size - s.size() : 0,
                            static_cast<uint8_t>(user));
  return s + pad;
}

// Every user socket sends per_user datagrams one after the other, all
// users at once; each answer must come back to its own socket. UDP may
// lose one: it is sent again after a second without an answer.
Exchanged exchange(int port, int users, int per_user, const std::function<size_t(int, int)> &size) {
  Exchanged r;
  std::vector<UniqueFd> socks;
  std::vector<int> next(users, 0);
  std::vector<Clock::time_point> sent_at(users);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < users; ++i) {
    socks.emplace_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(0, connect(socks.back().get(), reinterpret_cast<sockaddr *>(&to), sizeof to));
  }
  auto send_current = [&](int i) {
    const std::string d = datagram(i, next[i], size(i, next[i]));
    EXPECT_EQ(static_cast<ssize_t>(d.size()), send(socks[i].get(), d.data(), d.size(), 0));
    sent_at[i] = Clock::now();
  };
  for (int i = 0; i < users; ++i) send_current(i);
  const auto deadline = Clock::now() + 60s;
  int finished = 0;
  std::vector<char> buf(70000);
  while (finished < users && before(deadline)) {
    std::vector<pollfd> fds;
    for (int i = 0; i < users; ++i) fds.push_back({socks[i].get(), POLLIN, 0});
    poll(fds.data(), fds.size(), 100);
    for (int i = 0; i < users; ++i) {
      if (next[i] >= per_user) continue;
      if (fds[i].revents & POLLIN) {
        ssize_t n = recv(socks[i].get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) continue;
        std::string got(buf.data(), static_cast<size_t>(n));
        if (got.rfind("u" + std::to_string(i) + ":", 0) != 0) {
          ++r.misdelivered;
          continue;
        }
        if (got != datagram(i, next[i], size(i, next[i]))) continue;  // a resent one's twin
        ++r.answered;
        if (++next[i] == per_user) {
          ++finished;
          continue;
        }
        send_current(i);
      } else if (Clock::now() - sent_at[i] > 1s) {
        ++r.resent;
        send_current(i);
      }
    }
  }
  return r;
}

struct Mode {
  const char *name;
  bool tls;
  bool layers = false;  // use_encryption and use_compression: the messages travel inside them
};
void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

class InteropUdp : public ::testing::TestWithParam<Mode> {};

TEST_P(InteropUdp, ThousandDatagramsFromFiftyUsersEachAnsweredToItsSender) {
  QV_NEED_LOOPBACK_SERVER();
  qvtest::TempDir tls;
  std::vector<std::string> args;
  if (GetParam().tls) args = {"-tls-dir", tls.path()};
  UdpRig rig(args, [&](TunnelOptions &o) {
    o.use_encryption = o.use_compression = GetParam().layers;
    if (!GetParam().tls) return;
    o.use_tls = true;
    o.ca_file = tls.file("ca.pem");
  });
  ASSERT_NE(rig.port, 0);
  // Sizes from 1 byte to 1400 and a few large ones that still fit.
  Exchanged r = exchange(rig.port, 50, 20, [](int user, int k) -> size_t {
    if ((user + k) % 97 == 0) return 7000;
    return 1 + static_cast<size_t>(user * 31 + k * 97) % 1400;
  });
  EXPECT_EQ(r.answered, 1000);
  EXPECT_EQ(r.misdelivered, 0);
  RecordProperty("resent", r.resent);  // UDP may lose a few; a slow machine resends more
  EXPECT_TRUE(rig.tunnel->connected());
  // One work connection carried all of it, over TLS when asked for.
  EXPECT_EQ(rig.server.events("start_work_conn").size(), 1u);
  for (auto &c : rig.server.events("conn")) EXPECT_EQ(c.flag("tls"), GetParam().tls) << c.line;
  for (auto &s : rig.server.events("start_work_conn")) {
    EXPECT_EQ(s.flag("encryption"), GetParam().layers) << s.line;
    EXPECT_EQ(s.flag("compression"), GetParam().layers) << s.line;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, InteropUdp,
                         ::testing::Values(Mode{"Plain", false}, Mode{"Tls", true}, Mode{"Layers", false, true},
                                           Mode{"LayersTls", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(InteropUdpBreaks, DroppedWorkConnectionIsAskedForAgain) {
  QV_NEED_LOOPBACK_SERVER();
  UdpRig rig({});
  ASSERT_NE(rig.port, 0);
  auto small = [](int, int k) -> size_t { return 10 + static_cast<size_t>(k); };
  Exchanged before_drop = exchange(rig.port, 10, 5, small);
  EXPECT_EQ(before_drop.answered, 50);

  EXPECT_EQ(rig.server.command("drop-udp-work"), "ok");
  ASSERT_TRUE(rig.server.wait_event("udp_work_conn_closed", 1));
  ASSERT_TRUE(rig.server.wait_event("start_work_conn", 2));
  Exchanged after_drop = exchange(rig.port, 10, 5, small);
  EXPECT_EQ(after_drop.answered, 50);
  EXPECT_EQ(after_drop.misdelivered, 0);
  // The control session went on; only the work connection was new.
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
  EXPECT_EQ(rig.server.events("login").size(), 1u);
  EXPECT_TRUE(rig.tunnel->connected());
}

}  // namespace
}  // namespace qvinterop
