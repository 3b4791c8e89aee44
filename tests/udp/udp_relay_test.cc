// The udp relay against a real local UDP service on 127.0.0.1 that the
// test answers by hand: per-user sockets and answers, idle expiry and the
// socket cap on a test clock, a service that is down and comes back,
// malformed and foreign messages, the size limits, the outbox bound, Ping;
// bursts from the server, whole and in order (runs of one size too), user
// sockets in the owner's epoll set, and a local socket that takes nothing
// for a while.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "udp/udp_packet.h"
#include "udp/udp_relay.h"
#include "util/unique_fd.h"
#include "wire/codec.h"

namespace {

using qvutil::UniqueFd;

std::string frame(uint8_t type, const std::string &body) {
  uint8_t head[kFrpMsgHeaderSize];
  frp_encode_msg_header(type, body.size(), head);
  return std::string(reinterpret_cast<char *>(head), sizeof head) + body;
}

std::string b64(const std::string &s) {
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(t[(v >> k) & 63]);
  }
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

std::string packet(const std::string &payload, const std::string &ip, int port) {
  return frame('u', "{\"c\":\"" + b64(payload) + "\",\"r\":{\"IP\":\"" + ip +
                        "\",\"Port\":" + std::to_string(port) + ",\"Zone\":\"\"}}");
}

// A UDP socket bound on 127.0.0.1 that plays the local service.
struct LocalUdp {
  UniqueFd fd;
  sockaddr_in addr{};
  explicit LocalUdp(uint16_t port = 0) { bind_to(port); }
  void bind_to(uint16_t port) {
    fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    socklen_t len = sizeof addr;
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len);
  }
  uint16_t port() const { return ntohs(addr.sin_port); }
  // One datagram and where it came from, or false after the wait.
  bool recv(std::string *data, sockaddr_in *from, int wait_ms = 5000) {
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return false;
    std::vector<char> buf(70000);
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(from), &len);
    if (n < 0) return false;
    data->assign(buf.data(), static_cast<size_t>(n));
    return true;
  }
  void send_to(const sockaddr_in &to, const std::string &data) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()),
              sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));
  }
};

struct Msg {
  uint8_t type;
  std::string body;
};

// Takes every whole message out of the outbox.
std::vector<Msg> drain(UdpRelay &r) {
  std::vector<Msg> out;
  const uint8_t *p = r.out();
  size_t n = r.out_len(), used = 0;
  while (n - used >= kFrpMsgHeaderSize) {
    uint64_t len = frp_decode_msg_len(p + used);
    if (n - used < kFrpMsgHeaderSize + len) break;
    out.push_back({p[used], std::string(reinterpret_cast<const char *>(p + used + kFrpMsgHeaderSize), len)});
    used += kFrpMsgHeaderSize + len;
  }
  EXPECT_EQ(used, n) << "the outbox holds whole messages only";
  r.consume(used);
  return out;
}

struct Answer {
  std::string payload, ip;
  int port;
};

Answer read_answer(const Msg &m) {
  EXPECT_EQ(m.type, 'u');
  std::vector<char> text(m.body.begin(), m.body.end());
  text.push_back(0);
  std::vector<uint8_t> payload(kUdpMaxDatagram);
  sockaddr_storage user{};
  socklen_t len = 0;
  size_t n = 0;
  EXPECT_EQ(UdpParse::Ok, udp_packet_parse(text.data(), m.body.size(), payload.data(), payload.size(),
                                           &n, &user, &len));
  EXPECT_EQ(m.body.find("\"l\""), std::string::npos);
  Answer a;
  char ip[INET6_ADDRSTRLEN] = "";
  if (user.ss_family == AF_INET) {
    auto &v4 = reinterpret_cast<sockaddr_in &>(user);
    inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
    a.port = ntohs(v4.sin_port);
  } else {
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(user);
    inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    a.port = ntohs(v6.sin6_port);
  }
  a.ip = ip;
  a.payload.assign(reinterpret_cast<char *>(payload.data()), n);
  return a;
}

