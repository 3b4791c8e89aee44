// A GoAway from the loopback frp server: the client logs in again at once
// while a transfer on the old session finishes intact, new users go to the
// new session, a stop meanwhile ends everything; a server that sends every
// session away is met with the back-off, not with a login storm. Both
// work-connection modes, plain and TLS.
#include "interop/loopback.h"

namespace qvinterop {
namespace {

// The parameter: TLS on the server connections.
class InteropGoAway : public MuxModesWith<bool> {};
INSTANTIATE_TEST_SUITE_P(Modes, InteropGoAway, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto &info) {
                           return mux_case_name(info, [](bool tls) { return tls ? "Tls" : "Plain"; });
                         });

class InteropGoAwayOnly : public MuxModes {};
QV_MUX_MODES(InteropGoAwayOnly);

// The number of events of a name the server has logged so far.
int count(const LoopbackServer &server, const std::string &name) {
  return static_cast<int>(server.events(name).size());
}

TEST_P(InteropGoAway, NewSessionAtOnceWhileTheTransferFinishesOnTheOld) {
  QV_NEED_LOOPBACK_SERVER();
  TlsSetup tls{{}, param()};
  Rig rig(tls.server_args(), LocalService::echo(), [&](TunnelOptions &o) { tls.apply(o); });
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());

  // 64 MiB through the echo at about 25 MiB/s, so that it runs well past
  // the GoAway.
  constexpr size_t kTotal = 64u << 20, kPiece = 256u << 10;
  std::string sent_hash;
  std::thread sender([&] {
    Sha256 h;
    std::string piece(kPiece, '\0');
    auto next = Clock::now();
    for (size_t off = 0; off < kTotal; off += kPiece) {
      std::this_thread::sleep_until(next);
      next += 10ms;
      qvtest::fill_pattern(reinterpret_cast<uint8_t *>(piece.data()), kPiece, off, 77);
      h.add(piece.data(), kPiece);
      if (!send_all(user.get(), piece)) return;
    }
    sent_hash = h.hex();
  });

  Sha256 got;
  size_t n = 0;
  std::string buf(kPiece, '\0');
  bool went_away = false;
  std::optional<std::chrono::milliseconds> relogin;
  while (n < kTotal) {
    ssize_t k = recv(user.get(), buf.data(), std::min(kPiece, kTotal - n), 0);
    if (k <= 0) break;
    got.add(buf.data(), static_cast<size_t>(k));
    n += static_cast<size_t>(k);
    if (!went_away && n >= (8u << 20)) {
      went_away = true;
      const auto asked = Clock::now();
      EXPECT_EQ(rig.server.command("goaway"), "ok");
      if (rig.server.wait_event("login", 2, 5s))
        relogin = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
      // A new user meanwhile is served by the new session.
      EXPECT_TRUE(rig.tunnel->wait_registered(2, 5s));
      EXPECT_TRUE(round_trip(rig.server.proxy_port(), 64u << 10, 5));
    }
  }
  sender.join();
  ASSERT_TRUE(went_away) << "the transfer stopped at " << n << " bytes";
  ASSERT_TRUE(relogin.has_value()) << "no new login after the GoAway; client error: " << rig.tunnel->error();
  EXPECT_LT(relogin->count(), 1000) << "the new login came after a back-off";
  EXPECT_EQ(n, kTotal) << "echo stopped; client error: " << rig.tunnel->error();
  EXPECT_FALSE(sent_hash.empty()) << "the user could not send everything";
  EXPECT_EQ(got.hex(), sent_hash);
  user.reset();
  Event closed;
  ASSERT_TRUE(rig.server.wait_event("user_conn_closed", 1, 20s, &closed,
                                    [](const Event &e) { return e.num("to_user") == static_cast<int64_t>(kTotal); }));
  EXPECT_EQ(closed.num("from_user"), static_cast<int64_t>(kTotal));

  // Every work connection after the second login belongs to the new
  // session: with tcp_mux a stream of the new control connection.
  std::vector<Event> logins = rig.server.events("login");
  ASSERT_EQ(logins.size(), 2u);
  const int64_t new_conn = logins[1].num("conn");
  bool after = false;
  int on_new = 0;
  for (const Event &e : rig.server.events()) {
    if (e.line == logins[1].line) after = true;
    if (!after || e.name() != "new_work_conn") continue;
    if (mux()) {
      EXPECT_EQ(e.num("conn"), new_conn) << e.line;
    }
    ++on_new;
  }
  EXPECT_GE(on_new, 1) << "no work connection after the new login";
  // The old control connection is closed by the client once nothing runs
  // on it any more (with tcp_mux: after the transfer's stream).
  const int64_t old_conn = logins[0].num("conn");
  EXPECT_TRUE(rig.server.wait_event("conn_closed", 1, 20s, nullptr,
                                    [&](const Event &e) { return e.num("conn") == old_conn; }))
      << "the old control connection is still open";
  EXPECT_EQ(rig.tunnel->connect_count(), 2);
  EXPECT_TRUE(round_trip(rig.server.proxy_port()));
}

