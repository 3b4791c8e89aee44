// UdpPacket bodies: what is read from the server's JSON (payload, user
// address IPv4 and IPv6, zone) and what is refused, and what the client
// writes back, read again by the same reader.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp/udp_packet.h"

namespace {

struct Parsed {
  UdpParse rc;
  std::string payload;
  std::string ip;
  int port = -1;
  uint32_t scope = 0;
};

Parsed parse(std::string body, size_t cap = kUdpMaxDatagram) {
  std::vector<uint8_t> payload(cap + 1);
  sockaddr_storage user{};
  socklen_t len = 0;
  size_t n = 0;
  std::vector<char> text(body.begin(), body.end());
  text.push_back(0);
  Parsed p;
  p.rc = udp_packet_parse(text.data(), body.size(), payload.data(), cap, &n, &user, &len);
  if (p.rc != UdpParse::Ok) return p;
  p.payload.assign(reinterpret_cast<char *>(payload.data()), n);
  char ip[INET6_ADDRSTRLEN] = "";
  if (user.ss_family == AF_INET) {
    auto &a = reinterpret_cast<sockaddr_in &>(user);
    EXPECT_EQ(len, sizeof(sockaddr_in));
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    p.port = ntohs(a.sin_port);
  } else {
    auto &a = reinterpret_cast<sockaddr_in6 &>(user);
    EXPECT_EQ(user.ss_family, AF_INET6);
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
    p.port = ntohs(a.sin6_port);
    p.scope = a.sin6_scope_id;
  }
  p.ip = ip;
  return p;
}

std::string body(const std::string &c, const std::string &r) {
  return "{\"c\":" + c + ",\"r\":" + r + "}";
}

const std::string kUser = R"({"IP":"203.0.113.7","Port":40123,"Zone":""})";

TEST(UdpPacket, ReadsGoodBodies) {
  const uint32_t lo = if_nametoindex("lo");
  struct Case {
    const char *name;
    std::string text;
    std::string payload, ip;
    int port;
    uint32_t scope;
  } cases[] = {
      {"ipv4", body("\"aGVsbG8=\"", kUser), "hello", "203.0.113.7", 40123, 0},
      {"two pad", body("\"aGk=\"", kUser), "hi", "203.0.113.7", 40123, 0},
      {"one pad", body("\"aGV5\"", kUser), "hey", "203.0.113.7", 40123, 0},
      {"empty datagram", body("\"\"", kUser), "", "203.0.113.7", 40123, 0},
      {"binary", body("\"AP8Afw==\"", kUser), std::string("\x00\xff\x00\x7f", 4), "203.0.113.7",
       40123, 0},
      {"local address too", R"({"c":"aGVsbG8=","r":{"IP":"198.51.100.1","Port":1,"Zone":""},)"
                            R"("l":{"IP":"127.0.0.1","Port":7000,"Zone":""}})",
       "hello", "198.51.100.1", 1, 0},
      {"members in another order, no zone", R"({"r":{"Port":0,"IP":"10.0.0.1"},"c":"eA=="})", "x",
       "10.0.0.1", 0, 0},
      {"escaped slash in base64", body("\"\\/w==\"", kUser), "\xff", "203.0.113.7", 40123, 0},
      {"ipv6", body("\"aGVsbG8=\"", R"({"IP":"2001:db8::1","Port":53,"Zone":""})"), "hello",
       "2001:db8::1", 53, 0},
      {"ipv6 zone by name", body("\"aGVsbG8=\"", R"({"IP":"fe80::1","Port":5353,"Zone":"lo"})"),
       "hello", "fe80::1", 5353, lo},
      {"ipv6 zone by number", body("\"aGVsbG8=\"", R"({"IP":"fe80::1","Port":5353,"Zone":"7"})"),
       "hello", "fe80::1", 5353, 7},
      {"ipv4-mapped", body("\"aGVsbG8=\"", R"({"IP":"::ffff:192.0.2.1","Port":9,"Zone":""})"),
       "hello", "::ffff:192.0.2.1", 9, 0},
      {"port 65535", body("\"aGVsbG8=\"", R"({"IP":"192.0.2.1","Port":65535})"), "hello",
       "192.0.2.1", 65535, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text);
    ASSERT_EQ(p.rc, UdpParse::Ok) << udp_parse_text(p.rc);
    EXPECT_EQ(p.payload, c.payload);
    EXPECT_EQ(p.ip, c.ip);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.scope, c.scope);
  }
}

