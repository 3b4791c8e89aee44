#include "net/listen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/address.h"

namespace {

constexpr int kBacklog = 512;

void say(char *err, size_t n, const char *host, int32_t port, const char *what, int e) {
  if (!err || n == 0) return;
  const bool v6 = strchr(host, ':') != nullptr;
  snprintf(err, n, "%s %s%s%s:%d: %s", what, v6 ? "[" : "", host, v6 ? "]" : "", port, strerror(e));
}

}  // namespace

int net_listen(const char *host, int32_t port, bool udp, char *err, size_t n) {
  net_addr_list addrs;
  if (!net_parse_literal(host, port, &addrs) || addrs.count == 0) {
    if (err && n) snprintf(err, n, "bind_addr \"%s\" is not an IP address", host);
    return -1;
  }
  const net_addr &a = addrs.addrs[0];
  int fd = socket(a.family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    say(err, n, host, port, "socket for", errno);
    return -1;
  }
  // A port left in TIME_WAIT by an earlier run is taken again; one that a
  // socket listens on is not.
  const int on = 1;
  if (!udp) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.len) != 0) {
    say(err, n, host, port, "bind", errno);
    close(fd);
    return -1;
  }
  if (!udp && listen(fd, kBacklog) != 0) {
    say(err, n, host, port, "listen on", errno);
    close(fd);
    return -1;
  }
  return fd;
}
