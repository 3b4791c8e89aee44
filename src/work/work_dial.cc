// Non-blocking dialling: each address of a list in turn, the result of a
// connect read once the socket turns writable, and the socket options the
// work connections set on their server sockets.
#include "work/work_dial.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Starts a non-blocking connect to a; returns the socket (connected or in
// progress) or -1.
int start_connect(const dial_addr &a) {
  int fd = socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
  if (fd < 0) return -1;
  set_nodelay(fd);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.len) == 0 || errno == EINPROGRESS)
    return fd;
  close(fd);
  return -1;
}

// The result of a finished non-blocking connect: 0 or the error number.
int connect_result(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

constexpr int kKeepIdleS = 60, kKeepIntervalS = 10, kKeepProbes = 5;

}  // namespace

void ack_now(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void set_keepalive(int fd) {
  int one = 1, idle = kKeepIdleS, interval = kKeepIntervalS, probes = kKeepProbes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

int connect_next(const dial_list &list, uint8_t *next) {
  while (*next < list.count) {
    int fd = start_connect(list.addrs[(*next)++]);
    if (fd >= 0) return fd;
  }
  return -1;
}

Dial advance_dial(int *fd, uint32_t *gen, const dial_list &list, uint8_t *next, short revents,
                  int *error) {
  if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return Dial::Pending;
  const int err = connect_result(*fd);
  if (err == 0) return Dial::Connected;
  if (error) *error = err;
  close(*fd);
  *fd = connect_next(list, next);
  ++*gen;
  return *fd < 0 ? Dial::Failed : Dial::Pending;
}
