// Login against a scripted server: the exact Login body, the run id made up
// once and then the server's, LoginResp verdicts and failures, and the debug
// lines that must not show the privilege key.
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "client/messages.h"
#include "client/session.h"
#include "control_peer.h"
#include "support/test_support.h"
#include "wire/codec.h"

namespace {

using namespace ctltest;

// The value of a string member in a body the client wrote (values here
// hold no quotes).
std::string member(const std::string &body, const std::string &key) {
  std::string open = "\"" + key + "\":\"";
  size_t at = body.find(open);
  if (at == std::string::npos) return "<absent>";
  at += open.size();
  return body.substr(at, body.find('"', at) - at);
}

std::string host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// One login against the queued reply: its code and the Login sent.
int login_with(ControlPeer &cp, uint8_t reply_type, const std::string &reply, Msg *sent = nullptr) {
  return cp.run_step(do_login, kFrpMsgLogin, reply_type, reply, sent);
}

TEST(Login, BodyMembersInOrder) {
  struct Case {
    const char *name;
    const char *token;
    const char *user;
    int pool_count;
    std::string user_part;  // as it must appear between pool_count and run_id
  } cases[] = {
      {"no user: member left out", "s3cret-token", "", 0, ""},
      {"null user: member left out", "s3cret-token", nullptr, 0, ""},
      {"user after pool_count", "s3cret-token", "alice", 3, ",\"user\":\"alice\""},
      {"empty token: key of the digits alone", "", "bob", 1, ",\"user\":\"bob\""},
      {"user text escaped", "t", "a\"b\\c", 2, ",\"user\":\"a\\\"b\\\\c\""},
  };
  const std::string host = host_name();
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    qv_frp_options o = base_options();
    o.token = tc.token;
    o.user = tc.user;
    o.pool_count = tc.pool_count;
    ControlPeer cp(o);
    const long long before = time(nullptr);
    Msg sent;
    ASSERT_EQ(0, login_with(cp, kFrpMsgLoginResp, R"({"error":""})", &sent));
    const long long after = time(nullptr);
    const std::string run_id = qv_frp_run_id(cp.c);

    bool matched = false;
    for (long long ts = before; ts <= after && !matched; ++ts) {
      std::string want = "{\"version\":\"0.68.1\",\"hostname\":\"" + host +
                         "\",\"os\":\"linux\",\"arch\":\"amd64\",\"privilege_key\":\"" +
                         ref_auth_key(tc.token, ts) + "\",\"timestamp\":" + std::to_string(ts) +
                         ",\"pool_count\":" + std::to_string(tc.pool_count) + tc.user_part +
                         ",\"run_id\":\"" + run_id + "\"}";
      matched = sent.body == want;
    }
    EXPECT_TRUE(matched) << sent.body;
  }
}

TEST(Login, RunIdMadeUpOnceThenTheServers) {
  ControlPeer cp(base_options());
  EXPECT_STREQ("", qv_frp_run_id(cp.c));

  Msg first;
  ASSERT_EQ(0, login_with(cp, kFrpMsgLoginResp, R"({"error":""})", &first));
  const std::string made_up = qv_frp_run_id(cp.c);
  EXPECT_TRUE(std::regex_match(made_up, std::regex("[0-9a-f]{16}"))) << made_up;
  EXPECT_EQ(made_up, member(first.body, "run_id"));

  // The next login sends the same made-up id; the server's answer replaces it.
  cp.connect();
  Msg second;
  ASSERT_EQ(0, login_with(cp, kFrpMsgLoginResp, R"({"run_id":"srv-42","error":""})", &second));
  EXPECT_EQ(made_up, member(second.body, "run_id"));
  EXPECT_STREQ("srv-42", qv_frp_run_id(cp.c));

  // After a reconnect the server's id goes back; a reply without one keeps it.
  for (const char *reply : {R"({})", R"({"run_id":""})"}) {
    SCOPED_TRACE(reply);
    cp.connect();
    Msg again;
    ASSERT_EQ(0, login_with(cp, kFrpMsgLoginResp, reply, &again));
    EXPECT_EQ("srv-42", member(again.body, "run_id"));
    EXPECT_STREQ("srv-42", qv_frp_run_id(cp.c));
  }

  // Another client makes up its own id.
  ControlPeer other(base_options());
  ASSERT_EQ(0, login_with(other, kFrpMsgLoginResp, "{}"));
  EXPECT_NE(made_up, std::string(qv_frp_run_id(other.c)));
}

TEST(Login, ServerRunIdCutToCapacity) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    const char *name;
    std::string sent;
    std::string kept;
  } cases[] = {
      {"100 characters", std::string(100, 'r'), std::string(63, 'r')},
      {"exactly 63", std::string(63, 'x'), std::string(63, 'x')},
      {"no half character at the cut", std::string(62, 'a') + e_acute + "zz", std::string(62, 'a')},
      {"whole character before the cut", std::string(61, 'a') + e_acute + "zz",
       std::string(61, 'a') + e_acute},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    ControlPeer cp(base_options());
    ASSERT_EQ(0, login_with(cp, kFrpMsgLoginResp, R"({"run_id":")" + tc.sent + "\"}"));
    EXPECT_EQ(tc.kept, std::string(qv_frp_run_id(cp.c)));
    // The kept id goes back whole in the next Login.
    cp.connect();
    Msg next;
    ASSERT_EQ(0, login_with(cp, kFrpMsgLoginResp, "{}", &next));
    EXPECT_EQ(tc.kept, member(next.body, "run_id"));
  }
}

