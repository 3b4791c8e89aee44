/* Preloaded into vde_switch and wirefilter by the distance benchmark: gives
 * their local datagram sockets 2 MiB buffers, so that the link drops no frame
 * between the two programs when a burst meets the default of about 90 frames. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>

#define QV_EXPORT __attribute__((visibility("default")))

QV_EXPORT int socket(int domain, int type, int protocol) {
  static int (*real_socket)(int, int, int);
  if (!real_socket) {
    *(void **)&real_socket = dlsym(RTLD_NEXT, "socket");
    if (!real_socket) return -1;
  }
  int fd = real_socket(domain, type, protocol);
  if (fd >= 0 && domain == AF_UNIX && (type & 0xf) == SOCK_DGRAM) {
    int size = 2 << 20;
    /* The FORCE forms pass the system's caps; they need CAP_NET_ADMIN, which
     * the benchmark (run as root) has. */
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  return fd;
}
