// The proxy URL and the proxy handshake on their own: the URL forms and
// refusals, the exact bytes sent, HTTP replies cut at every byte, SOCKS5
// replies of each code, and replies that are short, garbled or too long.
#include "egress/outbound_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Step = ProxyHandshake::Step;

proxy_url parsed(const char *text) {
  proxy_url p{};
  const char *why = parse_proxy_url(text, &p);
  EXPECT_EQ(why, nullptr) << text << ": " << (why ? why : "");
  return p;
}

// Everything the handshake has to send now, taken as sent.
std::string take_out(ProxyHandshake &hs) {
  std::string out(reinterpret_cast<const char *>(hs.pending()), hs.pending_len());
  hs.sent(out.size());
  return out;
}

// Feeds reply to hs in pieces of `piece` bytes; returns the bytes it used.
size_t feed_pieces(ProxyHandshake &hs, const std::string &reply, size_t piece) {
  size_t used = 0;
  for (size_t off = 0; off < reply.size() && hs.step() == Step::Receive; off += piece) {
    size_t n = std::min(piece, reply.size() - off);
    size_t u = hs.feed(reinterpret_cast<const uint8_t *>(reply.data()) + off, n);
    used += u;
    if (u < n) break;
  }
  return used;
}

TEST(ProxyUrl, FormsThatAreAccepted) {
  struct Case {
    const char *url;
    ProxyKind kind;
    const char *host;
    int port;
    bool has_user;
    const char *user, *password;
  } cases[] = {
      {"http://127.0.0.1:3128", ProxyKind::Http, "127.0.0.1", 3128, false, "", ""},
      {"HTTP://proxy.example:8080/", ProxyKind::Http, "proxy.example", 8080, false, "", ""},
      {"http://al%20ice:p%40ss%3Aw0rd@proxy:1", ProxyKind::Http, "proxy", 1, true, "al ice",
       "p@ss:w0rd"},
      {"socks5://[::1]:1080", ProxyKind::Socks5, "::1", 1080, false, "", ""},
      {"socks5://bob:@h:65535", ProxyKind::Socks5, "h", 65535, true, "bob", ""},
      {"socks5://bob@h:9", ProxyKind::Socks5, "h", 9, true, "bob", ""},
      {"socks5://u:a@b@h:9", ProxyKind::Socks5, "h", 9, true, "u", "a@b"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.url);
    proxy_url p = parsed(k.url);
    EXPECT_EQ(p.kind, k.kind);
    EXPECT_STREQ(p.host, k.host);
    EXPECT_EQ(p.port, k.port);
    EXPECT_EQ(p.has_user, k.has_user);
    EXPECT_STREQ(p.user, k.user);
    EXPECT_STREQ(p.password, k.password);
  }
  proxy_url none{};
  EXPECT_EQ(parse_proxy_url("", &none), nullptr);
  EXPECT_EQ(none.kind, ProxyKind::None);
}

TEST(ProxyUrl, FormsThatAreRefusedWithoutShowingThePassword) {
  const std::string too_long = "http://h:1/" + std::string(1020, 'a');
  const char *refused[] = {"ftp://h:1",          "http://h",         "http://h:",
                           "http://h:0",         "http://h:65536",   "http://h:12x",
                           "http://:80",         "http://[::1:80",   "http://h:80/path",
                           "http://u:s3cr%zz@h:1", "http://u:s3cr%4@h:1", "http://:s3cr@h:1",
                           "http://h h:1",       "socks5://u:s3cr%00@h:1", too_long.c_str(),
                           "socks5:\x0f/h:1",    "http:\x0f\x0fh:1",
                           "http://h:1?x"};
  for (const char *url : refused) {
    SCOPED_TRACE(url);
    proxy_url p{};
    p.port = 7;
    const char *why = parse_proxy_url(url, &p);
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(std::string(why).find("s3cr"), std::string::npos);
    EXPECT_EQ(p.kind, ProxyKind::None);
  }
  const std::string user_too_long = "http://" + std::string(256, 'u') + ":p@h:1";
  proxy_url p{};
  EXPECT_NE(parse_proxy_url(user_too_long.c_str(), &p), nullptr);
}

