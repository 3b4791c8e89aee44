// Cases found by fuzzing, replayed against the client: server replies that
// once left it in a state it could not leave by itself, and a work
// connection that once wrote a frame into the middle of another.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "client/messages.h"
#include "client/session.h"
#include "control_peer.h"
#include "support/unix_listener.h"
#include "util/unique_fd.h"
#include "wire/codec.h"
#include "work/work_conn.h"
#include "work/work_events.h"
#include "work/work_io.h"
#include "work/work_open.h"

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

// One work connection in slot 0, served by hand the way the control loop
// serves it, between a scripted server and local service of the test.
class WorkSlot {
 public:
  qv_frp_client *c = nullptr;
  qvtest::UnixListener server_listener{"test-server"}, local_listener{"test-local"};
  qvutil::UniqueFd server, local;

  WorkSlot() {
    EXPECT_TRUE(server_listener.ok);
    EXPECT_TRUE(local_listener.ok);
    qv_frp_options o = base_options();
    EXPECT_EQ(0, qv_frp_open(&c, &o));
    c->server_dial = dial_list{};
    c->server_dial.addrs[0] = server_listener.addr;
    c->server_dial.count = 1;
    c->local_dial = dial_list{};
    c->local_dial.addrs[0] = local_listener.addr;
    c->local_dial.count = 1;
    c->run_id.set("run-1");
    work_conn_open(c);
    server.reset(server_listener.accept_one());
  }
  ~WorkSlot() { qv_frp_close(&c); }
  WorkSlot(const WorkSlot &) = delete;
  WorkSlot &operator=(const WorkSlot &) = delete;

  work_conn &slot() { return c->work_conns[0]; }
  bool open() const { return c->work_conns.used(0); }
  void serve(int cycles) {
    for (int i = 0; i < cycles && open(); ++i) {
      short se = 0, le = 0;
      work_conn_events(slot(), &se, &le);
      pollfd p[2] = {{slot().fd, se, 0}, {slot().local_fd, le, 0}};
      if (se) poll(&p[0], 1, 0);
      if (le) poll(&p[1], 1, 0);
      work_conn_serve(c, 0, work_ready{se, p[0].revents}, work_ready{le, p[1].revents},
                      qv_monotonic_ms());
      if (!local.valid()) local.reset(local_listener.accept_one());
    }
  }
  // Everything the server has been sent so far.
  std::string server_read() {
    std::string out;
    char buf[65536];
    for (ssize_t r; (r = recv(server.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      out.append(buf, static_cast<size_t>(r));
    return out;
  }
};

// Stream 1's payload in a byte stream of frames; false when a frame other
// than the last is cut or a header is not one.
bool stream_payload(const std::string &wire, std::string *payload) {
  size_t at = 0;
  while (at + 12 <= wire.size()) {
    const auto *h = reinterpret_cast<const uint8_t *>(wire.data() + at);
    if (h[0] != 0 || h[1] > 3) return false;
    const uint32_t id = static_cast<uint32_t>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
    const uint32_t len = static_cast<uint32_t>(h[8]) << 24 | h[9] << 16 | h[10] << 8 | h[11];
    at += 12;
    if (h[1] != 0) continue;
    const size_t take = std::min<size_t>(len, wire.size() - at);
    if (id == 1) payload->append(wire, at, take);
    at += take;
  }
  return true;
}

TEST(ClientFuzzCases, LocalCloseAfterTheServerHalfClosedWritesNoFrameIntoACutOne) {
  WorkSlot s;
  const Bytes start =
      wiretest::cat({wiretest::ack(1), wiretest::data(1, msg_frame('s', R"({"proxy_name":"web"})"))});
  ASSERT_EQ(static_cast<ssize_t>(start.size()),
            send(s.server.get(), start.data(), start.size(), MSG_NOSIGNAL));
  s.serve(4);
  ASSERT_TRUE(s.local.valid()) << "StartWorkConn accepted and the local service dialed";
  ASSERT_EQ(static_cast<int>(WorkState::Bridging), s.slot().state);

  // Neither side reads: payload for the local service waits in the slot,
  // and a data frame to the server stays half written.
  int small = 4096;
  setsockopt(s.slot().fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(s.slot().local_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const Bytes to_local = wiretest::data(1, wiretest::pattern(64 * 1024, 3));
  ASSERT_EQ(static_cast<ssize_t>(to_local.size()),
            send(s.server.get(), to_local.data(), to_local.size(), MSG_NOSIGNAL));
  std::string from_local(96 * 1024, '\0');
  for (size_t i = 0; i < from_local.size(); ++i) from_local[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(static_cast<ssize_t>(from_local.size()),
            send(s.local.get(), from_local.data(), from_local.size(), MSG_NOSIGNAL));
  s.serve(4);
  ASSERT_TRUE(s.open());
  ASSERT_LT(s.slot().io->mux->up_off, s.slot().io->mux->up_len) << "a frame is cut at the server";
  ASSERT_GT(s.slot().io->down_len, 0u) << "payload waits for the local service";

  // The server ends its side of the connection and reads what came, then
  // the local service goes without reading.
  shutdown(s.server.get(), SHUT_WR);
  s.serve(2);
  std::string got = s.server_read();
  s.local.reset();
  s.serve(8);
  EXPECT_FALSE(s.open());
  got += s.server_read();

  std::string payload;
  ASSERT_TRUE(stream_payload(got, &payload));
  ASSERT_GE(payload.size(), 9u);
  ASSERT_EQ(payload[0], 'w');  // NewWorkConn first
  uint64_t body = 0;
  for (int i = 1; i < 9; ++i) body = body << 8 | static_cast<uint8_t>(payload[i]);
  const std::string rest = payload.substr(9 + body);
  ASSERT_LE(rest.size(), from_local.size());
  const size_t same = static_cast<size_t>(
      std::mismatch(rest.begin(), rest.end(), from_local.begin()).first - rest.begin());
  EXPECT_EQ(same, rest.size()) << "only the local service's bytes, in order; after " << same
                               << " of them came: " << testing::PrintToString(rest.substr(same, 16));
}

}  // namespace