TEST(UdpPacket, RefusesBadBodies) {
  struct Case {
    const char *name;
    std::string text;
    UdpParse rc;
  } cases[] = {
      {"empty", "", UdpParse::NotJson},
      {"cut short", R"({"c":"aGVsbG8=","r":)", UdpParse::NotJson},
      {"array", "[1,2]", UdpParse::NotJson},
      {"string", "\"aGVsbG8=\"", UdpParse::NotJson},
      {"trailing bytes", body("\"aGVsbG8=\"", kUser) + "x", UdpParse::NotJson},
      {"nul inside", std::string("{\"c\":\"aGVsbG8=\"") + '\0' + ",\"r\":{}}", UdpParse::NotJson},
      {"no c", R"({"r":{"IP":"203.0.113.7","Port":1}})", UdpParse::BadContent},
      {"c a number", body("42", kUser), UdpParse::BadContent},
      {"no padding", body("\"aGVsbG8\"", kUser), UdpParse::BadContent},
      {"url alphabet", body("\"_-8=\"", kUser), UdpParse::BadContent},
      {"space inside", body("\"aGVs bG8=\"", kUser), UdpParse::BadContent},
      {"line break inside", body("\"aGVs\\r\\nbG8=\"", kUser), UdpParse::BadContent},
      {"three pads", body("\"aG===\"", kUser), UdpParse::BadContent},
      {"pad in the middle", body("\"aG==aGk=\"", kUser), UdpParse::BadContent},
      {"no r", R"({"c":"aGVsbG8="})", UdpParse::BadAddress},
      {"r a string", body("\"aGVsbG8=\"", "\"203.0.113.7:1\""), UdpParse::BadAddress},
      {"r null", body("\"aGVsbG8=\"", "null"), UdpParse::BadAddress},
      {"no IP", body("\"aGVsbG8=\"", R"({"Port":1})"), UdpParse::BadAddress},
      {"no Port", body("\"aGVsbG8=\"", R"({"IP":"203.0.113.7"})"), UdpParse::BadAddress},
      {"IP a host name", body("\"aGVsbG8=\"", R"({"IP":"example.org","Port":1})"), UdpParse::BadAddress},
      {"IP out of range", body("\"aGVsbG8=\"", R"({"IP":"256.1.1.1","Port":1})"), UdpParse::BadAddress},
      {"IP empty", body("\"aGVsbG8=\"", R"({"IP":"","Port":1})"), UdpParse::BadAddress},
      {"Port as text", body("\"aGVsbG8=\"", R"({"IP":"203.0.113.7","Port":"53"})"), UdpParse::BadAddress},
      {"Port too big", body("\"aGVsbG8=\"", R"({"IP":"203.0.113.7","Port":65536})"), UdpParse::BadAddress},
      {"Port negative", body("\"aGVsbG8=\"", R"({"IP":"203.0.113.7","Port":-1})"), UdpParse::BadAddress},
      {"Port fractional", body("\"aGVsbG8=\"", R"({"IP":"203.0.113.7","Port":1.5})"), UdpParse::BadAddress},
      {"unknown zone", body("\"aGVsbG8=\"", R"({"IP":"fe80::1","Port":1,"Zone":"nosuchif9"})"),
       UdpParse::BadAddress},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text).rc, c.rc) << udp_parse_text(parse(c.text).rc);
  }
}

// The same body with a space after every ':' and ',' outside strings: not
// the compact form any more, so it goes through the JSON reader.
std::string spaced(const std::string &compact) {
  std::string out;
  bool in_string = false, escaped = false;
  for (char ch : compact) {
    out.push_back(ch);
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == ':' || ch == ',') {
      out.push_back(' ');
    }
  }
  return out;
}

bool same(const Parsed &a, const Parsed &b) {
  return a.rc == b.rc && a.payload == b.payload && a.ip == b.ip && a.port == b.port && a.scope == b.scope;
}