TEST(ProxyUrl, MaskHidesThePasswordOnly) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"http://user:s3cret@host:3128", "http://user:***@host:3128"},
      {"socks5://u:p%40ss@h:1080/", "socks5://u:***@h:1080/"},
      {"http://user@host:3128", "http://user@host:3128"},
      {"http://host:3128", "http://host:3128"},
      {"http://u:a@b@h:1", "http://u:***@h:1"},
      {"", ""},
  };
  for (const Case &k : cases) {
    char out[128];
    mask_proxy_url(k.in, out, sizeof out);
    EXPECT_STREQ(out, k.out) << k.in;
  }
}

TEST(ProxyHandshakeHttp, RequestCarriesTheTargetAndBasicAuth) {
  proxy_url p = parsed("http://Aladdin:open%20sesame@proxy:3128");
  ProxyHandshake hs;
  hs.start(p, "frp.example.org", 7000);
  ASSERT_EQ(hs.step(), Step::Send);
  EXPECT_EQ(take_out(hs),
            "CONNECT frp.example.org:7000 HTTP/1.1\r\nHost: frp.example.org:7000\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_EQ(hs.step(), Step::Receive);

  proxy_url plain = parsed("http://proxy:3128");
  hs.start(plain, "::1", 7000);
  EXPECT_EQ(take_out(hs), "CONNECT [::1]:7000 HTTP/1.1\r\nHost: [::1]:7000\r\n\r\n");

  // A partial send leaves the rest pending.
  hs.start(plain, "h", 1);
  size_t total = hs.pending_len();
  hs.sent(5);
  EXPECT_EQ(hs.step(), Step::Send);
  EXPECT_EQ(hs.pending_len(), total - 5);
}

TEST(ProxyHandshakeHttp, ServerNameThatCannotBeWrittenIsRefused) {
  proxy_url p = parsed("http://proxy:3128");
  ProxyHandshake hs;
  for (const char *host : {"evil\r\nX-Injected: 1", "a b", ""}) {
    hs.start(p, host, 7000);
    EXPECT_EQ(hs.step(), Step::Failed) << host;
  }
  hs.start(p, std::string(256, 'a').c_str(), 7000);
  EXPECT_EQ(hs.step(), Step::Failed);
}

// Every reply, fed whole and cut at every byte, ends the same way, takes
// exactly the head and leaves what follows it.
TEST(ProxyHandshakeHttp, RepliesCutAtEveryByte) {
  struct Case {
    std::string reply;
    Step end;
    const char *error;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", Step::Done, ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: tinyproxy/1.11.1\r\nX: y\r\n\r\n", Step::Done, ""},
      {"HTTP/1.1 200\n\n", Step::Done, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
       "Content-Length: 5\r\n\r\n",
       Step::Failed, "proxy refused CONNECT: 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", Step::Failed, "proxy refused CONNECT: 403 Forbidden"},
      {"HTTP/1.1 502\r\n\r\n", Step::Failed, "proxy refused CONNECT: 502"},
      {"HTTP/1.1 503 Bad\x01\xff\r\n\r\n", Step::Failed, "proxy refused CONNECT: 503 Bad??"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", Step::Failed, "HTTP proxy: not an HTTP reply"},
      {"HTTP/1.1 2000 OK\r\n\r\n", Step::Failed, "HTTP proxy: not an HTTP reply"},
      {"HTTP/1.1 20x OK\r\n\r\n", Step::Failed, "HTTP proxy: not an HTTP reply"},
      {"\r\n\r\n", Step::Failed, "HTTP proxy: not an HTTP reply"},
  };
  proxy_url p = parsed("http://proxy:3128");
  const std::string after = "\x16\x03\x01 tunnel bytes";
  for (const Case &k : cases) {
    for (size_t piece = 1; piece <= k.reply.size() + after.size(); ++piece) {
      SCOPED_TRACE(k.reply + " in pieces of " + std::to_string(piece));
      ProxyHandshake hs;
      hs.start(p, "frp.example.org", 7000);
      take_out(hs);
      size_t used = feed_pieces(hs, k.reply + after, piece);
      ASSERT_EQ(hs.step(), k.end);
      if (k.end == Step::Done) {
        EXPECT_EQ(used, k.reply.size());
      } else {
        EXPECT_STREQ(hs.error(), k.error);
        EXPECT_LE(used, k.reply.size());
      }
    }
  }
}

TEST(ProxyHandshakeHttp, ShortReplyWaitsAndHeadsBeyondTheLimitFail) {
  proxy_url p = parsed("http://proxy:3128");
  ProxyHandshake hs;
  hs.start(p, "h", 1);
  take_out(hs);
  const std::string part = "HTTP/1.1 200 OK\r\nX: y\r\n";
  EXPECT_EQ(feed_pieces(hs, part, part.size()), part.size());
  EXPECT_EQ(hs.step(), Step::Receive);  // no blank line yet
  hs.fail("proxy closed the connection during the handshake");
  EXPECT_EQ(hs.step(), Step::Failed);
  EXPECT_STREQ(hs.error(), "proxy closed the connection during the handshake");

  hs.start(p, "h", 1);
  take_out(hs);
  std::string big = "HTTP/1.1 200 OK\r\n";
  while (big.size() < kProxyHttpHeadLimit + 100) big += "X-Filler: " + std::string(60, 'f') + "\r\n";
  feed_pieces(hs, big + "\r\n", 1000);
  EXPECT_EQ(hs.step(), Step::Failed);
  EXPECT_STREQ(hs.error(), "HTTP proxy: reply headers longer than 8192 bytes");

  // A status line without an end is bounded as well.
  hs.start(p, "h", 1);
  take_out(hs);
  feed_pieces(hs, "HTTP/1.1 200 " + std::string(20000, 'x'), 4096);
  EXPECT_EQ(hs.step(), Step::Failed);
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(ProxyHandshakeSocks5, NoAuthenticationThenConnectByName) {
  proxy_url p = parsed("socks5://127.0.0.1:1080");
  ProxyHandshake hs;
  hs.start(p, "frp.example.org", 7000);
  EXPECT_EQ(take_out(hs), bytes({5, 1, 0}));
  EXPECT_EQ(feed_pieces(hs, bytes({5, 0}), 1), 2u);
  ASSERT_EQ(hs.step(), Step::Send);
  EXPECT_EQ(take_out(hs), bytes({5, 1, 0, 3, 15}) + "frp.example.org" + bytes({0x1b, 0x58}));
  // Replies with each kind of bound address, then tunnel bytes that stay.
  const std::string replies[] = {
      bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}),
      bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
      bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}),
      bytes({5, 0, 0, 3, 0, 0, 80}),
  };
  for (const std::string &reply : replies) {
    for (size_t piece = 1; piece <= reply.size() + 3; ++piece) {
      ProxyHandshake h;
      h.start(p, "frp.example.org", 7000);
      take_out(h);
      feed_pieces(h, bytes({5, 0}), 2);
      take_out(h);
      EXPECT_EQ(feed_pieces(h, reply + "\x17xx", piece), reply.size());
      EXPECT_EQ(h.step(), Step::Done);
    }
  }
}

