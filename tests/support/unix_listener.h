// A listening AF_UNIX socket in the abstract namespace, named per process,
// with its address as the client dials it: the stand-in server and local
// service of the work-connection fuzzer and of its regression cases.
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "util/unique_fd.h"

namespace qvtest {

struct UnixListener {
  qvutil::UniqueFd fd;
  dial_addr addr{};
  bool ok = false;  // bound and listening

  explicit UnixListener(const char *tag) {
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    const int n = snprintf(sun.sun_path + 1, sizeof sun.sun_path - 1, "qv-%s-%d", tag, getpid());
    addr.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    ok = fd.valid() && bind(fd.get(), reinterpret_cast<sockaddr *>(&sun), addr.len) == 0 &&
         listen(fd.get(), 64) == 0;
    memcpy(&addr.addr, &sun, addr.len);
    addr.family = AF_UNIX;
    addr.socktype = SOCK_STREAM;
    addr.protocol = 0;
  }
  // The next connection waiting, non-blocking, or -1.
  int accept_one() { return accept4(fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }
};

}  // namespace qvtest