TEST(UdpPacket, CompactFormReadsAsAnyOther) {
  // plain: the compact reader takes the body itself; else it leaves the
  // body to the JSON reader, whose answer counts.
  struct Case {
    const char *name;
    std::string text;
    bool plain;
    UdpParse rc;
  } cases[] = {
      {"as the server writes it", R"({"c":"aGVsbG8=","r":{"IP":"198.51.100.1","Port":1,"Zone":""},)"
                                  R"("l":{"IP":"127.0.0.1","Port":7000,"Zone":""}})",
       true, UdpParse::Ok},
      {"local address first", R"({"l":{"IP":"127.0.0.1","Port":7000,"Zone":""},"c":"aGk=",)"
                              R"("r":{"IP":"198.51.100.1","Port":65535,"Zone":""}})",
       true, UdpParse::Ok},
      {"local address null", R"({"c":"aGk=","l":null,"r":{"IP":"198.51.100.1","Port":0,"Zone":""}})",
       true, UdpParse::Ok},
      {"no zone", R"({"c":"aGV5","r":{"IP":"198.51.100.1","Port":53}})", true, UdpParse::Ok},
      {"empty datagram", R"({"c":"","r":{"IP":"198.51.100.1","Port":53}})", true, UdpParse::Ok},
      {"ipv6 zone by name", R"({"c":"aGk=","r":{"IP":"fe80::1","Port":5353,"Zone":"lo"}})", true,
       UdpParse::Ok},
      {"ipv6 zone by number", R"({"c":"aGk=","r":{"IP":"fe80::1","Port":5353,"Zone":"7"}})", true,
       UdpParse::Ok},
      {"escaped slash in base64", R"({"c":"\/w==","r":{"IP":"198.51.100.1","Port":1}})", false,
       UdpParse::Ok},
      {"escape in the address", R"({"c":"aGk=","r":{"IP":"\u0031.2.3.4","Port":1}})", false, UdpParse::Ok},
      {"r twice: the first counts", R"({"c":"aGk=","r":{"IP":"192.0.2.1","Port":1},)"
                                    R"("r":{"IP":"192.0.2.2","Port":2}})",
       false, UdpParse::Ok},
      {"c twice: the first counts", R"({"c":"aGk=","c":"aGV5","r":{"IP":"192.0.2.1","Port":1}})", false,
       UdpParse::Ok},
      {"Port with a leading zero", R"({"c":"aGk=","r":{"IP":"192.0.2.1","Port":01}})", false,
       UdpParse::NotJson},
      {"Port of six digits", R"({"c":"aGk=","r":{"IP":"192.0.2.1","Port":100000}})", false,
       UdpParse::BadAddress},
      {"Port too big", R"({"c":"aGk=","r":{"IP":"192.0.2.1","Port":65536}})", false, UdpParse::BadAddress},
      {"control byte in IP", "{\"c\":\"aGk=\",\"r\":{\"IP\":\"192.0.2.1\x01\",\"Port\":1}}", false,
       UdpParse::NotJson},
      {"quote escaped in c", R"({"c":"aGk=\","r":{"IP":"192.0.2.1","Port":1}})", false, UdpParse::NotJson},
      {"trailing bytes", R"({"c":"aGk=","r":{"IP":"192.0.2.1","Port":1}}})", false, UdpParse::NotJson},
      {"bad base64", R"({"c":"aGk","r":{"IP":"192.0.2.1","Port":1}})", false, UdpParse::BadContent},
      {"r null", R"({"c":"aGk=","r":null})", false, UdpParse::BadAddress},
      {"no r", R"({"c":"aGk=","l":{"IP":"192.0.2.1","Port":1}})", false, UdpParse::BadAddress},
      {"unknown zone", R"({"c":"aGk=","r":{"IP":"fe80::1","Port":1,"Zone":"nosuchif9"}})", false,
       UdpParse::BadAddress},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed compact = parse(c.text);
    EXPECT_EQ(compact.rc, c.rc) << udp_parse_text(compact.rc);
    const Parsed other = parse(spaced(c.text));
    EXPECT_TRUE(same(compact, other)) << spaced(c.text) << ": " << udp_parse_text(other.rc) << " "
                                      << other.ip << ":" << other.port;
    std::vector<uint8_t> payload(kUdpMaxDatagram);
    sockaddr_storage user{};
    socklen_t len = 0;
    size_t n = 0;
    EXPECT_EQ(udp_packet_parse_plain(c.text.data(), c.text.size(), payload.data(), payload.size(), &n,
                                     &user, &len),
              c.plain);
  }
}

TEST(UdpPacket, DatagramLargerThanTheRoomIsRefused) {
  EXPECT_EQ(parse(body("\"aGVsbG8=\"", kUser), 4).rc, UdpParse::TooLarge);
  EXPECT_EQ(parse(body("\"aGVsbG8=\"", kUser), 5).rc, UdpParse::Ok);
}

