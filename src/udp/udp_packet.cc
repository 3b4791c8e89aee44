// Reading and writing UdpPacket bodies: the server's compact form read by
// a plain scan, any other through RapidJSON in place with its pools on the
// stack; the payload's base64 goes through util/base64.h, addresses
// through inet_pton and inet_ntop. What follows the base64 in a body the
// client writes depends on the user alone, so it is written once per user.
#include "udp/udp_packet.h"

#include "util/base64.h"
#include "util/json_alloc.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Pools beyond the stack buffers come from the heap (ThrowingAllocator).

using Pool = rapidjson::MemoryPoolAllocator<ThrowingAllocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Pool>;

const Value *member(const Value &obj, const char *key) {
  auto it = obj.FindMember(key);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

// The zone of an IPv6 address: an interface name or its number.
bool zone_index(const char *zone, uint32_t *out) {
  *out = 0;
  if (!zone[0]) return true;
  char *end = nullptr;
  unsigned long n = strtoul(zone, &end, 10);
  if (end && *end == 0 && zone[0] >= '0' && zone[0] <= '9') {
    if (n > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(n);
    return true;
  }
  *out = if_nametoindex(zone);
  return *out != 0;
}

// The user's address from its IP text, port and zone text (null: none);
// the zone counts for IPv6 alone.
bool fill_address(const char *text, int p, const char *zone, sockaddr_storage *out,
                  socklen_t *out_len) {
  if (p < 0 || p > 65535) return false;
  memset(out, 0, sizeof *out);
  auto *v4 = reinterpret_cast<sockaddr_in *>(out);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    *out_len = sizeof(sockaddr_in);
    return true;
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) != 1) return false;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<uint16_t>(p));
  if (zone && !zone_index(zone, &v6->sin6_scope_id)) return false;
  *out_len = sizeof(sockaddr_in6);
  return true;
}

bool read_address(const Value &v, sockaddr_storage *out, socklen_t *out_len) {
  if (!v.IsObject()) return false;
  const Value *ip = member(v, "IP");
  const Value *port = member(v, "Port");
  if (!ip || !ip->IsString() || !port || !port->IsInt()) return false;
  const char *text = ip->GetString();
  if (strlen(text) != ip->GetStringLength()) return false;  // a NUL inside
  const Value *zone = member(v, "Zone");
  return fill_address(text, port->GetInt(), zone && zone->IsString() ? zone->GetString() : nullptr,
                      out, out_len);
}

// A cursor over a body of the compact form the server writes: members
// "c", "r" and "l" (each once, in any order), the address objects with
// "IP", "Port" and "Zone" in this order, no white space, no escapes in the
// address texts. It reads no further than it understands; whatever else a
// body holds is left to the JSON reader.
struct Plain {
  const char *p, *end;

  bool lit(const char *s, size_t n) {
    if (static_cast<size_t>(end - p) < n || memcmp(p, s, n) != 0) return false;
    p += n;
    return true;
  }
  // The text of a string up to the next quote: an escape inside, or a
  // byte the reader would refuse, fails the base64 or the address check.
  bool raw_string(const char **s, size_t *n) {
    if (p == end || *p != '"') return false;
    ++p;
    const void *q = memchr(p, '"', static_cast<size_t>(end - p));
    if (!q) return false;
    *s = p;
    *n = static_cast<size_t>(static_cast<const char *>(q) - p);
    p = static_cast<const char *>(q) + 1;
    return true;
  }
  // A short string copied out with its terminator: no escape and no
  // control character in it, shorter than cap.
  bool text(char *out, size_t cap) {
    const char *s;
    size_t n;
    if (!raw_string(&s, &n) || n >= cap) return false;
    for (size_t i = 0; i < n; ++i)
      if (s[i] == '\\' || static_cast<unsigned char>(s[i]) < 0x20) return false;
    memcpy(out, s, n);
    out[n] = 0;
    return true;
  }
  // A port: digits without a leading zero, at most five.
  bool port(int *out) {
    int v = 0, digits = 0;
    while (p < end && *p >= '0' && *p <= '9' && digits < 6) {
      v = v * 10 + (*p - '0');
      ++digits;
      ++p;
    }
    if (digits == 0 || digits > 5 || (digits > 1 && p[-digits] == '0')) return false;
    *out = v;
    return true;
  }
  // {"IP":"..","Port":N,"Zone":".."} (the zone may be left out), or null
  // when allowed.
  bool address(char *ip, size_t ip_cap, int *port_out, char *zone, size_t zone_cap, bool *is_null) {
    *is_null = lit("null", 4);
    if (*is_null) return true;
    if (!lit("{\"IP\":", 6) || !text(ip, ip_cap) || !lit(",\"Port\":", 8) || !port(port_out))
      return false;
    zone[0] = 0;
    if (lit(",\"Zone\":", 8) && !text(zone, zone_cap)) return false;
    return lit("}", 1);
  }
};

