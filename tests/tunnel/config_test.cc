// Reading the configuration text: the rules for every kind of key, the
// refusals and the checks of a start, as tables of texts and results.
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quenvale_frp.h"
#include "tunnel/config.h"

namespace {

using qvtunnel::tunnel_config;

// What one text reads as: the server settings and the first proxy.
struct ReadCase {
  // Streamed only when the read itself fails. The later comparisons don't print it, so a mismatch
  // there is traced by the case number in the test's name.
  const char *what;
  std::string json;
  int32_t server_port;
  bool use_tls;
  int proxy_count;
  const char *name;  // of the first proxy
  // Reading accepts a text without a usable local port and leaves 0 here, as the last row expects.
  // Only the checks of a start refuse it.
  int32_t local_port;
  int32_t remote_port;
  const char *type;
  const char *local_ip;
};

// Builds proxies with ports 1 to n and no names, so that the default names show which positions
// were kept. For n = 2 the list is [{"local_port":1},{"local_port":2}].
std::string many_proxies(int n) {
  std::string s = R"({"server_addr":"s","proxies":[)";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"local_port":)" + std::to_string(i + 1) + "}";
  return s + "]}";
}

const ReadCase kReadCases[] = {
    {"defaults", R"({"server_addr":"s","local_port":8080})", 7000, false, 1, "tunnel1", 8080, 0, "tcp", "127.0.0.1"},
    {"every key", R"({"server_addr":"s","server_port":7100,"use_tls":true,"proxy_name":"web","proxy_type":"http",)"
                  R"("local_ip":"10.0.0.2","local_port":80,"remote_port":6000})",
     7100, true, 1, "web", 80, 6000, "http", "10.0.0.2"},
    {"non-object elements skipped, numbering among objects", R"({"server_addr":"s","proxies":[5,"x",{"local_port":3}]})",
     7000, false, 1, "tunnel1", 3, 0, "tcp", "127.0.0.1"},
    {"proxies not an array: the top level is the proxy",
     R"({"server_addr":"s","local_port":9,"proxies":{"local_port":1}})", 7000, false, 1, "tunnel1", 9, 0, "tcp", "127.0.0.1"},
    {"ten proxies: the first eight", many_proxies(10), 7000, false, 8, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"name replaces proxy_name", R"({"server_addr":"s","name":"b","proxy_name":"a","local_port":1})", 7000, false, 1, "b", 1, 0, "tcp", "127.0.0.1"},
    {"name that is not a string keeps proxy_name", R"({"server_addr":"s","name":7,"proxy_name":"a","local_port":1})", 7000, false, 1, "a", 1, 0, "tcp", "127.0.0.1"},
    {"first member counts", R"({"server_addr":"s","server_port":1,"server_port":2,"local_port":5,"local_port":6})", 1, false, 1, "tunnel1", 5, 0, "tcp", "127.0.0.1"},
    {"first member counts even when of the wrong kind", R"({"server_addr":"s","server_port":true,"server_port":2,"local_port":5})", 7000, false, 1, "tunnel1", 5, 0, "tcp", "127.0.0.1"},
    {"port as digit string", R"({"server_addr":"s","server_port":"7001","local_port":"8080"})", 7001, false, 1, "tunnel1", 8080, 0, "tcp", "127.0.0.1"},
    {"port as real number", R"({"server_addr":"s","server_port":7001.5,"local_port":1})", 7000, false, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"port with exponent is a real", R"({"server_addr":"s","server_port":7e3,"local_port":1})", 7000, false, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"port string: blanks, sign, stop at non-digit", R"({"server_addr":"s","server_port":" \t+42abc","local_port":"-3"})", 42, false, 1, "tunnel1", -3, 0, "tcp", "127.0.0.1"},
    {"port string without digits", R"({"server_addr":"s","server_port":"abc","local_port":1,"remote_port":"x1"})", 0, false, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"port string beyond int32 stops at the limit", R"({"server_addr":"s","server_port":"99999999999","local_port":1,"remote_port":"-99999999999"})", INT32_MAX, false, 1, "tunnel1", 1, INT32_MIN, "tcp", "127.0.0.1"},
    {"integer: its low 32 bits", R"({"server_addr":"s","server_port":4294967297,"local_port":1,"remote_port":-1})", 1, false, 1, "tunnel1", 1, -1, "tcp", "127.0.0.1"},
    {"integer beyond int64", R"({"server_addr":"s","server_port":18446744073709551615,"local_port":1})", -1, false, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"port null, array, object", R"({"server_addr":"s","server_port":null,"local_port":1,"remote_port":[1]})", 7000, false, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"use_tls 1", R"({"server_addr":"s","use_tls":1,"local_port":1})", 7000, true, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"use_tls beyond 32 bits is still non-zero", R"({"server_addr":"s","use_tls":4294967296,"local_port":1})", 7000, true, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"use_tls 0", R"({"server_addr":"s","use_tls":0,"local_port":1})", 7000, false, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"use_tls as string", R"({"server_addr":"s","use_tls":"true","local_port":1})", 7000, false, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"use_tls as real", R"({"server_addr":"s","use_tls":1.0,"local_port":1})", 7000, false, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"string keys of another kind take their defaults", R"({"server_addr":"s","proxy_type":5,"local_ip":null,"proxy_name":["x"],"local_port":1})", 7000, false, 1, "tunnel1", 1, 0, "tcp", "127.0.0.1"},
    {"keys match byte for byte", R"({"server_addr":"s","Local_Port":1,"local_port ":2,"local_port\u0000":3})", 7000, false, 1, "tunnel1", 0, 0, "tcp", "127.0.0.1"},
};

