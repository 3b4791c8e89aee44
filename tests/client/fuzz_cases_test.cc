// Server replies found by fuzzing, replayed against the client: each once
// left it in a state it could not leave by itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/messages.h"
#include "client/session.h"
#include "control_peer.h"
#include "wire/codec.h"

namespace {

using namespace ctltest;

// RapidJSON reads an escaped lone surrogate as bytes that are not UTF-8;
// a reply whose run id holds one is not valid JSON text.
struct SurrogateCase {
  const char *what;
  const char *body;
};

const SurrogateCase kLoneSurrogates[] = {
    {"as found: a low surrogate after an ordinary escape",
     R"({"run_id":"\u00e9\u4e2d\ud03d\ude00","error":"","run_id":"second"})"},
    {"low surrogate alone", R"({"run_id":"\udc00"})"},
    {"high surrogate followed by text", R"({"run_id":"\ud800ab"})"},
};

TEST(ClientFuzzCases, ReplyWithALoneSurrogateInItsRunIdIsNotJson) {
  for (const SurrogateCase &k : kLoneSurrogates) {
    SCOPED_TRACE(k.what);
    std::string error = "x", run_id = "x";
    EXPECT_FALSE(parse_reply(k.body, strlen(k.body), &error, &run_id));
    EXPECT_EQ(error, "");
    EXPECT_EQ(run_id, "");
  }
}

TEST(ClientFuzzCases, SurrogatePairsAndOtherMembersStillParse) {
  std::string error, run_id;
  const char *pair = R"({"run_id":"\ud83d\ude00","error":"","other":"\udc00"})";
  ASSERT_TRUE(parse_reply(pair, strlen(pair), &error, &run_id));
  EXPECT_EQ(run_id, "\xf0\x9f\x98\x80");
  EXPECT_EQ(error, "");
  // An error text is only shown, never sent back: it still refuses.
  const char *refusal = R"({"error":"bad \udfff","run_id":"r"})";
  ASSERT_TRUE(parse_reply(refusal, strlen(refusal), &error, nullptr));
  EXPECT_EQ(error, "bad \xed\xbf\xbf");
}

TEST(ClientFuzzCases, LoginRespWithALoneSurrogateRunIdKeepsTheClientAbleToLogIn) {
  ControlPeer cp(base_options());
  EXPECT_EQ(cp.run_step(do_login, kFrpMsgLogin, kFrpMsgLoginResp, R"({"run_id":"\udc00","error":""})"),
            QV_FRP_EPROTO);
  EXPECT_STREQ(qv_frp_strerror(cp.c), "failed to parse login response JSON");
  EXPECT_EQ(strlen(qv_frp_run_id(cp.c)), 16u) << "the run id made up for the Login stays";
  // The next attempt can still write its Login and gets the server's id.
  cp.connect();
  EXPECT_EQ(cp.run_step(do_login, kFrpMsgLogin, kFrpMsgLoginResp, R"({"run_id":"r-2","error":""})"),
            QV_FRP_OK);
  EXPECT_STREQ(qv_frp_run_id(cp.c), "r-2");
}

}  // namespace