// Serves the relay until the outbox holds `count` messages (or 10 s pass).
std::vector<Msg> serve_until(UdpRelay &r, size_t count, int64_t now) {
  std::vector<Msg> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{r.fd(), POLLIN, 0};
    poll(&p, 1, 50);
    r.serve(now);
    for (Msg &m : drain(r)) got.push_back(std::move(m));
  }
  return got;
}

std::unique_ptr<UdpRelay> make_relay(const LocalUdp &svc, UdpLimits limits = {}, int64_t now = 0) {
  auto r = UdpRelay::make(reinterpret_cast<const sockaddr *>(&svc.addr), sizeof svc.addr, limits,
                          false, now);
  EXPECT_TRUE(r);
  return r;
}

TEST(UdpRelay, AnswersGoBackToTheUserThatAsked) {
  LocalUdp svc;
  auto relay = make_relay(svc);
  const std::vector<std::pair<std::string, int>> users = {
      {"203.0.113.1", 1000}, {"203.0.113.2", 1000}, {"203.0.113.1", 1001}, {"2001:db8::5", 1000}};
  // All four requests in one piece of stream, fed a byte at a time.
  std::string stream;
  for (size_t i = 0; i < users.size(); ++i)
    stream += packet("question " + std::to_string(i), users[i].first, users[i].second);
  for (char ch : stream) ASSERT_TRUE(relay->feed(reinterpret_cast<uint8_t *>(&ch), 1, 0));
  EXPECT_EQ(relay->sockets(), users.size());
  relay->flush(0);

  // Each user has a socket of its own towards the service: the service
  // answers to the source port it saw.
  std::map<std::string, sockaddr_in> seen;
  for (size_t i = 0; i < users.size(); ++i) {
    std::string data;
    sockaddr_in from{};
    ASSERT_TRUE(svc.recv(&data, &from));
    seen[data] = from;
  }
  std::set<int> ports;
  for (auto &[q, from] : seen) ports.insert(ntohs(from.sin_port));
  EXPECT_EQ(ports.size(), users.size());
  for (auto &[q, from] : seen) svc.send_to(from, "answer to " + q);

  std::vector<Msg> out = serve_until(*relay, users.size(), 0);
  ASSERT_EQ(out.size(), users.size());
  for (const Msg &m : out) {
    Answer a = read_answer(m);
    ASSERT_EQ(a.payload.rfind("answer to question ", 0), 0u) << a.payload;
    const size_t i = std::stoul(a.payload.substr(19));
    ASSERT_LT(i, users.size());
    EXPECT_EQ(a.ip, users[i].first);
    EXPECT_EQ(a.port, users[i].second);
  }
  EXPECT_EQ(relay->counters().to_local, users.size());
  EXPECT_EQ(relay->counters().to_server, users.size());

  // A second datagram of the same user takes the same socket.
  ASSERT_TRUE(relay->feed(reinterpret_cast<const uint8_t *>(packet("again", "203.0.113.1", 1000).data()),
                          packet("again", "203.0.113.1", 1000).size(), 0));
  relay->flush(0);
  std::string data;
  sockaddr_in from{};
  ASSERT_TRUE(svc.recv(&data, &from));
  EXPECT_EQ(data, "again");
  EXPECT_EQ(from.sin_port, seen["question 0"].sin_port);
  EXPECT_EQ(relay->sockets(), users.size());
}

// One parse's worth of stream, and its datagrams sent.
bool feed(UdpRelay &r, const std::string &s, int64_t now) {
  const bool ok = r.feed(reinterpret_cast<const uint8_t *>(s.data()), s.size(), now);
  r.flush(now);
  return ok;
}