// The instantiation below runs these cases as the suite Cases/TunnelConfigRead. That keeps them
// apart from the plain TEST cases of the same name, which use another fixture class; gtest accepts
// only one fixture class in a suite.
class TunnelConfigRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TunnelConfigRead, Rules) {
  const ReadCase &c = GetParam();
  // Being static, it still holds the settings of the previous row when rows run in one process. A
  // read therefore has to reset what its text leaves out: the row after "every key" expects port
  // 7000 and no TLS, although 7100 and true were just stored.
  static tunnel_config cfg;
  // Null means success, otherwise the result is the refusal text. The test ends here on a refusal,
  // since cfg would then still describe an earlier row.
  ASSERT_EQ(qvtunnel::read_config(c.json.c_str(), &cfg), nullptr) << c.what;
  EXPECT_STREQ(cfg.server, "s");
  EXPECT_EQ(cfg.server_port, c.server_port);
  EXPECT_EQ(cfg.use_tls, c.use_tls);
  // Asserted before the comparisons below, because the first proxy has a meaning only when at
  // least one was read.
  ASSERT_EQ(cfg.proxy_count, c.proxy_count);
  EXPECT_STREQ(cfg.proxies[0].name, c.name);
  EXPECT_EQ(cfg.proxies[0].local_port, c.local_port);
  EXPECT_EQ(cfg.proxies[0].remote_port, c.remote_port);
  EXPECT_STREQ(cfg.proxies[0].type, c.type);
  EXPECT_STREQ(cfg.proxies[0].local_ip, c.local_ip);
}

// Makes one test of each row, numbered from 0 in table order, so Rules/1 is "every key". A row
// inserted in the middle shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(Cases, TunnelConfigRead, ::testing::ValuesIn(kReadCases));

TEST(TunnelConfigRead, EightOfTenWithTheirPositions) {
  static tunnel_config cfg;
  // The text is a temporary that is gone after this statement, so the names compared below must
  // not point into it.
  ASSERT_EQ(qvtunnel::read_config(many_proxies(10).c_str(), &cfg), nullptr);
  ASSERT_EQ(cfg.proxy_count, 8);
  // The last one kept: index 7 has the default name with 8, because numbering starts at 1, and the
  // port 8 that many_proxies gave it. This shows that the first eight are kept in order, not just
  // any eight.
  EXPECT_STREQ(cfg.proxies[7].name, "tunnel8");
  EXPECT_EQ(cfg.proxies[7].local_port, 8);
}

TEST(TunnelConfigRead, TextsAreCutBeforeAPartialCharacter) {
  static tunnel_config cfg;
  // 126 ASCII bytes and a two-byte character: 128 bytes for a 127-byte field.
  std::string name(126, 'a');
  // The two bytes of the last character are the 127th and 128th of the name. A cut by bytes alone
  // would keep the first of them and leave broken UTF-8, so the whole character has to go and the
  // 126 letters remain.
  std::string json = R"({"server_addr":"s","local_port":1,"name":")" + name + "\xC3\xA9" + R"(","user":")" +
                     std::string(300, 'u') + R"("})";
  ASSERT_EQ(qvtunnel::read_config(json.c_str(), &cfg), nullptr);
  EXPECT_EQ(std::string(cfg.proxies[0].name), name);
  // No character spans the limit here, so all 127 bytes are used. Together with the name above,
  // this shows that the cut goes back only when it has to.
  EXPECT_EQ(std::string(cfg.user), std::string(127, 'u'));
}

