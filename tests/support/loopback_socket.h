// Blocking TCP helpers on 127.0.0.1 shared by the tests, the tunnel comparison's
// programs and the benchmarks: listen, connect with time-outs, whole writes
// and reads (never raising SIGPIPE).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qvloop {

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Listens on 127.0.0.1:port (0: a free port) and stores the port in
// *bound; the socket, or -1.
inline int listen_on(int port, int *bound, int backlog = 1024) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

// A service's listener: listens as listen_on does and prints {"port":N}
// as the first line, which the harness reads; -1 (with the reason on
// standard error) when it cannot.
inline int announce_listener(int port, int backlog, const char *who) {
  int bound = 0;
  int ln = listen_on(port, &bound, backlog);
  if (ln < 0) {
    perror(who);
    return -1;
  }
  printf("{\"port\":%d}\n", bound);
  fflush(stdout);
  return ln;
}

// The next accepted connection, riding out aborted handshakes, signals and
// a short lack of descriptors; -1 when the listener itself fails.
inline int accept_next(int ln) {
  for (;;) {
    int fd = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EMFILE && errno != ENFILE) return -1;
    usleep(1000);
  }
}

// Gives up a read or a write on fd after sec seconds.
inline void set_timeouts(int fd, int sec) {
  timeval tv{sec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects to 127.0.0.1:port; with timeout_sec > 0, reads and writes on it
// give up after that long. The socket, or -1.
inline int dial(int port, int timeout_sec = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeout_sec > 0) set_timeouts(fd, timeout_sec);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool write_all(int fd, const void *p, size_t n) {
  const char *b = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool read_all(int fd, void *p, size_t n) {
  char *b = static_cast<char *>(p);
  while (n > 0) {
    ssize_t r = recv(fd, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace qvloop
