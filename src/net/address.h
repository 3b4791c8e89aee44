// Addresses to dial: a short list of resolved socket addresses, a literal
// IPv4 or IPv6 address parsed without asking any name service, and the
// system's own lookup (getaddrinfo) into such a list.
#pragma once

#include <sys/socket.h>

#include <cstdint>

// Addresses kept per name, in the order the lookup gave them.
constexpr int kNetMaxAddrs = 8;

struct net_addr {
  sockaddr_storage addr;
  socklen_t len;
  int family;
  int socktype;
  int protocol;
};

struct net_addr_list {
  net_addr addrs[kNetMaxAddrs];
  int count;
};

// Fills *out with host as a literal IPv4 or IPv6 address (an IPv6 one may
// carry a %scope) and port, for stream sockets; false when host is not
// one. Reads no file and asks no name service.
bool net_parse_literal(const char *host, int32_t port, net_addr_list *out);

// The system's lookup of host and port (any family, stream sockets), as
// every other program on the host resolves names. 0 with at least one
// address in *out, else a getaddrinfo code (EAI_NONAME when it gave none).
// May take as long as the name service does.
int net_system_lookup(const char *host, int32_t port, net_addr_list *out);