TEST(UdpRelay, IdleSocketsCloseAndTheLeastRecentlyUsedGoesAtTheCap) {
  LocalUdp svc;
  UdpLimits limits;
  limits.idle_ms = 200;
  limits.max_sockets = 2;
  limits.ping_ms = 1000000;
  auto relay = make_relay(svc, limits, 0);
  std::string data;
  sockaddr_in a{}, b{}, c{};
  ASSERT_TRUE(feed(*relay, packet("a", "192.0.2.1", 1), 0));
  ASSERT_TRUE(svc.recv(&data, &a));
  ASSERT_TRUE(feed(*relay, packet("b", "192.0.2.2", 1), 10));
  ASSERT_TRUE(svc.recv(&data, &b));
  // An answer to a refreshes a: b is now the least recently used.
  svc.send_to(a, "for a");
  ASSERT_EQ(serve_until(*relay, 1, 20).size(), 1u);
  EXPECT_EQ(relay->next_deadline_ms(), 10 + 200);
  ASSERT_TRUE(feed(*relay, packet("c", "192.0.2.3", 1), 30));
  ASSERT_TRUE(svc.recv(&data, &c));
  EXPECT_EQ(relay->sockets(), 2u);
  EXPECT_EQ(relay->counters().evicted, 1u);
  // b's socket is gone: what the service sends to it reaches nobody.
  svc.send_to(b, "for b");
  svc.send_to(a, "for a again");
  std::vector<Msg> out = serve_until(*relay, 1, 40);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(read_answer(out[0]).payload, "for a again");
  // b comes again: a new socket, c (quiet since 30) makes room.
  ASSERT_TRUE(feed(*relay, packet("b2", "192.0.2.2", 1), 50));
  sockaddr_in b2{};
  ASSERT_TRUE(svc.recv(&data, &b2));
  EXPECT_NE(b2.sin_port, b.sin_port);
  EXPECT_EQ(relay->counters().evicted, 2u);

  // Idle expiry on the test clock: a last used at 40, b at 50.
  relay->serve(239);
  EXPECT_EQ(relay->sockets(), 2u);
  EXPECT_EQ(relay->next_deadline_ms(), 240);
  relay->serve(240);
  EXPECT_EQ(relay->sockets(), 1u);
  relay->serve(250);
  EXPECT_EQ(relay->sockets(), 0u);
  EXPECT_EQ(relay->counters().expired, 2u);
  EXPECT_EQ(relay->next_deadline_ms(), 1000000);
}

TEST(UdpRelay, LocalServiceDownThenBack) {
  LocalUdp svc;
  const uint16_t port = svc.port();
  auto relay = make_relay(svc);
  std::string data;
  sockaddr_in from{};
  ASSERT_TRUE(feed(*relay, packet("one", "192.0.2.9", 7), 0));
  ASSERT_TRUE(svc.recv(&data, &from));

  svc.fd.reset();  // down: the kernel refuses with ICMP
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(feed(*relay, packet("lost", "192.0.2.9", 7), 0));
    relay->serve(0);
  }
  EXPECT_TRUE(drain(*relay).empty());

  svc.bind_to(port);  // back on the same port
  ASSERT_TRUE(feed(*relay, packet("two", "192.0.2.9", 7), 0));
  ASSERT_TRUE(svc.recv(&data, &from));
  EXPECT_EQ(data, "two");
  svc.send_to(from, "answer");
  std::vector<Msg> out = serve_until(*relay, 1, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(read_answer(out[0]).payload, "answer");
  EXPECT_EQ(relay->sockets(), 1u);
}

TEST(UdpRelay, MalformedAndForeignMessagesAreDroppedAndTheStreamGoesOn) {
  LocalUdp svc;
  auto relay = make_relay(svc);
  struct Case {
    const char *name;
    std::string msg;
    bool malformed;
  } cases[] = {
      {"not JSON", frame('u', "{\"c\":"), true},
      {"bad base64", frame('u', R"({"c":"aGVsbG8","r":{"IP":"192.0.2.1","Port":1}})"), true},
      {"missing r", frame('u', R"({"c":"aGVsbG8="})"), true},
      {"unusable r", frame('u', R"({"c":"aGVsbG8=","r":{"IP":"nowhere","Port":1}})"), true},
      {"empty body", frame('u', ""), true},
      {"Ping from the server", frame('h', "{}"), false},
      {"unknown type", frame('x', std::string(3000, 'z')), false},
      {"StartWorkConn again", frame('s', "{}"), false},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = relay->counters();
    const std::string good = "after " + std::to_string(k++);
    ASSERT_TRUE(feed(*relay, c.msg + packet(good, "192.0.2.1", 1), 0));
    std::string data;
    sockaddr_in from{};
    ASSERT_TRUE(svc.recv(&data, &from));
    EXPECT_EQ(data, good);
    EXPECT_EQ(relay->counters().malformed, before.malformed + (c.malformed ? 1 : 0));
    EXPECT_EQ(relay->counters().skipped, before.skipped + (c.malformed ? 0 : 1));
  }
  EXPECT_EQ(relay->sockets(), 1u);
}

