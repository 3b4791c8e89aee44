// Literal addresses parsed in place and the system's lookup, both into a
// list of addresses to dial.
#include "net/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct AddrInfoFree {
  void operator()(addrinfo *a) const { freeaddrinfo(a); }
};

// An IPv6 scope: an interface number, or the name of an interface (looked
// up in the kernel, not in a name service). 0 when there is none such.
uint32_t parse_scope(const char *s) {
  if (!*s) return 0;
  char *end = nullptr;
  unsigned long n = strtoul(s, &end, 10);
  if (*end == '\0') return n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0;
  return if_nametoindex(s);
}

void put(net_addr *a, const void *sa, socklen_t len, int family) {
  memset(a, 0, sizeof *a);
  memcpy(&a->addr, sa, len);
  a->len = len;
  a->family = family;
  a->socktype = SOCK_STREAM;
  a->protocol = IPPROTO_TCP;
}

}  // namespace

bool net_parse_literal(const char *host, int32_t port, net_addr_list *out) {
  out->count = 0;
  if (!host || port < 0 || port > 65535) return false;
  const auto nport = htons(static_cast<uint16_t>(port));
  in_addr v4{};
  if (inet_pton(AF_INET, host, &v4) == 1) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = nport;
    sin.sin_addr = v4;
    put(&out->addrs[0], &sin, sizeof sin, AF_INET);
    out->count = 1;
    return true;
  }
  const char *pct = strchr(host, '%');
  const size_t n = pct ? static_cast<size_t>(pct - host) : strlen(host);
  char text[INET6_ADDRSTRLEN];
  if (n == 0 || n >= sizeof text) return false;
  memcpy(text, host, n);
  text[n] = '\0';
  in6_addr v6{};
  if (inet_pton(AF_INET6, text, &v6) != 1) return false;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = nport;
  sin6.sin6_addr = v6;
  if (pct) {
    sin6.sin6_scope_id = parse_scope(pct + 1);
    if (sin6.sin6_scope_id == 0) return false;
  }
  put(&out->addrs[0], &sin6, sizeof sin6, AF_INET6);
  out->count = 1;
  return true;
}

int net_system_lookup(const char *host, int32_t port, net_addr_list *out) {
  out->count = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  addrinfo *found = nullptr;
  int rc = getaddrinfo(host, service.c_str(), &hints, &found);
  if (rc != 0) return rc;
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  for (const addrinfo *ai = list.get(); ai && out->count < kNetMaxAddrs; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    net_addr &d = out->addrs[out->count++];
    memset(&d, 0, sizeof d);
    memcpy(&d.addr, ai->ai_addr, ai->ai_addrlen);
    d.len = ai->ai_addrlen;
    d.family = ai->ai_family;
    d.socktype = ai->ai_socktype;
    d.protocol = ai->ai_protocol;
  }
  return out->count > 0 ? 0 : EAI_NONAME;
}
