// PROXY protocol headers: the text form of version 1 and the binary form of
// version 2, built from the addresses StartWorkConn gives.
#include "egress/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace {

// The 12-byte signature that starts a version 2 header.
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr uint8_t kV2Proxy = 0x21;  // version 2, command PROXY
constexpr uint8_t kV2Local = 0x20;  // version 2, command LOCAL
constexpr uint8_t kV2Tcp4 = 0x11;
constexpr uint8_t kV2Tcp6 = 0x21;
constexpr char kV1Unknown[] = "PROXY UNKNOWN\r\n";

// One end: an IPv4 or IPv6 address (IPv4 kept as such) and its port.
struct End {
  int family = 0;  // AF_INET, AF_INET6, or 0 when the text is no address
  uint8_t addr[16] = {};
  uint16_t port = 0;
};

End parse_end(const std::string &text, int64_t port) {
  End e;
  if (port < 0 || port > 65535) return e;
  e.port = static_cast<uint16_t>(port);
  if (inet_pton(AF_INET, text.c_str(), e.addr) == 1)
    e.family = AF_INET;
  else if (inet_pton(AF_INET6, text.c_str(), e.addr) == 1)
    e.family = AF_INET6;
  return e;
}

// An IPv4 end as its IPv4-mapped IPv6 form, for a pair of mixed families.
void to_v6(End *e) {
  if (e->family != AF_INET) return;
  uint8_t v4[4];
  memcpy(v4, e->addr, 4);
  memset(e->addr, 0, sizeof e->addr);
  e->addr[10] = e->addr[11] = 0xff;
  memcpy(e->addr + 12, v4, 4);
  e->family = AF_INET6;
}

// Both ends in one family, or false when the source is unusable. A
// destination that is no address becomes the source family's zero address.
bool ends_of(const start_addrs &a, End *src, End *dst) {
  *src = parse_end(a.src_addr, a.src_port);
  if (src->family == 0) return false;
  *dst = parse_end(a.dst_addr, a.dst_port);
  if (dst->family == 0) {
    *dst = End{};
    dst->family = src->family;
    dst->port = a.dst_port >= 0 && a.dst_port <= 65535 ? static_cast<uint16_t>(a.dst_port) : 0;
  }
  if (src->family != dst->family) {
    to_v6(src);
    to_v6(dst);
  }
  return true;
}

size_t v1(const start_addrs &a, uint8_t *out) {
  End src, dst;
  if (!ends_of(a, &src, &dst)) {
    memcpy(out, kV1Unknown, sizeof kV1Unknown - 1);
    return sizeof kV1Unknown - 1;
  }
  char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN];
  inet_ntop(src.family, src.addr, s, sizeof s);
  inet_ntop(dst.family, dst.addr, d, sizeof d);
  int n = snprintf(reinterpret_cast<char *>(out), kProxyHeaderMax, "PROXY %s %s %s %u %u\r\n",
                   src.family == AF_INET ? "TCP4" : "TCP6", s, d, src.port, dst.port);
  return n > 0 && static_cast<size_t>(n) < kProxyHeaderMax ? static_cast<size_t>(n) : 0;
}

size_t v2(const start_addrs &a, uint8_t *out) {
  memcpy(out, kV2Signature, sizeof kV2Signature);
  End src, dst;
  if (!ends_of(a, &src, &dst)) {
    out[12] = kV2Local;
    out[13] = 0x00;  // unspecified family
    out[14] = out[15] = 0;
    return 16;
  }
  const size_t alen = src.family == AF_INET ? 4 : 16;
  const size_t len = 2 * alen + 4;
  out[12] = kV2Proxy;
  out[13] = src.family == AF_INET ? kV2Tcp4 : kV2Tcp6;
  out[14] = static_cast<uint8_t>(len >> 8);
  out[15] = static_cast<uint8_t>(len);
  uint8_t *p = out + 16;
  memcpy(p, src.addr, alen);
  memcpy(p + alen, dst.addr, alen);
  p += 2 * alen;
  p[0] = static_cast<uint8_t>(src.port >> 8);
  p[1] = static_cast<uint8_t>(src.port);
  p[2] = static_cast<uint8_t>(dst.port >> 8);
  p[3] = static_cast<uint8_t>(dst.port);
  return 16 + len;
}

}  // namespace

int proxy_protocol_version(const char *text) {
  if (!text || !*text) return kProxyProtocolNone;
  if (strcmp(text, "v1") == 0) return kProxyProtocolV1;
  if (strcmp(text, "v2") == 0) return kProxyProtocolV2;
  return -1;
}

size_t proxy_header(uint8_t version, const start_addrs &a, uint8_t out[kProxyHeaderMax]) {
  if (version == kProxyProtocolV1) return v1(a, out);
  if (version == kProxyProtocolV2) return v2(a, out);
  return 0;
}