// The payload and the user's address of a body in the server's compact
// form; false when the body is of another form or not usable (the JSON
// reader then decides).
bool parse_plain(const char *body, size_t len, uint8_t *payload, size_t cap, size_t *payload_len,
                 sockaddr_storage *user, socklen_t *user_len) {
  Plain s{body, body + len};
  const char *c = nullptr;
  size_t c_len = 0;
  char ip[64], zone[IF_NAMESIZE + 16];
  char other_ip[64], other_zone[IF_NAMESIZE + 16];
  int port = 0, other_port = 0;
  bool seen_r = false, seen_l = false;
  if (!s.lit("{", 1)) return false;
  for (int k = 0;; ++k) {
    if (k > 0 && !s.lit(",", 1)) break;
    if (s.lit("\"c\":", 4)) {
      if (c) return false;
      if (!s.raw_string(&c, &c_len)) return false;
    } else if (s.lit("\"r\":", 4)) {
      bool null;
      if (seen_r || !s.address(ip, sizeof ip, &port, zone, sizeof zone, &null) || null) return false;
      seen_r = true;
    } else if (s.lit("\"l\":", 4)) {
      bool null;
      if (seen_l || !s.address(other_ip, sizeof other_ip, &other_port, other_zone, sizeof other_zone, &null))
        return false;
      seen_l = true;
    } else {
      return false;
    }
  }
  if (!s.lit("}", 1) || s.p != s.end || !c || !seen_r) return false;
  size_t out = 0;
  if (base64_decode(c, c_len, payload, cap, &out) != Base64Decode::Ok) return false;
  if (!fill_address(ip, port, zone, user, user_len)) return false;
  *payload_len = out;
  return true;
}

// The zone text of an IPv6 scope: the interface's name when it is plain
// text, else the number.
void zone_text(uint32_t scope, char *out, size_t cap) {
  out[0] = 0;
  if (scope == 0) return;
  char name[IF_NAMESIZE];
  if (if_indextoname(scope, name)) {
    bool plain = true;
    for (const char *p = name; *p; ++p)
      if (*p == '"' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20 ||
          static_cast<unsigned char>(*p) >= 0x7f)
        plain = false;
    if (plain) {
      snprintf(out, cap, "%s", name);
      return;
    }
  }
  snprintf(out, cap, "%u", scope);
}

}  // namespace

const char *udp_parse_text(UdpParse r) {
  switch (r) {
    case UdpParse::Ok:
      return "ok";
    case UdpParse::NotJson:
      return "not a JSON object";
    case UdpParse::BadContent:
      return "no usable base64 content";
    case UdpParse::TooLarge:
      return "datagram too large";
    case UdpParse::BadAddress:
      return "no usable user address";
  }
  return "?";
}

bool udp_packet_parse_plain(const char *body, size_t len, uint8_t *payload, size_t cap,
                            size_t *payload_len, sockaddr_storage *user, socklen_t *user_len) {
  return parse_plain(body, len, payload, cap, payload_len, user, user_len);
}

UdpParse udp_packet_parse(char *body, size_t len, uint8_t *payload, size_t cap,
                          size_t *payload_len, sockaddr_storage *user, socklen_t *user_len) {
  if (parse_plain(body, len, payload, cap, payload_len, user, user_len)) return UdpParse::Ok;
  if (body[len] != 0 || strlen(body) != len) return UdpParse::NotJson;
  try {
    char value_room[2048];
    char stack_room[1024];
    Pool values(value_room, sizeof value_room);
    Pool stack(stack_room, sizeof stack_room);
    Document doc(&values, 256, &stack);
    doc.ParseInsitu(body);
    if (doc.HasParseError() || !doc.IsObject()) return UdpParse::NotJson;
    const Value *c = member(doc, "c");
    if (!c || !c->IsString()) return UdpParse::BadContent;
    const char *text = c->GetString();
    const size_t n = c->GetStringLength();
    size_t out = 0;
    const Base64Decode rc = base64_decode(text, n, payload, cap, &out);
    if (rc == Base64Decode::TooLarge) return UdpParse::TooLarge;
    if (rc != Base64Decode::Ok) return UdpParse::BadContent;
    const Value *r = member(doc, "r");
    if (!r || !read_address(*r, user, user_len)) return UdpParse::BadAddress;
    *payload_len = out;
    return UdpParse::Ok;
  } catch (const std::bad_alloc &) {
    return UdpParse::NotJson;
  }
}

size_t udp_packet_tail(const sockaddr *user, socklen_t user_len, char *out, size_t cap) {
  char ip[INET6_ADDRSTRLEN];
  char zone[IF_NAMESIZE + 12];
  zone[0] = 0;
  unsigned port = 0;
  if (user->sa_family == AF_INET && user_len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(user);
    if (!inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip)) return 0;
    port = ntohs(v4->sin_port);
  } else if (user->sa_family == AF_INET6 && user_len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(user);
    if (!inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip)) return 0;
    port = ntohs(v6->sin6_port);
    zone_text(v6->sin6_scope_id, zone, sizeof zone);
  } else {
    return 0;
  }
  int t = snprintf(out, cap, "\",\"r\":{\"IP\":\"%s\",\"Port\":%u,\"Zone\":\"%s\"}}", ip, port, zone);
  if (t < 0 || static_cast<size_t>(t) >= cap) return 0;
  return static_cast<size_t>(t);
}

size_t udp_packet_encode_with(const uint8_t *payload, size_t n, const char *tail, size_t tail_len,
                              char *out, size_t cap) {
  constexpr char kHead[] = "{\"c\":\"";
  constexpr size_t kHeadLen = sizeof kHead - 1;
  if (tail_len == 0 || cap < kHeadLen || cap - kHeadLen < base64_encoded_len(n) ||
      cap - kHeadLen - base64_encoded_len(n) < tail_len)
    return 0;
  memcpy(out, kHead, kHeadLen);
  size_t at = kHeadLen + base64_encode(payload, n, out + kHeadLen);
  memcpy(out + at, tail, tail_len);
  return at + tail_len;
}

size_t udp_packet_encode(const uint8_t *payload, size_t n, const sockaddr *user, socklen_t user_len,
                         char *out, size_t cap) {
  char tail[kUdpTailCap];
  const size_t t = udp_packet_tail(user, user_len, tail, sizeof tail);
  return udp_packet_encode_with(payload, n, tail, t, out, cap);
}