TEST(Login, ReplyVerdicts) {
  struct Case {
    const char *name;
    uint8_t type;
    std::string body;
    int rc;
    std::string error;   // last_error after a failure
    std::string run_id;  // empty: the made-up one is kept
  } cases[] = {
      {"accepted with run id", kFrpMsgLoginResp, R"({"error":"","run_id":"r1"})", 0, "", "r1"},
      {"other members ignored", kFrpMsgLoginResp, R"({"version":"x","run_id":"r2","n":[1,{}]})", 0,
       "", "r2"},
      {"refused", kFrpMsgLoginResp, R"({"error":"token mismatch","run_id":"r3"})", -3,
       "login rejected: token mismatch", ""},
      {"error as a number is no refusal", kFrpMsgLoginResp, R"({"error":7,"run_id":"r4"})", 0, "",
       "r4"},
      {"error as null is no refusal", kFrpMsgLoginResp, R"({"error":null})", 0, "", ""},
      {"first error counts: empty", kFrpMsgLoginResp, R"({"error":"","error":"late"})", 0, "", ""},
      {"first error counts: text", kFrpMsgLoginResp, R"({"error":"first","error":""})", -3,
       "login rejected: first", ""},
      {"first error counts: number", kFrpMsgLoginResp, R"({"error":1,"error":"x"})", 0, "", ""},
      {"first run id counts", kFrpMsgLoginResp, R"({"run_id":"a","run_id":"b"})", 0, "", "a"},
      {"run id as a number ignored", kFrpMsgLoginResp, R"({"run_id":5})", 0, "", ""},
      {"root not an object", kFrpMsgLoginResp, R"(["error","run_id"])", 0, "", ""},
      {"deeply nested array", kFrpMsgLoginResp, std::string(5000, '[') + std::string(5000, ']'), 0,
       "", ""},
      {"not JSON", kFrpMsgLoginResp, "not json", -4, "failed to parse login response JSON", ""},
      {"empty body", kFrpMsgLoginResp, "", -4, "failed to parse login response JSON", ""},
      {"trailing text", kFrpMsgLoginResp, R"({"error":""} x)", -4,
       "failed to parse login response JSON", ""},
      {"invalid UTF-8", kFrpMsgLoginResp, "{\"error\":\"\xff\"}", -4,
       "failed to parse login response JSON", ""},
      {"NewProxyResp instead", kFrpMsgNewProxyResp, R"({"error":""})", -4,
       "unexpected response type: 0x32", ""},
      {"unknown type", 'z', "{}", -4, "unexpected response type: 0x7a", ""},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    ControlPeer cp(base_options());
    EXPECT_EQ(tc.rc, login_with(cp, tc.type, tc.body));
    const std::string made_up = qv_frp_run_id(cp.c);
    EXPECT_EQ(tc.error, std::string(qv_frp_strerror(cp.c)));
    if (tc.run_id.empty())
      EXPECT_TRUE(std::regex_match(made_up, std::regex("[0-9a-f]{16}"))) << made_up;
    else
      EXPECT_EQ(tc.run_id, made_up);
  }
}

TEST(Login, TransportFailures) {
  using namespace wiretest;
  expect_step_failures<ControlPeer>(
      do_login,
      {
          {"server gone before the login", [](ControlPeer &cp) { cp.peer.close_peer(); }, -6,
           "failed to send login message"},
          {"stream closed instead of a reply",
           [](ControlPeer &cp) { cp.peer.send(data(1, {}, kYamuxFlagFin)); }, -6,
           "failed to read login response"},
          {"GoAway instead of a reply", [](ControlPeer &cp) { cp.peer.send(go_away()); }, -4,
           "failed to read login response"},
          {"reply over the size limit",
           [](ControlPeer &cp) { cp.send_msg(kFrpMsgLoginResp, std::string(10241, ' ')); }, -6,
           "failed to read login response"},
      });
}

TEST(Login, BodyThatCannotBeWrittenIsNotSent) {
  qv_frp_options o = base_options();
  o.user = "caf\xe9";  // Latin-1, not UTF-8
  ControlPeer cp(o);
  EXPECT_EQ(-1, do_login(cp.c));
  EXPECT_STREQ("JSON encode failed for login", qv_frp_strerror(cp.c));
  EXPECT_TRUE(cp.peer.drain().empty());
}

TEST(Login, DebugLinesMaskThePrivilegeKey) {
  for (uint8_t verbose : {0, 1}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    qv_frp_options o = base_options();
    o.verbose = verbose;
    ControlPeer cp(o);
    const std::string reply = R"({"error":"","run_id":"srv-7"})";
    cp.send_msg(kFrpMsgLoginResp, reply);
    qvtest::StderrCapture cap;
    ASSERT_EQ(0, do_login(cp.c));
    const std::string err = cap.stop();
    const Msg sent = cp.read_msg();
    const std::string key = member(sent.body, "privilege_key");
    ASSERT_EQ(32u, key.size()) << sent.body;
    EXPECT_EQ(std::string::npos, err.find(key));
    EXPECT_EQ(std::string::npos, err.find(o.token));
    if (!verbose) {
      EXPECT_EQ("", err);
      continue;
    }
    std::string masked = sent.body;
    masked.replace(masked.find(key), key.size(), kMaskedKey);
    EXPECT_NE(std::string::npos, err.find("[frp] → Login: " + masked + "\n")) << err;
    EXPECT_NE(std::string::npos, err.find("[frp] ← LoginResp: " + reply + "\n")) << err;
  }
}

}  // namespace
