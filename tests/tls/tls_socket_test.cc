// The buffered socket under every TLS connection: what a receive and a send
// report for each state of the socket, the gathering of records, and that
// both buffers are given back once empty.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/tls_socket.h"
#include "util/unique_fd.h"

namespace {

using qvutil::UniqueFd;

struct Pair {
  UniqueFd a, b;  // a under the TLS socket, b the peer
  Pair() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

std::vector<uint8_t> ramp(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return v;
}

TEST(TlsSocket, ReceiveReportsEachStateOfTheSocket) {
  Pair p;
  TlsSocket s;
  s.fd = p.a.get();
  uint8_t buf[16];
  EXPECT_EQ(kTlsSocketAgain, tls_socket_recv(&s, buf, 5));
  EXPECT_EQ(nullptr, s.in) << "no buffer is held while nothing has come";

  // Small asks (a record header, then its body) come out of one receive.
  ASSERT_EQ(11, write(p.b.get(), "hello world", 11));
  ASSERT_EQ(5, tls_socket_recv(&s, buf, 5));
  EXPECT_TRUE(tls_socket_has_input(s));
  ASSERT_EQ(6, tls_socket_recv(&s, buf + 5, 8));
  EXPECT_EQ("hello world", std::string(reinterpret_cast<char *>(buf), 11));
  EXPECT_FALSE(tls_socket_has_input(s));
  EXPECT_EQ(nullptr, s.in) << "the buffer is given back once empty";

  p.b.reset();
  EXPECT_EQ(kTlsSocketFailed, tls_socket_recv(&s, buf, 5));
  EXPECT_TRUE(s.eof);
  EXPECT_FALSE(s.recv_failed);

  TlsSocket bad;
  bad.fd = 1 << 20;  // no such descriptor
  EXPECT_EQ(kTlsSocketFailed, tls_socket_recv(&bad, buf, 5));
  EXPECT_TRUE(bad.recv_failed);
  EXPECT_FALSE(bad.eof);
}

TEST(TlsSocket, LargeReceiveGoesStraightToTheCaller) {
  Pair p;
  TlsSocket s;
  s.fd = p.a.get();
  const auto data = ramp(40000);
  ASSERT_EQ(static_cast<ssize_t>(data.size()), write(p.b.get(), data.data(), data.size()));
  std::vector<uint8_t> got(data.size());
  size_t n = 0;
  while (n < got.size()) {
    const bool large = got.size() - n >= kTlsSocketDirect;
    const ssize_t r = tls_socket_recv(&s, got.data() + n, got.size() - n);
    ASSERT_GT(r, 0);
    n += static_cast<size_t>(r);
    if (large) {
      EXPECT_EQ(nullptr, s.in) << "a large receive went through the buffer";
    }
  }
  EXPECT_EQ(data, got);
}

TEST(TlsSocket, RecordsAreGatheredUntilFlushAndSurviveAFullSocket) {
  Pair p;
  int small = 4096;
  ASSERT_EQ(0, setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  TlsSocket s;
  s.fd = p.a.get();
  const auto data = ramp(1 << 20);
  size_t put = 0;
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(1 << 16);
  int again = 0;
  auto read_some = [&] {
    const ssize_t k = read(p.b.get(), buf.data(), buf.size());
    ASSERT_GT(k, 0);
    got.insert(got.end(), buf.begin(), buf.begin() + k);
  };
  // Records of 16 KiB and a few bytes, as a TLS library writes them.
  while (put < data.size()) {
    const size_t n = std::min<size_t>(16413, data.size() - put);
    const ssize_t r = tls_socket_send(&s, data.data() + put, n);
    ASSERT_NE(kTlsSocketFailed, r);
    if (r > 0) {
      put += static_cast<size_t>(r);
      continue;
    }
    ++again;  // full: the same bytes are offered again after the peer reads
    read_some();
  }
  while (tls_socket_has_output(s)) {
    const int f = tls_socket_flush(&s);
    ASSERT_GE(f, 0);
    if (f == 0) read_some();
  }
  EXPECT_EQ(nullptr, s.out) << "the buffer is given back once sent";
  while (got.size() < data.size()) read_some();
  EXPECT_GT(again, 0);
  EXPECT_TRUE(data == got) << "the bytes the peer read differ";
}

TEST(TlsSocket, SendingToAClosedPeerFailsWithoutSigpipe) {
  Pair p;
  TlsSocket s;
  s.fd = p.a.get();
  ASSERT_EQ(3, tls_socket_send(&s, "abc", 3));
  EXPECT_EQ(3u, s.out_len) << "nothing is sent before the flush";
  p.b.reset();
  EXPECT_EQ(-1, tls_socket_flush(&s));  // SIGPIPE would end the test program
  EXPECT_TRUE(s.send_failed);
  EXPECT_EQ(kTlsSocketFailed, tls_socket_send(&s, "d", 1));
}

}  // namespace