TEST(TunnelConfigRead, EscapedCharactersDecode) {
  static tunnel_config cfg;
  // The raw string hands the escapes to the JSON reader undecoded. The pair d83d, de00 is one
  // character: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, four bytes in UTF-8. Decoding each half
  // by itself could not give valid UTF-8.
  ASSERT_EQ(qvtunnel::read_config(R"({"server_addr":"s","local_port":1,"name":"\ud83d\ude00 \u00e9\n"})", &cfg),
            nullptr);
  EXPECT_STREQ(cfg.proxies[0].name, "\xF0\x9F\x98\x80 \xC3\xA9\n");
}

TEST(TunnelConfigRead, TlsKeysAndTheirLimits) {
  static tunnel_config cfg;
  ASSERT_EQ(qvtunnel::read_config(R"({"server_addr":"s","local_port":1,"tls_trusted_ca_file":"/etc/ca.pem",)"
                                  R"("tls_server_name":"frp.example.org","tls_cert_file":"/etc/c.pem",)"
                                  R"("tls_key_file":"/etc/c.key"})",
                                  &cfg),
            nullptr);
  EXPECT_STREQ(cfg.tls_ca_file, "/etc/ca.pem");
  EXPECT_STREQ(cfg.tls_server_name, "frp.example.org");
  EXPECT_FALSE(cfg.tls_ca_file_too_long);
  EXPECT_STREQ(cfg.tls_cert_file, "/etc/c.pem");
  EXPECT_STREQ(cfg.tls_key_file, "/etc/c.key");
  EXPECT_FALSE(cfg.tls_cert_file_too_long);
  EXPECT_FALSE(cfg.tls_key_file_too_long);

  ASSERT_EQ(qvtunnel::read_config(R"({"server_addr":"s","local_port":1,"tls_trusted_ca_file":7,"tls_cert_file":[]})",
                                  &cfg),
            nullptr);
  EXPECT_STREQ(cfg.tls_ca_file, "");
  EXPECT_STREQ(cfg.tls_server_name, "");
  EXPECT_STREQ(cfg.tls_cert_file, "");
  EXPECT_STREQ(cfg.tls_key_file, "");
}

// The layers are per proxy: a flag each, off unless given.
TEST(TunnelConfigRead, LayerFlagsPerProxy) {
  static tunnel_config cfg;
  ASSERT_EQ(qvtunnel::read_config(R"({"server_addr":"s","use_encryption":true,"proxies":[)"
                                  R"({"name":"a","local_port":1,"use_encryption":true,"use_compression":1},)"
                                  R"({"name":"b","local_port":1,"use_compression":true},)"
                                  R"({"name":"c","local_port":1,"use_encryption":"yes"}]})",
                                  &cfg),
            nullptr);
  ASSERT_EQ(cfg.proxy_count, 3);
  EXPECT_TRUE(cfg.proxies[0].use_encryption);
  EXPECT_TRUE(cfg.proxies[0].use_compression);
  EXPECT_FALSE(cfg.proxies[1].use_encryption);
  EXPECT_TRUE(cfg.proxies[1].use_compression);
  EXPECT_FALSE(cfg.proxies[2].use_encryption) << "a string is not a flag";
  EXPECT_FALSE(cfg.proxies[2].use_compression);
}