// A stop while a user's connection still runs on the session the server
// sent away (with tcp_mux a stream of the old control connection), after
// it has echoed through it under the new session: the run ends at once
// and so does the user's connection.
TEST_P(InteropGoAway, StopWhileTheOldSessionStillCarriesAUser) {
  QV_NEED_LOOPBACK_SERVER();
  TlsSetup tls{{}, param()};
  Rig rig(tls.server_args(), LocalService::echo(), [&](TunnelOptions &o) { tls.apply(o); });
  ASSERT_NE(rig.port, 0);
  UniqueFd user = connect_local(rig.port);
  ASSERT_TRUE(user.valid());
  auto echo = [&](uint8_t seed) {
    std::string data = pattern(0, 64u << 10, seed), back(data.size(), '\0');
    return send_all(user.get(), data) && read_all(user.get(), back.data(), back.size()) && back == data;
  };
  ASSERT_TRUE(echo(1));
  {
    // The GoAway and the new session are one log line each.
    qvtest::StderrCapture log;
    ASSERT_EQ(rig.server.command("goaway"), "ok");
    ASSERT_TRUE(rig.server.wait_event("login", 2, 5s));
    ASSERT_TRUE(rig.tunnel->wait_registered(2, 5s));
    EXPECT_TRUE(echo(2)) << "the user's connection stopped with the old session";
    const std::string text = log.stop();
    const char *verbose = getenv("QV_INTEROP_VERBOSE");
    if (!(verbose && *verbose == '1')) {
      std::vector<std::string> lines;
      for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        if (text.compare(at, 6, "[frp] ") == 0) lines.push_back(text.substr(at, nl - at));
      ASSERT_EQ(lines.size(), 2u) << text;
      EXPECT_EQ(lines[0], "[frp] GoAway from the server (code 0): logging in again at once");
      EXPECT_EQ(lines[1].rfind("[frp] proxy [interop] registered: ", 0), 0u) << lines[1];
    }
  }
  const auto asked = Clock::now();
  rig.tunnel.reset();  // qv_frp_stop, then the run's end
  EXPECT_LT(Clock::now() - asked, 5s);
  bool eof = false;
  timeval tv{10, 0};
  setsockopt(user.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b[256];
  ssize_t k;
  while ((k = recv(user.get(), b, sizeof b, 0)) > 0) {
  }
  eof = k == 0 || errno == ECONNRESET;
  EXPECT_TRUE(eof) << "the user's connection outlived the stop: " << std::strerror(errno);
}

// Every session gets a GoAway once registered: the first one is answered
// with a new session at once, the one after it (within seconds) with the
// back-off, so logins come at a walking pace.
TEST_P(InteropGoAwayOnly, ServerThatOnlySendsGoAwayMeetsTheBackOff) {
  QV_NEED_LOOPBACK_SERVER();
  LoopbackServer server({"-goaway-logins"});
  LocalService service(LocalService::echo());
  TunnelOptions o;
  o.server_port = server.port();
  o.local_port = service.port();
  Tunnel tunnel(o);
  const auto start = Clock::now();
  ASSERT_TRUE(server.wait_event("login", 2, 10s)) << tunnel.error();
  const auto second = Clock::now();
  // The third login waits for the back-off of 5 s.
  ASSERT_TRUE(server.wait_event("login", 3, 15s)) << tunnel.error();
  EXPECT_GE(Clock::now() - second, 4500ms) << "no back-off after the GoAway that came again";
  std::this_thread::sleep_until(start + 12s);
  const int logins = count(server, "login");
  EXPECT_LE(logins, 5) << "the client logs in without pause";
  EXPECT_GE(count(server, "goaway"), 2);
  EXPECT_NE(tunnel.error().find("yamux GoAway received"), std::string::npos) << tunnel.error();
  EXPECT_FALSE(tunnel.finished());
}

}  // namespace
}  // namespace qvinterop