TEST(ProxyHandshakeSocks5, UserPasswordAuthentication) {
  proxy_url p = parsed("socks5://al%69ce:pw%21@127.0.0.1:1080");
  ProxyHandshake hs;
  hs.start(p, "srv", 443);
  EXPECT_EQ(take_out(hs), bytes({5, 1, 2}));
  feed_pieces(hs, bytes({5, 2}), 2);
  ASSERT_EQ(hs.step(), Step::Send);
  EXPECT_EQ(take_out(hs), bytes({1, 5}) + "alice" + bytes({3}) + "pw!");
  feed_pieces(hs, bytes({1, 0}), 1);
  ASSERT_EQ(hs.step(), Step::Send);
  EXPECT_EQ(take_out(hs), bytes({5, 1, 0, 3, 3}) + "srv" + bytes({1, 0xbb}));
  feed_pieces(hs, bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 1}), 3);
  EXPECT_EQ(hs.step(), Step::Done);

  hs.start(p, "srv", 443);
  take_out(hs);
  feed_pieces(hs, bytes({5, 2}), 2);
  take_out(hs);
  feed_pieces(hs, bytes({1, 1}), 2);
  EXPECT_EQ(hs.step(), Step::Failed);
  EXPECT_STREQ(hs.error(), "SOCKS5 proxy: user/password rejected");
}

