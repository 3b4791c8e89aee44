// Proxy registration and heartbeat against a scripted server that decrypts
// and encrypts with OpenSSL: NewProxy members per proxy type, NewProxyResp
// verdicts and failures, Ping keys and time stamps, the NewWorkConn body.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "client/messages.h"
#include "client/session.h"
#include "control_peer.h"
#include "wire/mux.h"
#include "support/test_support.h"
#include "wire/codec.h"

namespace {

using namespace ctltest;

// A client past login: encryption on, as the driver leaves it.
struct Registered : ControlPeer {
  // The cipher goes on once the base peer is built, so each test starts with an encrypted control
  // stream and needs no login exchange of its own.
  explicit Registered(const qv_frp_options &o) : ControlPeer(o) { enable_cipher(); }
};

// Runs do_register_proxy against one scripted reply and returns its result code. A caller that
// passes sent also gets the NewProxy message the client wrote.
int register_with(Registered &cp, uint8_t reply_type, const std::string &reply,
                  Msg *sent = nullptr) {
  return cp.run_step(do_register_proxy, kFrpMsgNewProxy, reply_type, reply, sent);
}

// The type text, compared with case, picks the members: tcp and udp carry remote_port even when it
// is 0, http and https carry the domain and subdomain when these are not empty, and other types
// carry neither. A custom_domain with a comma stays one array element; it is not split.
TEST(RegisterProxy, BodyMembersPerType) {
  struct Case {
    const char *type;
    int remote_port;
    const char *domain;
    const char *subdomain;
    std::string tail;  // what follows "proxy_type"
  } cases[] = {
      {"tcp", 6000, "d.example.com", "sub", R"(,"remote_port":6000)"},
      {"udp", 0, nullptr, nullptr, R"(,"remote_port":0)"},
      {"http", 80, "a.example.com, b.example.com", "sub",
       R"(,"custom_domains":["a.example.com, b.example.com"],"subdomain":"sub")"},
      {"https", 0, "only.example.com", "", R"(,"custom_domains":["only.example.com"])"},
      {"http", 0, "", "sub", R"(,"subdomain":"sub")"},
      {"http", 0, nullptr, nullptr, ""},
      {"HTTP", 0, "d.example.com", "sub", ""},
      {"TCP", 6000, nullptr, nullptr, ""},
      {"stcp", 6000, "d.example.com", "sub", ""},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(std::string(tc.type) + " " + tc.tail);
    qv_frp_options o = base_options();
    // The quotes in the name make every row check JSON escaping too.
    o.proxy_name = "svc \"one\"";
    o.proxy_type = tc.type;
    o.remote_port = tc.remote_port;
    o.custom_domain = tc.domain;
    o.subdomain = tc.subdomain;
    Registered cp(o);
    Msg sent;
    ASSERT_EQ(0, register_with(cp, kFrpMsgNewProxyResp, R"({"error":""})", &sent));
    // The whole body is compared, so member order and stray members count. The first row expects
    // {"proxy_name":"svc \"one\"","proxy_type":"tcp","remote_port":6000}.
    EXPECT_EQ(std::string(R"({"proxy_name":"svc \"one\"","proxy_type":")") + tc.type + "\"" +
                  tc.tail + "}",
              sent.body);
  }
}

// Only a non-empty string in the first "error" member refuses the proxy, with -5 and the server's
// text. A number there, or a root that is no object, counts as accepted; broken JSON or another
// message type gives -4.
TEST(RegisterProxy, ReplyVerdicts) {
  struct Case {
    const char *name;
    uint8_t type;
    std::string body;
    int rc;
    std::string error;
  } cases[] = {
      {"accepted", kFrpMsgNewProxyResp, R"({"proxy_name":"web","error":""})", 0, ""},
      {"accepted without error member", kFrpMsgNewProxyResp, R"({"remote_addr":":6000"})", 0, ""},
      {"refused", kFrpMsgNewProxyResp, R"({"proxy_name":"web","error":"port already used"})", -5,
       "proxy rejected: port already used"},
      {"error as a number", kFrpMsgNewProxyResp, R"({"error":3})", 0, ""},
      {"first error counts", kFrpMsgNewProxyResp, R"({"error":"","error":"late"})", 0, ""},
      {"root not an object", kFrpMsgNewProxyResp, R"("error")", 0, ""},
      {"not JSON", kFrpMsgNewProxyResp, "{error}", -4, "failed to parse new_proxy response"},
      {"LoginResp instead", kFrpMsgLoginResp, R"({"error":""})", -4,
       "unexpected response type: 0x31"},
      {"Pong instead", kFrpMsgPong, "{}", -4, "unexpected response type: 0x34"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh client per row keeps an earlier row's error text from leaking into the check that
    // acceptance leaves it empty.
    Registered cp(base_options());
    EXPECT_EQ(tc.rc, register_with(cp, tc.type, tc.body));
    EXPECT_EQ(tc.error, std::string(qv_frp_strerror(cp.c)));
  }
}

TEST(RegisterProxy, TransportFailures) {
  using namespace wiretest;
  expect_step_failures<Registered>(
      do_register_proxy,
      {
          {"server gone", [](Registered &cp) { cp.peer.close_peer(); }, -6,
           "failed to send new_proxy"},
          {"stream closed instead of a reply",
           [](Registered &cp) { cp.peer.send(data(1, {}, kYamuxFlagFin)); }, -6,
           "failed to read new_proxy response"},
          {"reply over the size limit",
           [](Registered &cp) { cp.send_msg(kFrpMsgNewProxyResp, std::string(10241, ' ')); }, -6,
           "failed to read new_proxy response"},
      });
}

TEST(RegisterProxy, BodyThatCannotBeWrittenIsNotSent) {
  qv_frp_options o = base_options();
  o.proxy_name = "\xc3";  // a cut UTF-8 sequence
  Registered cp(o);
  // Called directly, not through register_with, because no NewProxy will reach the peer. The
  // encoding error must come back before anything is written.
  EXPECT_EQ(-1, do_register_proxy(cp.c));
  EXPECT_STREQ("JSON encode failed for new_proxy", qv_frp_strerror(cp.c));
  EXPECT_TRUE(cp.peer.drain().empty());
}

TEST(RegisterProxy, DebugLines) {
  qv_frp_options o = base_options();
  o.verbose = 1;
  o.remote_port = 6000;
  Registered cp(o);
  const std::string reply = R"({"proxy_name":"web","error":""})";
  // The reply is queued first because do_register_proxy runs on this same thread and does not
  // return until it has read one.
  cp.send_msg(kFrpMsgNewProxyResp, reply);
  qvtest::StderrCapture cap;
  ASSERT_EQ(0, do_register_proxy(cp.c));
  const std::string err = cap.stop();
  // The logged text is compared with the body that really went out, so the log cannot drift from
  // the wire.
  const Msg sent = cp.read_msg();
  EXPECT_NE(std::string::npos, err.find("[frp] → NewProxy: " + sent.body + "\n")) << err;
  EXPECT_NE(std::string::npos, err.find("[frp] ← NewProxyResp: " + reply + "\n")) << err;
  // Debug output must not show the login token.
  EXPECT_EQ(std::string::npos, err.find(o.token));
}

// The time stamp of a Ping body, checked against the exact text.
long long ping_stamp(const std::string &token, const std::string &body) {
  const std::string prefix = R"({"privilege_key":")";
  size_t at = body.find("\"timestamp\":");
  if (at == std::string::npos) return -1;
  // The 12 skips "timestamp": with its quotes and colon; stoll then stops at the closing brace.
  long long ts = std::stoll(body.substr(at + 12));
  // The key is computed again from the stamp found in the body, so the check holds whichever
  // second the ping was made in.
  EXPECT_EQ(prefix + ref_auth_key(token, ts) + "\",\"timestamp\":" + std::to_string(ts) + "}",
            body);
  return ts;
}

// Queues one Ping as the control loop does and writes it.
int ping(ControlPeer &cp) {
  std::string body;
  if (!ping_message(cp.c, &body)) return -1;
  if (!cp.c->control->send(kFrpMsgPing, body)) return cp.c->control->result();
  return mux_flush(cp.c->mux, cp.c->monotonic_ms()) ? 0 : cp.c->control->result();
}

TEST(Ping, FreshKeyEachSecond) {
  Registered cp(base_options());
  const long long before = time(nullptr);
  ASSERT_EQ(0, ping(cp));
  Msg first = cp.read_msg();
  EXPECT_EQ(kFrpMsgPing, first.type);
  const long long ts1 = ping_stamp(cp.c->token, first.body);
  EXPECT_GE(ts1, before);
  EXPECT_LE(ts1, static_cast<long long>(time(nullptr)));

  // Wait for the next second (bounded), then ping again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (time(nullptr) <= ts1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(0, ping(cp));
  Msg second = cp.read_msg();
  EXPECT_EQ(kFrpMsgPing, second.type);
  const long long ts2 = ping_stamp(cp.c->token, second.body);
  EXPECT_GT(ts2, ts1);
  EXPECT_NE(first.body, second.body);
}

TEST(Bodies, PingAndNewWorkConnExactText) {
  std::string s;
  ASSERT_TRUE(ping_body(-5, "k", &s));
  EXPECT_EQ(R"({"privilege_key":"k","timestamp":-5})", s);
  ASSERT_TRUE(new_work_conn_body("run-1", 1700000000, kMaskedKey, &s));
  EXPECT_EQ(R"({"run_id":"run-1","privilege_key":"****","timestamp":1700000000})", s);
  // The byte 0xff never occurs in UTF-8, so encoding fails. As s still holds the previous body,
  // the next check shows that failure clears the output.
  EXPECT_FALSE(new_work_conn_body("\xff", 1, "k", &s));
  EXPECT_EQ("", s);
}

}  // namespace
