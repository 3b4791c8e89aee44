// The connect phase against loopback listeners: every address tried in
// order, failures that leave nothing open, the socket options, and the TLS
// marker byte ahead of the client hello.
#include "client/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "test_peers.h"

namespace {

using namespace qvtest;

// A client of host:port, without TLS unless asked.
struct PlainClient : ClientHandle {
  PlainClient(const char *host, int port, bool tls = false)
      : ClientHandle(client_options(host, port, tls)) {}
};

// Gives the port of the far end in host byte order, or -1 when fd has no peer. Any family but
// AF_INET is read as IPv6.
int peer_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

TEST(Connect, RefusedEverywhereLeavesNothingOpen) {
  const int port = refused_port();
  // Counted before the client exists, so a descriptor left over from creating it would show up in
  // the final count as well.
  const int fds_before = open_fd_count();
  PlainClient c("127.0.0.1", port);
  StderrCapture err;
  EXPECT_EQ(connect_server(c.c), QV_FRP_EIO);
  std::string log = err.stop();
  std::string text = "failed to connect to 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(c->last_error.c_str(), text);
  // The whole log is compared, so an extra line between the two would fail the test.
  EXPECT_EQ(log, "[frp] connecting to 127.0.0.1:" + std::to_string(port) + "...\n" +
                     "[frp] connect failed: " + text + "\n");
  EXPECT_EQ(c->sock, -1);
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(Connect, UnresolvableNameGivesTheResolverText) {
  // An invalid host name fails in the resolver itself, without a query.
  const char *name = "bad name!";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  // The same lookup is made here directly, because the resolver's code and its text differ between
  // systems; the code supplies the expected message below.
  int code = getaddrinfo(name, "7000", &hints, &res);
  if (code == 0) {
    freeaddrinfo(res);
    GTEST_SKIP() << "the resolver accepts '" << name << "'";
  }
  // Counted after the lookup above, so descriptors the resolver may keep open from its first use
  // are not charged to connect_server.
  const int fds_before = open_fd_count();
  // Port 0 stands for the default: the log line expected below names 7000.
  PlainClient c(name, 0);
  StderrCapture err;
  EXPECT_EQ(connect_server(c.c), QV_FRP_EIO);
  std::string log = err.stop();
  std::string text = std::string("DNS lookup failed: ") + gai_strerror(code);
  EXPECT_EQ(c->last_error.c_str(), text);
  EXPECT_NE(log.find("[frp] connecting to bad name!:7000...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[frp] connect failed: " + text + "\n"), std::string::npos) << log;
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(Connect, PlainConnectionHasTheSocketOptions) {
  Listener server;
  PlainClient c("127.0.0.1", server.port());
  StderrCapture err;
  ASSERT_EQ(connect_server(c.c), 0) << c->last_error.c_str();
  err.stop();
  ASSERT_NE(c->sock, -1);
  // The kernel completes the TCP handshake from the listen queue, so connect_server can return
  // before anyone accepts and one thread is enough.
  int peer = server.accept_one();
  ASSERT_GE(peer, 0);
  close(peer);
  EXPECT_EQ(peer_port(c->sock), server.port());

  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(c->sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
  for (auto [opt, secs] :
       {std::pair{SO_SNDTIMEO, kSendTimeoutSec}, std::pair{SO_RCVTIMEO, kRecvTimeoutSec}}) {
    timeval tv{};
    // getsockopt writes the size it used back into len, so len is set again before each call.
    len = sizeof tv;
    ASSERT_EQ(getsockopt(c->sock, SOL_SOCKET, opt, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, secs);
  }
  EXPECT_TRUE(fcntl(c->sock, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(c->tls_active, 0u);

  // disconnect sets sock to -1, so the number is kept to ask the kernel about it. The check holds
  // as long as nothing opens a descriptor in between, which could reuse the number.
  int fd = c->sock;
  disconnect(c.c);
  EXPECT_EQ(c->sock, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
}

// ---- Trying the addresses in order ----

struct AddrEntry {
  int family;  // AF_INET, or a family no socket can be made for
  int port;
};

// Connects over a hand-made address list of 127.0.0.1 entries.
int connect_over(const std::vector<AddrEntry> &entries) {
  dial_list list{};
  for (const AddrEntry &e : entries) {
    // There is no bounds check here: the entries must fit in list.addrs. The cases below pass two
    // at most.
    dial_addr &d = list.addrs[list.count++];
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(e.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    memcpy(&d.addr, &a, sizeof a);
    d.len = sizeof a;
    // The family for the socket is set apart from the address, which stays a valid AF_INET one. A
    // bad family therefore fails when the socket is made, before any connect.
    d.family = e.family;
    d.socktype = SOCK_STREAM;
  }
  int index = -1;
  return tcp_connect_first(list, &index);
}

TEST(Connect, TriesEveryAddressInOrder) {
  Listener first, second;
  const int refused = refused_port();
  // Beyond the families the system knows, so socket() fails for it.
  const int no_family = AF_MAX + 1;
  struct Case {
    const char *name;
    std::vector<AddrEntry> entries;
    int expect_port;  // -1: none connects
  } cases[] = {
      {"first refuses", {{AF_INET, refused}, {AF_INET, second.port()}}, second.port()},
      {"no socket for the first",
       {{no_family, first.port()}, {AF_INET, second.port()}},
       second.port()},
      {"first connects", {{AF_INET, first.port()}, {AF_INET, second.port()}}, first.port()},
      {"all refuse", {{AF_INET, refused}, {AF_INET, refused}}, -1},
      {"empty list", {}, -1},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    const int fds_before = open_fd_count();
    int fd = connect_over(tc.entries);
    if (tc.expect_port < 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(open_fd_count(), fds_before);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer_port(fd), tc.expect_port);
    // The expected port also tells which listener must hold the connection. Accepting it empties
    // that queue, so the next case cannot pick up a connection left by this one.
    const Listener &l = tc.expect_port == first.port() ? first : second;
    int peer = l.accept_one();
    EXPECT_GE(peer, 0);
    if (peer >= 0) close(peer);
    close(fd);
  }
}

// A name from /etc/hosts that resolves to two or more loopback addresses.
struct MultiName {
  std::string name;
  // Full copies in the resolver's order, which outlive the freed addrinfo list. The port in them
  // is 0 until set_port fills it in.
  std::vector<sockaddr_storage> addrs;
};

bool is_loopback(const sockaddr *sa) {
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
  return false;
}

bool find_multi_address_name(MultiName *out) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    // Without a '#', find gives npos and substr keeps the whole line. A blank or comment line
    // yields no words, so the inner loop does not run.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string addr, name;
    words >> addr;
    while (words >> name) {
      addrinfo hints{};
      // Limits the result to one entry per address. Without it the resolver may list an address
      // once per socket type, and a single address would pass for several.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo *res = nullptr;
      if (getaddrinfo(name.c_str(), "0", &hints, &res) != 0) continue;
      MultiName m{name, {}};
      bool all_loopback = true;
      for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        all_loopback = all_loopback && is_loopback(ai->ai_addr);
        sockaddr_storage ss{};
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        m.addrs.push_back(ss);
      }
      freeaddrinfo(res);
      // One address outside loopback rules the name out, since the test binds them all and must
      // stay on this machine.
      if (all_loopback && m.addrs.size() >= 2) {
        *out = std::move(m);
        return true;
      }
    }
  }
  return false;
}

void set_port(sockaddr_storage &ss, int port) {
  if (ss.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
}

TEST(Connect, NameWithTwoAddressesWhoseFirstRefuses) {
  MultiName m;
  if (!find_multi_address_name(&m))
    GTEST_SKIP() << "no name in /etc/hosts resolves to two loopback addresses";
  // Listen on the last address; hold the same port on the others without
  // listening, so that they refuse.
  std::vector<int> fds;
  // Has to be called by hand on each way out once sockets are held, including before the skip,
  // which returns from the test.
  auto cleanup = [&] {
    for (int fd : fds) close(fd);
  };
  int port = 0;
  // Runs from the last address to the first. With two addresses i is 1, then 0: the last is bound
  // with port 0, so the kernel picks a free port, and the first then takes that same port.
  for (size_t i = m.addrs.size(); i-- > 0;) {
    sockaddr_storage &ss = m.addrs[i];
    set_port(ss, port);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // An address listed twice ends here too, as its second bind finds the port taken, and the test
    // is skipped.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
      if (fd >= 0) close(fd);
      cleanup();
      GTEST_SKIP() << "cannot bind every address of " << m.name;
    }
    fds.push_back(fd);
    // True in the first pass only. The port read back here is what the remaining passes bind to.
    if (i + 1 == m.addrs.size()) {
      listen(fd, 4);
      getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
      port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                           : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    }
  }
  PlainClient c(m.name.c_str(), port);
  StderrCapture err;
  int rc = connect_server(c.c);
  err.stop();
  EXPECT_EQ(rc, 0) << c->last_error.c_str();
  // The last address was bound first, so the front descriptor is the listener. It turns readable
  // when a connection waits to be accepted.
  pollfd p{fds.front(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);  // the connection reached the listener
  cleanup();
}

// ---- TLS marker ----

TEST(Connect, TlsStartsWithTheMarkerByteThenTheClientHello) {
  Listener server;
  unsigned char first[3] = {};
  ssize_t got = 0;
  // The peer needs its own thread because connect_server stays in the handshake until the other
  // side answers or closes.
  std::thread peer([&] {
    int fd = server.accept_one();
    if (fd < 0) return;
    // Bounds the wait for bytes, so a client that sends too little cannot hang the join.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // TCP may deliver the marker apart from the hello: if the first recv returns 1 byte, the next
    // asks for the remaining 2.
    while (got < 3) {
      ssize_t r = recv(fd, first + got, sizeof first - static_cast<size_t>(got), 0);
      if (r <= 0) break;
      got += r;
    }
    close(fd);  // no TLS server here: the handshake fails
  });
  const int fds_before = open_fd_count();
  PlainClient c("127.0.0.1", server.port(), true);
  StderrCapture err;
  EXPECT_EQ(connect_server(c.c), QV_FRP_EIO);
  std::string log = err.stop();
  // The join comes before the ASSERT, since leaving the test with a joinable thread would
  // terminate the program. It also makes first and got safe to read and ensures the peer's
  // descriptor is closed before the count.
  peer.join();
  ASSERT_EQ(got, 3);
  EXPECT_EQ(first[0], kTlsMarkerByte);
  EXPECT_EQ(first[1], 0x16);  // handshake record
  EXPECT_EQ(first[2], 0x03);  // of a TLS version
  // rfind with position 0 tests for a prefix; the error code after it is left open.
  EXPECT_EQ(std::string(c->last_error.c_str()).rfind("TLS handshake failed: -0x", 0), 0u)
      << c->last_error.c_str();
  // The phrase appears twice because the log line puts its own label before the text of
  // last_error.
  EXPECT_NE(log.find("[frp] TLS handshake failed: TLS handshake failed: -0x"), std::string::npos)
      << log;
  EXPECT_EQ(c->sock, -1);
  EXPECT_EQ(open_fd_count(), fds_before);
}

}  // namespace