TEST(ProxyHandshakeSocks5, RefusalsAndGarbledReplies) {
  proxy_url anon = parsed("socks5://h:1080");
  proxy_url user = parsed("socks5://u:p@h:1080");
  struct Case {
    const proxy_url *proxy;
    std::string method_reply;  // answer to the greeting
    std::string reply;         // answer to the request (when the method was accepted)
    const char *error;
  } cases[] = {
      {&anon, bytes({5, 0xff}), "", "SOCKS5 proxy: no acceptable authentication method"},
      {&anon, bytes({5, 2}), "", "SOCKS5 proxy: no acceptable authentication method"},
      {&user, bytes({5, 0}), "", "SOCKS5 proxy: no acceptable authentication method"},
      {&anon, bytes({4, 0}), "", "SOCKS5 proxy: not a SOCKS5 reply"},
      {&anon, "HT", "", "SOCKS5 proxy: not a SOCKS5 reply"},
      {&anon, bytes({5, 0}), bytes({5, 1, 0, 1}), "SOCKS5 proxy: general failure"},
      {&anon, bytes({5, 0}), bytes({5, 2, 0, 1}),
       "SOCKS5 proxy: connection refused by the proxy's rules"},
      {&anon, bytes({5, 0}), bytes({5, 3, 0, 1}), "SOCKS5 proxy: network unreachable"},
      {&anon, bytes({5, 0}), bytes({5, 4, 0, 1}), "SOCKS5 proxy: host unreachable"},
      {&anon, bytes({5, 0}), bytes({5, 5, 0, 1}), "SOCKS5 proxy: connection refused"},
      {&anon, bytes({5, 0}), bytes({5, 6, 0, 1}), "SOCKS5 proxy: TTL expired"},
      {&anon, bytes({5, 0}), bytes({5, 7, 0, 1}), "SOCKS5 proxy: command not supported"},
      {&anon, bytes({5, 0}), bytes({5, 8, 0, 1}), "SOCKS5 proxy: address type not supported"},
      {&anon, bytes({5, 0}), bytes({5, 9, 0, 1}), "SOCKS5 proxy: request failed (reply code 9)"},
      {&anon, bytes({5, 0}), bytes({5, 0, 0, 7, 0, 0}), "SOCKS5 proxy: not a SOCKS5 reply"},
      {&anon, bytes({5, 0}), "HTTP/1.1 400", "SOCKS5 proxy: not a SOCKS5 reply"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.error);
    ProxyHandshake hs;
    hs.start(*k.proxy, "srv", 7000);
    take_out(hs);
    feed_pieces(hs, k.method_reply, 1);
    if (!k.reply.empty()) {
      ASSERT_EQ(hs.step(), Step::Send);
      take_out(hs);
      feed_pieces(hs, k.reply, 1);
    }
    EXPECT_EQ(hs.step(), Step::Failed);
    EXPECT_STREQ(hs.error(), k.error);
  }
  // A short reply only waits for the rest.
  ProxyHandshake hs;
  hs.start(anon, "srv", 7000);
  take_out(hs);
  feed_pieces(hs, bytes({5, 0}), 2);
  take_out(hs);
  feed_pieces(hs, bytes({5, 0, 0, 1, 127}), 5);
  EXPECT_EQ(hs.step(), Step::Receive);
}

}  // namespace