TEST(TunnelConfigRead, RefusalsLeaveTheEarlierConfiguration) {
  static tunnel_config cfg;
  // Puts a known server into cfg. Several texts below name the server "s" before their mistake, so
  // a reader that stored values while still parsing would replace "kept".
  ASSERT_EQ(qvtunnel::read_config(R"({"server_addr":"kept","local_port":1})", &cfg), nullptr);
  // Syntax is judged before the kind of the top level, and over the whole text: a lone surrogate
  // is refused even in a member name or deep inside a key that is not a setting. Valid JSON of
  // another kind gets its own message.
  struct {
    const char *text;
    const char *refusal;
  } cases[] = {
      {nullptr, "config_json is required"},
      {"", "config_json is required"},
      {"not json", "invalid JSON config"},
      {R"({"server_addr":"s",})", "invalid JSON config"},
      {R"({'server_addr':'s'})", "invalid JSON config"},
      {R"({"server_addr":"s"} {})", "invalid JSON config"},
      {"{\"server_addr\":\"\xff\"}", "invalid JSON config"},
      {R"({"server_port":NaN})", "invalid JSON config"},
      {R"({"server_addr":"\udc00"})", "invalid JSON config"},  // a lone surrogate decodes to no UTF-8
      {R"({"\udfff":1,"server_addr":"s"})", "invalid JSON config"},
      {R"({"server_addr":"s","unread":[[{"deep":"a\udc00"}]]})", "invalid JSON config"},
      {R"({"server_addr":"\ud800"})", "invalid JSON config"},
      {R"([{"server_addr":"s"}])", "JSON config must be an object"},
      {R"("text")", "JSON config must be an object"},
      {"42", "JSON config must be an object"},
  };
  for (const auto &c : cases) {
    // The text can be null, which must not be streamed as a C string, so the failure message
    // substitutes a word for it.
    EXPECT_STREQ(qvtunnel::read_config(c.text, &cfg), c.refusal) << (c.text ? c.text : "(null)");
    // Compared after each refusal and not once at the end, so that a failure names the text that
    // changed the configuration.
    EXPECT_STREQ(cfg.server, "kept");
  }
}

// Blanks may come before the sign but not after it, so "- 5" gives 0. The limit applies to the
// value and not to the number of digits: many leading zeros before 12 still give 12, while
// 2147483648 is one too many and gives INT32_MAX.
TEST(TunnelConfigRead, DigitsToInt) {
  struct {
    const char *s;
    int32_t v;
  } cases[] = {{"0", 0},      {"  12", 12},  {"\n-7x", -7},          {"+", 0},          {"", 0},
               {"- 5", 0},    {"1 2", 1},    {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX},
               {"-2147483648", INT32_MIN},   {"-2147483649", INT32_MIN}, {"0000000000000000000000012", 12}};
  for (const auto &c : cases) EXPECT_EQ(qvtunnel::digits_to_int(c.s, strlen(c.s)), c.v) << c.s;
}

// The checks of a start, in their order, through the exported check.
struct CheckCase {
  const char *what;
  std::string json;
  const char *error;  // null: accepted
};