std::string encode(const std::string &payload, const sockaddr *a, socklen_t len, size_t cap) {
  std::vector<char> out(cap);
  size_t n = udp_packet_encode(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), a,
                               len, out.data(), cap);
  return std::string(out.data(), n);
}

TEST(UdpPacket, WritesBodiesTheReaderTakesBack) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(40123);
  inet_pton(AF_INET, "203.0.113.7", &v4.sin_addr);
  const auto *a4 = reinterpret_cast<const sockaddr *>(&v4);
  EXPECT_EQ(encode("hello", a4, sizeof v4, 1024),
            R"({"c":"aGVsbG8=","r":{"IP":"203.0.113.7","Port":40123,"Zone":""}})");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(5353);
  v6.sin6_scope_id = if_nametoindex("lo");
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  std::string binary;
  for (int i = 0; i < 1200; ++i) binary.push_back(static_cast<char>(i * 7));
  std::string text = encode(binary, reinterpret_cast<const sockaddr *>(&v6), sizeof v6, 10240);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find("\"l\""), std::string::npos);
  Parsed back = parse(text);
  ASSERT_EQ(back.rc, UdpParse::Ok);
  EXPECT_EQ(back.payload, binary);
  EXPECT_EQ(back.ip, "fe80::1");
  EXPECT_EQ(back.port, 5353);
  EXPECT_EQ(back.scope, v6.sin6_scope_id);
}

TEST(UdpPacket, BodyThatDoesNotFitIsNotWritten) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(1);
  const auto *a = reinterpret_cast<const sockaddr *>(&v4);
  const std::string whole = encode("hello", a, sizeof v4, 1024);
  ASSERT_FALSE(whole.empty());
  // Exactly the room it needs, and one byte less (also for mbed TLS's NUL
  // inside the base64 part).
  EXPECT_EQ(encode("hello", a, sizeof v4, whole.size()), whole);
  EXPECT_EQ(encode("hello", a, sizeof v4, whole.size() - 1), "");
  EXPECT_EQ(encode("hello", a, sizeof v4, 10), "");
  // The largest datagram does not fit a 10240-byte body; 7000 bytes do.
  EXPECT_EQ(encode(std::string(kUdpMaxDatagram, 'x'), a, sizeof v4, 10240), "");
  EXPECT_FALSE(encode(std::string(7000, 'x'), a, sizeof v4, 10240).empty());
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(encode("hello", &other, sizeof other, 1024), "");
  char tail[kUdpTailCap];
  EXPECT_EQ(udp_packet_tail(&other, sizeof other, tail, sizeof tail), 0u);
}

TEST(UdpPacket, TailWrittenOnceServesEveryBody) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(65535);
  v6.sin6_scope_id = 4000000000u;  // no such interface: the number
  inet_pton(AF_INET6, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", &v6.sin6_addr);
  const auto *a = reinterpret_cast<const sockaddr *>(&v6);
  char tail[kUdpTailCap];
  const size_t t = udp_packet_tail(a, sizeof v6, tail, sizeof tail);
  ASSERT_GT(t, 0u);
  EXPECT_EQ(std::string(tail, t),
            R"(","r":{"IP":"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff","Port":65535,"Zone":"4000000000"}})");
  char short_room[kUdpTailCap];
  EXPECT_EQ(udp_packet_tail(a, sizeof v6, short_room, t), 0u);  // no room for its terminator
  for (size_t n : {0, 1, 2, 3, 1200, 7000}) {
    SCOPED_TRACE(n);
    std::string payload(n, 'p');
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 31);
    const std::string whole = encode(payload, a, sizeof v6, 10240);
    ASSERT_FALSE(whole.empty());
    std::vector<char> out(whole.size());
    const auto *bytes = reinterpret_cast<const uint8_t *>(payload.data());
    EXPECT_TRUE(std::string(out.data(), udp_packet_encode_with(bytes, n, tail, t, out.data(), out.size())) ==
                whole);
    EXPECT_EQ(udp_packet_encode_with(bytes, n, tail, t, out.data(), out.size() - 1), 0u);
    EXPECT_EQ(udp_packet_encode_with(bytes, n, tail, 0, out.data(), out.size()), 0u);
  }
}

}  // namespace
