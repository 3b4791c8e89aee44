// Reading and writing UdpPacket bodies: RapidJSON parses in place with its
// pools on the stack, the payload's base64 goes through util/base64.h,
// addresses through inet_pton and inet_ntop.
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

bool read_address(const Value &v, sockaddr_storage *out, socklen_t *out_len) {
  if (!v.IsObject()) return false;
  const Value *ip = member(v, "IP");
  const Value *port = member(v, "Port");
  if (!ip || !ip->IsString() || !port || !port->IsInt()) return false;
  const int p = port->GetInt();
  if (p < 0 || p > 65535) return false;
  const char *text = ip->GetString();
  if (strlen(text) != ip->GetStringLength()) return false;  // a NUL inside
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
  const Value *zone = member(v, "Zone");
  if (zone && zone->IsString() && !zone_index(zone->GetString(), &v6->sin6_scope_id)) return false;
  *out_len = sizeof(sockaddr_in6);
  return true;
}

// Appends text to out at *at, within cap; false when it does not fit.
bool append(char *out, size_t cap, size_t *at, const char *text, size_t n) {
  if (*at + n > cap) return false;
  memcpy(out + *at, text, n);
  *at += n;
  return true;
}

bool append(char *out, size_t cap, size_t *at, const char *text) {
  return append(out, cap, at, text, strlen(text));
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

UdpParse udp_packet_parse(char *body, size_t len, uint8_t *payload, size_t cap,
                          size_t *payload_len, sockaddr_storage *user, socklen_t *user_len) {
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

size_t udp_packet_encode(const uint8_t *payload, size_t n, const sockaddr *user, socklen_t user_len,
                         char *out, size_t cap) {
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
  size_t at = 0;
  if (!append(out, cap, &at, "{\"c\":\"")) return 0;
  if (cap - at < base64_encoded_len(n)) return 0;
  at += base64_encode(payload, n, out + at);
  char tail[160];
  int t = snprintf(tail, sizeof tail, "\",\"r\":{\"IP\":\"%s\",\"Port\":%u,\"Zone\":\"%s\"}}", ip,
                   port, zone);
  if (t < 0 || static_cast<size_t>(t) >= sizeof tail) return 0;
  if (!append(out, cap, &at, tail, static_cast<size_t>(t))) return 0;
  return at;
}