const CheckCase kCheckCases[] = {
    {"accepted", R"({"server_addr":"s","local_port":1})", nullptr},
    {"no server_addr", R"({"local_port":1})", "server_addr is required"},
    {"empty server_addr", R"({"server_addr":"","local_port":1})", "server_addr is required"},
    {"server_addr not a string", R"({"server_addr":1,"local_port":1})", "server_addr is required"},
    {"server before proxies", R"({"proxies":[]})", "server_addr is required"},
    {"empty proxies", R"({"server_addr":"s","proxies":[]})", "no proxies defined"},
    {"proxies without objects", R"({"server_addr":"s","proxies":[1,null,[]]})", "no proxies defined"},
    {"no local_port", R"({"server_addr":"s"})", "proxy 'tunnel1': local_port is required"},
    {"second proxy without port, default name 2",
     R"({"server_addr":"s","proxies":[{"name":"a","local_port":1},{}]})", "proxy 'tunnel2': local_port is required"},
    {"first failing proxy in order",
     R"({"server_addr":"s","proxies":[{"name":"a","local_port":0},{"name":"b","local_port":-1}]})",
     "proxy 'a': local_port is required"},
    {"local_port string without digits", R"({"server_addr":"s","name":"x","local_port":"http"})",
     "proxy 'x': local_port is required"},
    {"CA path that does not fit", R"({"server_addr":"s","local_port":1,"tls_trusted_ca_file":")" + std::string(4096, 'c') + "\"}",
     "tls_trusted_ca_file is too long"},
    {"longest CA path", R"({"server_addr":"s","local_port":1,"tls_trusted_ca_file":")" + std::string(4095, 'c') + "\"}",
     nullptr},
    {"server name that does not fit", R"({"server_addr":"s","local_port":1,"tls_server_name":")" + std::string(256, 'n') + "\"}",
     "tls_server_name is too long"},
    {"certificate path that does not fit", R"({"server_addr":"s","local_port":1,"tls_cert_file":")" + std::string(4096, 'c') + R"(","tls_key_file":"k"})",
     "tls_cert_file is too long"},
    {"key path that does not fit", R"({"server_addr":"s","local_port":1,"tls_cert_file":"c","tls_key_file":")" + std::string(4096, 'k') + "\"}",
     "tls_key_file is too long"},
    {"certificate without its key", R"({"server_addr":"s","local_port":1,"tls_cert_file":"/etc/c.pem"})",
     "proxy 'tunnel1': tls_cert_file is set without tls_key_file"},
    {"certificate file missing", R"({"server_addr":"s","local_port":1,"tls_cert_file":"/nonexistent/c.pem","tls_key_file":"/nonexistent/k.pem"})",
     "proxy 'tunnel1': cannot read tls_cert_file /nonexistent/c.pem: No such file or directory"},
    {"proxy URL accepted", R"({"server_addr":"s","local_port":1,"proxy_url":"socks5://u:p%40w@[::1]:1080"})",
     nullptr},
    {"proxy URL of another scheme", R"({"server_addr":"s","local_port":1,"proxy_url":"https://u:pw@h:1"})",
     "proxy_url must start with http:// or socks5://"},
    {"proxy URL without a port", R"({"server_addr":"s","local_port":1,"proxy_url":"http://h"})",
     "proxy_url needs a port (host:port)"},
    {"proxy URL that does not fit",
     R"({"server_addr":"s","local_port":1,"proxy_url":"http://h:1/)" + std::string(1013, 'p') + "\"}",
     "proxy_url is too long"},
    {"empty proxy name: the client cannot be opened", R"({"server_addr":"s","name":"","local_port":1})",
     "proxy '': failed to create FRP client (rc=-8)"},
    {"PROXY protocol versions", R"({"server_addr":"s","proxies":[{"name":"a","local_port":1,"proxy_protocol":"v1"},{"name":"b","local_port":1,"proxy_protocol":"v2"},{"name":"c","local_port":1,"proxy_protocol":""}]})",
     nullptr},
    {"PROXY protocol version unknown", R"({"server_addr":"s","proxies":[{"name":"a","local_port":1,"proxy_protocol":"v2"},{"name":"b","local_port":1,"proxy_protocol":"v3"}]})",
     "proxy 'b': proxy_protocol must be \"v1\", \"v2\" or empty"},
    {"PROXY protocol text too long", R"({"server_addr":"s","name":"a","local_port":1,"proxy_protocol":"v1v1v1v1v1"})",
     "proxy 'a': proxy_protocol must be \"v1\", \"v2\" or empty"},
    {"every proxy option accepted",
     R"({"server_addr":"s","name":"w","proxy_type":"http","local_port":1,"use_encryption":true,)"
     R"("use_compression":1,"custom_domains":["a.example","b.example"],"locations":["/","/api"],)"
     R"("host_header_rewrite":"in.local","http_user":"u","http_pwd":"p","request_headers":{"X-From":"frp"},)"
     R"("route_by_http_user":"u","group":"g","group_key":"k","metas":{"id":"7"},)"
     R"("bandwidth_limit":"512KB","bandwidth_limit_mode":"server"})",
     nullptr},
    {"bandwidth with an unknown unit", R"({"server_addr":"s","name":"a","local_port":1,"bandwidth_limit":"12XB"})",
     "proxy 'a': bandwidth_limit \"12XB\": must be a whole number followed by KB or MB, such as 512KB"},
    {"bandwidth of nothing", R"({"server_addr":"s","name":"a","local_port":1,"bandwidth_limit":"0MB"})",
     "proxy 'a': bandwidth_limit \"0MB\": must be more than 0"},
    {"bandwidth mode unknown", R"({"server_addr":"s","name":"a","local_port":1,"bandwidth_limit_mode":"both"})",
     "proxy 'a': bandwidth_limit_mode \"both\": must be \"client\" or \"server\""},
    {"domains not an array", R"({"server_addr":"s","name":"a","local_port":1,"custom_domains":"a.example"})",
     "proxy 'a': custom_domains must be an array of texts"},
    {"a location that is not a text", R"({"server_addr":"s","name":"a","local_port":1,"locations":["/",7]})",
     "proxy 'a': locations must be an array of texts"},
    {"headers not an object", R"({"server_addr":"s","name":"a","local_port":1,"request_headers":["X: 1"]})",
     "proxy 'a': request_headers must be an object of texts"},
    {"a meta that is not a text", R"({"server_addr":"s","name":"a","local_port":1,"metas":{"n":1}})",
     "proxy 'a': metas must be an object of texts"},
    {"domains that do not fit", R"({"server_addr":"s","name":"a","local_port":1,"custom_domains":[")" +
                                     std::string(1500, 'd') + R"(",")" + std::string(1500, 'e') + "\"]}",
     "proxy 'a': custom_domains is too long"},
    {"a password that does not fit", R"({"server_addr":"s","name":"a","local_port":1,"http_pwd":")" +
                                         std::string(256, 'p') + "\"}",
     "proxy 'a': http_pwd is too long"},
    {"a header name with a space", R"({"server_addr":"s","name":"a","local_port":1,"request_headers":{"X From":"1"}})",
     "proxy 'a': request_headers: a header name is empty or not an HTTP token"},
    {"a header value with a line break",
     R"({"server_addr":"s","name":"a","local_port":1,"request_headers":{"X-A":"1\r\nX-Injected: 2"}})",
     "proxy 'a': request_headers: a header value holds a line break or is not UTF-8"},
    {"a Host rewrite with a line break",
     R"({"server_addr":"s","name":"a","local_port":1,"host_header_rewrite":"h\nX: 1"})",
     "proxy 'a': host_header_rewrite holds a line break or is not UTF-8"},
    {"an empty domain", R"({"server_addr":"s","name":"a","local_port":1,"custom_domains":["a.example",""]})",
     "proxy 'a': custom_domains: an entry is empty or not UTF-8"},
    {"a secret proxy and a visitor",
     R"({"server_addr":"s","proxies":[{"name":"db","proxy_type":"stcp","local_port":5432,"secret_key":"k",)"
     R"("allow_users":["*"]}],"visitors":[{"name":"v","type":"sudp","server_name":"dns","secret_key":"k",)"
     R"("bind_port":5353}]})",
     nullptr},
    {"visitors alone", R"({"server_addr":"s","visitors":[{"name":"v","type":"stcp","server_name":"db",)"
                       R"("secret_key":"k","bind_port":6000}]})",
     nullptr},
    {"an stcp proxy without a secret", R"({"server_addr":"s","name":"db","proxy_type":"stcp","local_port":1})",
     "proxy 'db': secret_key is required for stcp proxies"},
    {"allow_users not a list", R"({"server_addr":"s","name":"db","proxy_type":"stcp","local_port":1,)"
                               R"("secret_key":"k","allow_users":"*"})",
     "proxy 'db': allow_users must be an array of texts"},
    {"a visitor of another type", R"({"server_addr":"s","visitors":[{"name":"v","type":"tcp","server_name":"db",)"
                                  R"("secret_key":"k","bind_port":6000}]})",
     "visitor 'v': type must be \"stcp\" or \"sudp\""},
    {"a visitor without server_name", R"({"server_addr":"s","visitors":[{"name":"v","type":"stcp",)"
                                      R"("secret_key":"k","bind_port":6000}]})",
     "visitor 'v': server_name is required"},
    {"a visitor without bind_port", R"({"server_addr":"s","visitors":[{"type":"stcp","server_name":"db",)"
                                    R"("secret_key":"k"}]})",
     "visitor 'visitor1': bind_port is required (1 to 65535)"},
    {"a visitor without a secret", R"({"server_addr":"s","visitors":[{"name":"v","type":"stcp",)"
                                   R"("server_name":"db","bind_port":6000}]})",
     "visitor 'v': secret_key is required"},
    {"a visitor on a name, not an address", R"({"server_addr":"s","visitors":[{"name":"v","type":"stcp",)"
                                            R"("server_name":"db","secret_key":"k","bind_addr":"localhost","bind_port":6000}]})",
     "visitor 'v': bind_addr must be an IP address, such as 127.0.0.1 or ::1"},
    {"not JSON", "{", "invalid JSON config"},
};

class TunnelConfigCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(TunnelConfigCheck, TextsInOrder) {
  const CheckCase &c = GetParam();
  // The error text is compared only after a refusal. For an accepted text it serves just as the
  // explanation of an unexpected failure.
  if (c.error) {
    EXPECT_EQ(frp_check_config(c.json.c_str()), -1) << c.what;
    EXPECT_STREQ(frp_last_error(), c.error) << c.what;
  } else {
    EXPECT_EQ(frp_check_config(c.json.c_str()), 0) << c.what << ": " << frp_last_error();
  }
  EXPECT_EQ(frp_status(), 0);  // a check starts nothing
  // An accepted text must not be stored as the current configuration either, so this holds on both
  // branches.
  EXPECT_STREQ(frp_get_config(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, TunnelConfigCheck, ::testing::ValuesIn(kCheckCases));

}  // namespace