TEST(UdpRelay, SizeLimitsEachWay) {
  LocalUdp svc;
  auto relay = make_relay(svc);
  // The largest datagram arrives whole, though its body is far above the
  // 10240 bytes of other messages.
  std::string big(kUdpMaxDatagram, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  ASSERT_TRUE(feed(*relay, packet(big, "192.0.2.1", 1), 0));
  std::string data;
  sockaddr_in from{};
  ASSERT_TRUE(svc.recv(&data, &from));
  EXPECT_EQ(data, big);

  // From the service: 7000 bytes fit one message, 9000 and the largest
  // do not and are counted; nothing is split.
  svc.send_to(from, std::string(9000, 'n'));
  svc.send_to(from, std::string(7000, 'y'));
  svc.send_to(from, big);
  svc.send_to(from, "small");
  std::vector<Msg> out = serve_until(*relay, 2, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(read_answer(out[0]).payload, std::string(7000, 'y'));
  EXPECT_EQ(read_answer(out[1]).payload, "small");
  for (const Msg &m : out) EXPECT_LE(m.body.size(), kFrpMaxBody);
  EXPECT_EQ(relay->counters().dropped_oversize, 2u);

  // A length beyond what any UdpPacket needs loses the framing.
  uint8_t head[kFrpMsgHeaderSize];
  frp_encode_msg_header('u', kUdpMaxBodyIn + 1, head);
  EXPECT_FALSE(relay->feed(head, sizeof head, 0));
}

TEST(UdpRelay, OutboxBoundHoldsBackReading) {
  LocalUdp svc;
  auto relay = make_relay(svc);
  std::string data;
  sockaddr_in from{};
  ASSERT_TRUE(feed(*relay, packet("hi", "192.0.2.1", 1), 0));
  ASSERT_TRUE(svc.recv(&data, &from));
  // The service sends in bursts small enough for the socket's buffer while
  // nobody takes the outbox, until the relay stops reading.
  const std::string d(1200, 'q');
  int sent = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (relay->wants_input() && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 20; ++i, ++sent) svc.send_to(from, d);
    pollfd p{relay->fd(), POLLIN, 0};
    poll(&p, 1, 1000);
    for (int i = 0; i < 4; ++i) relay->serve(0);
  }
  ASSERT_FALSE(relay->wants_input());
  EXPECT_GT(relay->out_len(), UdpRelay::kOutboxHigh);
  EXPECT_LE(relay->out_len(), UdpRelay::kOutboxHigh + kFrpMsgHeaderSize + kFrpMaxBody);
  // Over the bound nothing more is read, though the socket holds more.
  for (int i = 0; i < 20; ++i, ++sent) svc.send_to(from, d);
  const size_t held = relay->out_len();
  relay->serve(0);
  EXPECT_EQ(relay->out_len(), held);
  // Once the owner has written the outbox the rest comes, none lost.
  size_t total = drain(*relay).size();
  total += serve_until(*relay, static_cast<size_t>(sent) - total, 0).size();
  EXPECT_EQ(total, static_cast<size_t>(sent));
}

TEST(UdpRelay, PingOnTheIntervalEvenWhenIdle) {
  LocalUdp svc;
  UdpLimits limits;
  limits.ping_ms = 100;
  auto relay = make_relay(svc, limits, 1000);
  EXPECT_EQ(relay->next_deadline_ms(), 1100);
  relay->serve(1099);
  EXPECT_EQ(relay->out_len(), 0u);
  relay->serve(1100);
  const std::string ping("\x68\0\0\0\0\0\0\0\x02{}", 11);
  ASSERT_EQ(relay->out_len(), ping.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(relay->out()), relay->out_len()), ping);
  relay->consume(5);  // the owner may write part of a message
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(relay->out()), relay->out_len()), ping.substr(5));
  relay->consume(6);
  EXPECT_EQ(relay->next_deadline_ms(), 1200);
  relay->serve(1150);
  EXPECT_EQ(relay->out_len(), 0u);
  relay->serve(1200);
  EXPECT_EQ(relay->out_len(), ping.size());
}

