// PROXY protocol headers built from StartWorkConn bodies, byte for byte:
// IPv4, IPv6, mixed families, missing or odd members, both versions.
#include <gtest/gtest.h>

#include <string>

#include "client/messages.h"
#include "egress/proxy_header.h"

namespace {

std::string hex(const std::string &bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) {
    out.push_back(kHex[ch >> 4]);
    out.push_back(kHex[ch & 15]);
  }
  return out;
}

std::string header_for(const std::string &body, uint8_t version) {
  std::string error;
  start_addrs a;
  EXPECT_TRUE(parse_start_work_conn(body.data(), body.size(), &error, &a)) << body;
  uint8_t out[kProxyHeaderMax];
  size_t n = proxy_header(version, a, out);
  return std::string(reinterpret_cast<const char *>(out), n);
}

const std::string kSig = "0d0a0d0a000d0a515549540a";

struct Case {
  const char *name;
  std::string body;
  std::string v1;      // the text header
  std::string v2_hex;  // the binary header, in hex
};

TEST(ProxyHeader, FromStartWorkConnBodies) {
  const Case cases[] = {
      {"IPv4",
       R"({"proxy_name":"web","src_addr":"203.0.113.7","dst_addr":"198.51.100.2","src_port":40123,"dst_port":6000,"error":""})",
       "PROXY TCP4 203.0.113.7 198.51.100.2 40123 6000\r\n",
       kSig + "2111000c" + "cb007107" + "c6336402" + "9cbb" + "1770"},
      {"IPv6, written short",
       R"({"src_addr":"2001:db8::7","dst_addr":"2001:0db8:0000::0002","src_port":1,"dst_port":65535})",
       "PROXY TCP6 2001:db8::7 2001:db8::2 1 65535\r\n",
       kSig + "21210024" + "20010db8000000000000000000000007" +
           "20010db8000000000000000000000002" + "0001" + "ffff"},
      {"mixed families: IPv4 mapped into IPv6",
       R"({"src_addr":"203.0.113.7","dst_addr":"::1","src_port":80,"dst_port":81})",
       "PROXY TCP6 ::ffff:203.0.113.7 ::1 80 81\r\n",
       kSig + "21210024" + "00000000000000000000ffffcb007107" +
           "00000000000000000000000000000001" + "0050" + "0051"},
      {"no destination: the zero address",
       R"({"src_addr":"10.0.0.1","src_port":5})", "PROXY TCP4 10.0.0.1 0.0.0.0 5 0\r\n",
       kSig + "2111000c" + "0a000001" + "00000000" + "0005" + "0000"},
      {"no source address", R"({"dst_addr":"10.0.0.1","src_port":5,"dst_port":6})",
       "PROXY UNKNOWN\r\n", kSig + "20000000"},
      {"source port missing", R"({"src_addr":"10.0.0.1","dst_addr":"10.0.0.2","dst_port":6})",
       "PROXY UNKNOWN\r\n", kSig + "20000000"},
      {"source port out of range",
       R"({"src_addr":"10.0.0.1","dst_addr":"10.0.0.2","src_port":65536,"dst_port":6})",
       "PROXY UNKNOWN\r\n", kSig + "20000000"},
      {"source port as a string",
       R"({"src_addr":"10.0.0.1","dst_addr":"10.0.0.2","src_port":"5","dst_port":6})",
       "PROXY UNKNOWN\r\n", kSig + "20000000"},
      {"a host name is no address",
       R"({"src_addr":"user.example","dst_addr":"10.0.0.2","src_port":5,"dst_port":6})",
       "PROXY UNKNOWN\r\n", kSig + "20000000"},
      {"text that would end the header line early",
       "{\"src_addr\":\"1.2.3.4\\r\\nX\",\"dst_addr\":\"10.0.0.2\",\"src_port\":5,\"dst_port\":6}",
       "PROXY UNKNOWN\r\n", kSig + "20000000"},
      {"the first member counts",
       R"({"src_addr":"1.2.3.4","src_addr":"5.6.7.8","src_port":9,"src_port":10,"dst_addr":"1.1.1.1","dst_port":2})",
       "PROXY TCP4 1.2.3.4 1.1.1.1 9 2\r\n", kSig + "2111000c" + "01020304" + "01010101" + "0009" + "0002"},
      {"the longest IPv6 text",
       R"({"src_addr":"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff","dst_addr":"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe","src_port":65535,"dst_port":65535})",
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe "
       "65535 65535\r\n",
       kSig + "21210024" + std::string(32, 'f') + std::string(31, 'f') + "e" + "ffff" + "ffff"},
      {"an empty object", "{}", "PROXY UNKNOWN\r\n", kSig + "20000000"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(header_for(tc.body, kProxyProtocolV1), tc.v1);
    EXPECT_LE(tc.v1.size(), 107u);
    EXPECT_EQ(hex(header_for(tc.body, kProxyProtocolV2)), tc.v2_hex);
  }
}

TEST(ProxyHeader, VersionNames) {
  EXPECT_EQ(proxy_protocol_version(nullptr), kProxyProtocolNone);
  EXPECT_EQ(proxy_protocol_version(""), kProxyProtocolNone);
  EXPECT_EQ(proxy_protocol_version("v1"), kProxyProtocolV1);
  EXPECT_EQ(proxy_protocol_version("v2"), kProxyProtocolV2);
  for (const char *bad : {"V1", "1", "v3", "v1 ", "true"}) EXPECT_EQ(proxy_protocol_version(bad), -1) << bad;
}

}  // namespace
