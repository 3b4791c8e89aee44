// A visitor against the scripted server: each user of the bind port gets a
// connection announced with NewVisitorConn, signed with the secret, and
// carries its bytes both ways once the server accepts it; a refusal ends
// the user's connection and is kept as the last failure; a bind port in
// use ends the run at once with the address named.
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "client/fault_fixture.h"
#include "client/frp_server.h"
#include "client/script_server.h"
#include "client/test_peers.h"
#include "support/loopback_socket.h"

namespace {

using namespace qvtest;

constexpr char kSecret[] = "visit-secret-3f";

// Lowercase hex MD5 of text, computed by OpenSSL.
std::string md5_hex(const std::string &text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

// What the server saw of one NewVisitorConn.
struct Seen {
  std::mutex mu;
  std::string body;
  bool signed_right = false;
  std::atomic<int> visitor_conns{0};
};

// A server that logs the visitor in (no NewProxy follows) and answers each
// NewVisitorConn with error; accepted connections echo what the user sends
// back in capitals, then end their stream when the user has ended its.
ScriptServer::Script visitor_server(Seen *seen, std::string error) {
  return [seen, error](ScriptConn &c) {
    std::string body;
    const char first = c.open(&body);
    if (first == 'o') {
      if (!c.send_msg('1', R"({"version":"0.68.1","run_id":"vis-run","error":""})")) return;
      c.cipher_on();
      c.serve(30000);
      return;
    }
    if (first != 'v') return;
    ++seen->visitor_conns;
    rapidjson::Document d;
    d.Parse(body.c_str());
    {
      std::lock_guard<std::mutex> g(seen->mu);
      seen->body = body;
      if (d.IsObject() && d.HasMember("timestamp") && d["timestamp"].IsInt64() && d.HasMember("sign_key") &&
          d["sign_key"].IsString())
        seen->signed_right =
            d["sign_key"].GetString() == md5_hex(kSecret + std::to_string(d["timestamp"].GetInt64()));
    }
    if (!c.send_msg('3', R"({"proxy_name":"alice.db","error":")" + error + "\"}")) return;
    if (!error.empty()) {
      c.wait_closed(5000);
      return;
    }
    std::string got;
    frpwire::Header h;
    std::string payload;
    while (c.read_frame(&h, &payload, 10000)) {
      if (h.stream_id != c.stream()) continue;
      if (h.type == frpwire::kData) got += payload;
      if (h.flags & (frpwire::kFin | frpwire::kRst)) break;
    }
    for (char &ch : got) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (!c.send(frpwire::data_frame(c.stream(), got, frpwire::kFin))) return;
    c.wait_closed(5000);
  };
}

// Sets the client up as a visitor of alice.db on a free loopback port.
int visitor_setup(qv_frp_client *c, int bind_port) {
  qv_frp_visitor v{};
  v.type = "stcp";
  v.server_name = "db";
  v.server_user = "alice";
  v.secret_key = kSecret;
  v.bind_port = bind_port;
  return qv_frp_set_visitor(c, &v);
}

// Connects to the bind port once the visitor listens (it binds as its run starts).
int user_connect(int port) {
  for (int i = 0; i < 250; ++i) {
    const int fd = qvloop::dial(port, 10);
    if (fd >= 0) return fd;
    usleep(20000);
  }
  return -1;
}

// What the user read until its connection ended, and how.
std::string read_to_end(int fd, int *err) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    *err = n == 0 ? 0 : errno;
    return out;
  }
}

TEST(Visitor, UserBytesGoBothWaysOnASignedVisitorConnection) {
  Seen seen;
  ScriptServer srv(visitor_server(&seen, ""));
  const int port = refused_port();
  ClientRun run(srv.port(), port, {}, short_sleep,
                [&](qv_frp_client *c) { ASSERT_EQ(visitor_setup(c, port), 0) << qv_frp_strerror(c); });
  ASSERT_TRUE(wait_until([&] { return run.registered(); }, 10000)) << run.error();
  for (int round = 0; round < 3; ++round) {
    const int user = user_connect(port);
    ASSERT_GE(user, 0);
    const std::string ask = "hello visitor " + std::to_string(round);
    ASSERT_TRUE(qvloop::write_all(user, ask.data(), ask.size()));
    shutdown(user, SHUT_WR);
    int err = -1;
    EXPECT_EQ(read_to_end(user, &err), "HELLO VISITOR " + std::to_string(round));
    EXPECT_EQ(err, 0) << "the answer should end cleanly";
    close(user);
  }
  EXPECT_EQ(seen.visitor_conns.load(), 3);
  std::lock_guard<std::mutex> g(seen.mu);
  EXPECT_TRUE(seen.signed_right) << seen.body;
  rapidjson::Document d;
  d.Parse(seen.body.c_str());
  ASSERT_TRUE(d.IsObject()) << seen.body;
  EXPECT_STREQ(d["run_id"].GetString(), "vis-run");
  EXPECT_STREQ(d["proxy_name"].GetString(), "alice.db");
  EXPECT_FALSE(d["use_encryption"].GetBool());
  EXPECT_FALSE(d["use_compression"].GetBool());
  qv_frp_stats st{};
  ASSERT_EQ(qv_frp_get_stats(run.client(), &st, sizeof st), 0);
  EXPECT_TRUE(wait_until(
      [&] { return qv_frp_get_stats(run.client(), &st, sizeof st) == 0 && st.conns_served == 3; }, 5000));
  EXPECT_EQ(st.bytes_to_local, st.bytes_from_local);  // the same text, once each way
}

TEST(Visitor, RefusalEndsTheUserAndIsTheLastFailure) {
  Seen seen;
  ScriptServer srv(visitor_server(&seen, "invalid sign key"));
  const int port = refused_port();
  ClientRun run(srv.port(), port, {}, short_sleep,
                [&](qv_frp_client *c) { ASSERT_EQ(visitor_setup(c, port), 0); });
  ASSERT_TRUE(wait_until([&] { return run.registered(); }, 10000)) << run.error();
  const int user = user_connect(port);
  ASSERT_GE(user, 0);
  ASSERT_TRUE(qvloop::write_all(user, "x", 1));
  int err = -1;
  EXPECT_EQ(read_to_end(user, &err), "");
  EXPECT_NE(err, -1);
  close(user);
  qv_frp_stats st{};
  EXPECT_TRUE(wait_until(
      [&] { return qv_frp_get_stats(run.client(), &st, sizeof st) == 0 && st.conns_failed == 1; }, 5000));
  EXPECT_STREQ(st.last_failure, "visitor connection refused: invalid sign key");
  EXPECT_TRUE(run.registered()) << "a refused user leaves the visitor's session up";
}

TEST(Visitor, BindPortInUseEndsTheRunNamingIt) {
  Listener taken;
  qv_frp_options o = run_options(refused_port(), taken.port());
  qv_frp_client *c = nullptr;
  ASSERT_EQ(qv_frp_open(&c, &o), 0);
  ASSERT_EQ(visitor_setup(c, taken.port()), 0);
  EXPECT_EQ(qv_frp_run(c), QV_FRP_EINVAL);
  EXPECT_EQ(std::string(qv_frp_strerror(c)),
            "bind 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use");
  qv_frp_close(&c);
}

}  // namespace