// A datagram that says who it is for and where it is in its user's
// sequence, padded to size with bytes that depend on both.
std::string numbered(int user, int seq, size_t size) {
  std::string d = std::to_string(user) + ":" + std::to_string(seq) + ":";
  for (size_t i = d.size(); i < size; ++i) d.push_back(static_cast<char>(user * 131 + seq * 7 + i));
  if (d.size() > size) d.resize(size);  // too short for its label: only counted by place
  return d;
}

TEST(UdpRelay, BurstFromTheServerArrivesWholeAndInOrder) {
  LocalUdp svc;
  // Room for the whole burst in the service's buffer (as root beyond the
  // system's cap); the burst is as long as the buffer allows.
  int want = 8 << 20;
  if (setsockopt(svc.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(svc.fd.get(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int got = 0;
  socklen_t got_len = sizeof got;
  getsockopt(svc.fd.get(), SOL_SOCKET, SO_RCVBUF, &got, &got_len);
  const int total = std::min(600, got / 3200);  // 3200: a datagram's share of the buffer at most
  ASSERT_GT(total, 2 * UdpRelay::kSendBatch) << "service buffer " << got;
  const size_t sizes[] = {1200, 64, 0, 1472, 700, 1, 333, 1200};
  const std::vector<std::pair<std::string, int>> users = {
      {"203.0.113.1", 1000}, {"203.0.113.2", 1000}, {"2001:db8::7", 53}, {"203.0.113.1", 1001}};

  // The same burst in one piece (one parse, bodies read where they lie),
  // and cut into pieces that split bodies (copied, then read).
  struct Case {
    const char *name;
    size_t piece;
  } cases[] = {{"one piece", 0}, {"pieces of 4096", 4096}, {"pieces of 997", 997}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = make_relay(svc);
    std::string stream;
    std::vector<std::string> sent;
    std::vector<int> user_of;
    std::vector<int> next(users.size(), 0);
    for (int k = 0; k < total; ++k) {
      const int u = (k * 7 / 5) % static_cast<int>(users.size());  // runs and interleavings
      std::string d = numbered(u, next[u]++, sizes[k % (sizeof sizes / sizeof sizes[0])]);
      stream += packet(d, users[u].first, users[u].second);
      sent.push_back(std::move(d));
      user_of.push_back(u);
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(stream.data());
    const size_t piece = c.piece ? c.piece : stream.size();
    for (size_t at = 0; at < stream.size(); at += piece)
      ASSERT_TRUE(relay->feed(bytes + at, std::min(piece, stream.size() - at), 0));
    relay->flush(0);
    EXPECT_EQ(relay->counters().to_local, static_cast<uint64_t>(total));
    EXPECT_EQ(relay->counters().dropped_local, 0u);
    // Gathered: one send per user socket per batch, not one per datagram.
    const uint64_t batches = static_cast<uint64_t>(total + UdpRelay::kSendBatch - 1) / UdpRelay::kSendBatch;
    EXPECT_LE(relay->counters().local_sends, (batches + 2) * users.size());

    // Each user socket's datagrams arrive in the order sent, intact.
    std::map<uint16_t, std::vector<std::string>> by_port;
    for (int k = 0; k < total; ++k) {
      std::string data;
      sockaddr_in from{};
      ASSERT_TRUE(svc.recv(&data, &from, 2000)) << "after " << k;
      by_port[from.sin_port].push_back(data);
    }
    ASSERT_EQ(by_port.size(), users.size());
    std::vector<std::vector<std::string>> expected(users.size());
    for (int k = 0; k < total; ++k) expected[user_of[k]].push_back(sent[k]);
    std::set<size_t> matched;
    for (auto &[port, list] : by_port) {
      size_t u = 0;
      while (u < users.size() && !(list == expected[u])) ++u;
      ASSERT_LT(u, users.size()) << "a user's datagrams out of order, changed or missing (port "
                                 << ntohs(port) << ", " << list.size() << " datagrams)";
      matched.insert(u);
    }
    EXPECT_EQ(matched.size(), users.size());
  }
}

// Runs of datagrams of one size to a user go out together (the kernel
// may cut one message into them): each must still arrive as a datagram of
// its own, whole and in its user's order, whatever the runs' lengths, a
// shorter or an empty datagram inside them, or another user's between.
TEST(UdpRelay, RunsOfOneSizeArriveAsSeparateDatagramsInOrder) {
  LocalUdp svc;
  int want = 8 << 20;
  if (setsockopt(svc.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(svc.fd.get(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  struct Piece {
    int user;
    size_t size;
    int count;
  };
  struct Case {
    const char *name;
    std::vector<Piece> pieces;
  } cases[] = {
      {"one user, one size, beyond a batch and a run", {{0, 1200, 150}}},
      {"largest runs by bytes", {{0, 8000, 20}, {0, 7999, 1}, {0, 8000, 9}}},
      {"a shorter one ends a run, a longer one starts the next",
       {{0, 1000, 5}, {0, 600, 1}, {0, 1000, 3}, {0, 1001, 2}, {0, 1, 4}}},
      {"empty datagrams inside a run", {{0, 300, 3}, {0, 0, 2}, {0, 300, 3}, {0, 0, 1}}},
      {"two users in turn", {{0, 512, 7}, {1, 512, 7}, {0, 512, 7}, {1, 64, 1}, {0, 512, 60}, {1, 512, 60}}},
  };
  const std::vector<std::pair<std::string, int>> users = {{"203.0.113.1", 1000}, {"2001:db8::9", 2000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = make_relay(svc);
    std::string stream;
    std::vector<std::vector<std::string>> expected(users.size());
    std::vector<int> next(users.size(), 0);
    for (const Piece &p : c.pieces)
      for (int k = 0; k < p.count; ++k) {
        std::string d = numbered(p.user, next[p.user]++, p.size);
        stream += packet(d, users[p.user].first, users[p.user].second);
        expected[p.user].push_back(std::move(d));
      }
    ASSERT_TRUE(feed(*relay, stream, 0));
    size_t total = 0;
    for (const auto &e : expected) total += e.size();
    EXPECT_EQ(relay->counters().to_local, total);
    EXPECT_EQ(relay->counters().dropped_local, 0u);
    std::map<uint16_t, std::vector<std::string>> by_port;
    for (size_t k = 0; k < total; ++k) {
      std::string data;
      sockaddr_in from{};
      ASSERT_TRUE(svc.recv(&data, &from, 2000)) << "after " << k;
      by_port[from.sin_port].push_back(data);
    }
    std::string extra;
    sockaddr_in from{};
    EXPECT_FALSE(svc.recv(&extra, &from, 50)) << "more datagrams than were sent";
    size_t matched = 0;
    for (auto &[port, list] : by_port) {
      size_t u = 0;
      while (u < users.size() && !(list == expected[u])) ++u;
      ASSERT_LT(u, users.size()) << "a user's datagrams joined, cut, out of order or missing (port "
                                 << ntohs(port) << ", " << list.size() << " datagrams)";
      ++matched;
    }
    size_t senders = 0;
    for (const auto &e : expected) senders += e.empty() ? 0 : 1;
    EXPECT_EQ(matched, senders);
  }
}

// The user sockets in the owner's epoll set: their events carry the tag
// and the socket's index, and a socket is read only once its event was
// handed over, then until nothing is left: beyond one turn's share, and
// across a full outbox, with no new event (the set is edge-triggered).
TEST(UdpRelay, SocketsInTheOwnersSetAreReadUntilEmptyOnceTheirEventCame) {
  LocalUdp svc;
  UniqueFd set(epoll_create1(EPOLL_CLOEXEC));
  ASSERT_TRUE(set.valid());
  const uint64_t tag = uint64_t{0x4abc} << 32;
  auto relay = UdpRelay::make(reinterpret_cast<const sockaddr *>(&svc.addr), sizeof svc.addr, {}, false, 0,
                              set.get(), tag);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->fd(), -1);
  auto events = [&](int wait_ms) {
    epoll_event ev[8];
    const int n = epoll_wait(set.get(), ev, 8, wait_ms);
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(ev[k].data.u64 >> 32, tag >> 32);
      EXPECT_LT(ev[k].data.u64 & 0xffffffff, relay->sockets());
      relay->note_ready(static_cast<uint32_t>(ev[k].data.u64), ev[k].events);
    }
    return n < 0 ? 0 : n;
  };
  std::string data;
  sockaddr_in a{}, b{};
  ASSERT_TRUE(feed(*relay, packet("a", "192.0.2.1", 1), 0));
  ASSERT_TRUE(svc.recv(&data, &a));
  ASSERT_TRUE(feed(*relay, packet("b", "192.0.2.2", 1), 0));
  ASSERT_TRUE(svc.recv(&data, &b));
  const int many = UdpRelay::kReadsPerSocket + 8;
  for (int k = 0; k < many; ++k) svc.send_to(a, numbered(0, k, 100));
  for (int k = 0; k < 3; ++k) svc.send_to(b, numbered(1, k, 100));
  // Nothing is read before the events are handed over.
  relay->serve(0);
  EXPECT_EQ(relay->out_len(), 0u);
  EXPECT_FALSE(relay->has_ready());
  EXPECT_EQ(events(1000), 2);
  EXPECT_TRUE(relay->has_ready());
  relay->serve(0);
  std::vector<Answer> got;
  for (const Msg &m : drain(*relay)) got.push_back(read_answer(m));
  EXPECT_EQ(got.size(), static_cast<size_t>(UdpRelay::kReadsPerSocket + 3)) << "one turn's share of a, all of b";
  // a still has more: marked without a new event.
  EXPECT_TRUE(relay->has_ready());
  EXPECT_EQ(events(0), 0);
  relay->serve(0);
  for (const Msg &m : drain(*relay)) got.push_back(read_answer(m));
  EXPECT_FALSE(relay->has_ready());
  std::vector<std::string> from_a, from_b;
  for (const Answer &x : got) (x.ip == "192.0.2.1" ? from_a : from_b).push_back(x.payload);
  ASSERT_EQ(from_a.size(), static_cast<size_t>(many));
  ASSERT_EQ(from_b.size(), 3u);
  for (int k = 0; k < many; ++k) EXPECT_EQ(from_a[k], numbered(0, k, 100)) << k;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(from_b[k], numbered(1, k, 100)) << k;

  // Over the outbox's bound the marked socket waits; once the outbox is
  // written the rest comes with no new event.
  const std::string big(1200, 'q');
  int sent = 0;
  while (relay->wants_input() && sent < 2000) {
    for (int k = 0; k < 20; ++k, ++sent) svc.send_to(a, big);
    events(1000);
    relay->serve(0);
  }
  ASSERT_FALSE(relay->wants_input());
  for (int k = 0; k < 20; ++k, ++sent) svc.send_to(a, big);
  events(100);
  EXPECT_FALSE(relay->has_ready()) << "nothing is read while the outbox is over its bound";
  size_t total = drain(*relay).size();
  EXPECT_TRUE(relay->has_ready());
  for (int round = 0; round < 100 && total < static_cast<size_t>(sent); ++round) {
    EXPECT_EQ(events(0), 0) << "round " << round;
    relay->serve(0);
    total += drain(*relay).size();
  }
  EXPECT_EQ(total, static_cast<size_t>(sent));
  EXPECT_FALSE(relay->has_ready());
}

// A datagram socket of the unix family as the local service: a UDP socket
// on the loopback never reports a full buffer (the kernel drops at the
// receiver instead), while this one's short queue makes sends fail with
// EAGAIN as a busy UDP socket on a real interface does.
struct LocalUnix {
  UniqueFd fd;
  sockaddr_un addr{};
  socklen_t len = 0;
  LocalUnix() {
    static int serial = 0;
    fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    addr.sun_family = AF_UNIX;
    const std::string name = "qv-udp-relay-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: no file
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(0, bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), len));
  }
  // Everything queued now, in order.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::vector<char> buf(70000);
    for (;;) {
      ssize_t n = recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) return out;
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
  }
};

bool readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, wait_ms) == 1;
}

TEST(UdpRelay, LocalSocketThatTakesNothingForAWhile) {
  LocalUnix svc;
  auto relay = UdpRelay::make(reinterpret_cast<const sockaddr *>(&svc.addr), svc.len, {}, false, 0);
  ASSERT_TRUE(relay);
  int seq = 0;
  auto burst = [&](int count) {
    std::string stream;
    for (int k = 0; k < count; ++k) stream += packet(numbered(0, seq++, 300), "192.0.2.1", 9);
    ASSERT_TRUE(feed(*relay, stream, 0));
  };
  // Takes what the service has queued, then lets the relay send what it
  // kept, until nothing more comes.
  auto drain = [&]() {
    std::vector<std::string> got;
    for (int round = 0; round < 1000; ++round) {
      std::vector<std::string> now = svc.take();
      if (now.empty() && !readable(relay->fd(), 200)) break;
      for (auto &d : now) got.push_back(std::move(d));
      relay->serve(0);
    }
    return got;
  };
  auto in_order = [](const std::vector<std::string> &got, int from) {
    for (size_t k = 0; k < got.size(); ++k)
      if (got[k] != numbered(0, from + static_cast<int>(k), 300)) return false;
    return true;
  };

  // More than the queue holds, less than it and the backlog together:
  // part goes now, the rest waits, and what comes meanwhile waits behind.
  burst(20);
  const uint64_t first = relay->counters().to_local;
  EXPECT_LT(first, 20u);
  EXPECT_GT(first, 0u);
  burst(5);
  EXPECT_EQ(relay->counters().to_local, first);  // still nothing taken
  EXPECT_EQ(relay->counters().dropped_local, 0u);
  relay->serve(0);
  EXPECT_FALSE(readable(relay->fd(), 0)) << "no wake while the service takes nothing";
  // The service takes some; new datagrams come before the relay's next
  // turn: what waited goes first.
  std::vector<std::string> got = svc.take();
  EXPECT_EQ(got.size(), first);
  burst(3);
  for (auto &d : drain()) got.push_back(std::move(d));
  EXPECT_EQ(got.size(), 28u);
  EXPECT_TRUE(in_order(got, 0));
  EXPECT_EQ(relay->counters().to_local, 28u);
  EXPECT_EQ(relay->counters().dropped_local, 0u);

  // Far more than the queue and the backlog hold: the oldest go or wait,
  // the rest are dropped and counted, nothing blocks.
  const int from = seq;
  burst(400);
  const UdpCounters &n = relay->counters();
  EXPECT_GT(n.dropped_local, 0u);
  EXPECT_GE(n.dropped_local + UdpRelay::kBacklogMax, 400u - (n.to_local - 28));
  got = drain();
  EXPECT_EQ(got.size() + n.dropped_local, 400u);
  EXPECT_TRUE(in_order(got, from)) << "what arrives is the burst's beginning, in order";
  EXPECT_EQ(n.to_local, 28u + got.size());

  // Afterwards datagrams flow as before.
  const uint64_t dropped = n.dropped_local;
  const int later = seq;
  burst(5);
  got = drain();
  EXPECT_EQ(got.size(), 5u);
  EXPECT_TRUE(in_order(got, later));
  EXPECT_EQ(relay->counters().dropped_local, dropped);
}

}  // namespace
