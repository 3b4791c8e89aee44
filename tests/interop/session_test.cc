// The session against the loopback frp server: the message bodies as the
// server received them, reconnecting after drops, GoAway and a server
// restart, refusals, the heartbeat verdict and a slow stream ACK.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "interop/loopback.h"

namespace qvinterop {
namespace {

// Keeps the order in which the members stand in the document, so comparing the result with a
// literal list checks order and count as well as names. A value that is not an object gives an
// empty list, because GetObject may not be called on one; the caller's comparison then fails with
// a readable message.
std::vector<std::string> member_names(const rapidjson::Value &v) {
  std::vector<std::string> out;
  if (!v.IsObject()) return out;
  for (auto &m : v.GetObject()) out.emplace_back(m.name.GetString());
  return out;
}

// Writer puts in no whitespace and keeps the member order, so the result can be searched for in a
// raw event line. GetString points into sb, and the returned std::string copies it before sb goes
// away.
std::string compact(const rapidjson::Value &v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return sb.GetString();
}

// An empty string passes too, so the caller checks the length on its own.
bool is_lower_hex(const std::string &s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The body of an event, checked to have come compactly: the event line
// holds it exactly as a compact writer puts it.
const rapidjson::Value &body_of(const Event &e) {
  const auto &body = e["body"];
  EXPECT_TRUE(body.IsObject()) << e.line;
  // The parsed body no longer shows how it was spaced, so the raw text is searched. A body that
  // arrived as {"a": 1} is rewritten as {"a":1}, which the line does not contain, and the check
  // fails.
  EXPECT_NE(e.line.find("\"body\":" + compact(body)), std::string::npos) << "body not compact: " << e.line;
  return body;
}

// The session's cases in both work-connection modes.
class InteropSession : public MuxModes {};

TEST_P(InteropSession, BodiesAsTheServerReceivedThem) {
  QV_NEED_LOOPBACK_SERVER();
  // The values are picked to show up in the events: two pooled work connections give the second
  // new_work_conn awaited below, and a heartbeat each second brings a ping well within its 20 s
  // wait.
  Rig rig({}, LocalService::echo(), [](TunnelOptions &o) {
    o.user = "alice";
    o.pool_count = 2;
    o.heartbeat_interval = 1;
  });
  ASSERT_NE(rig.port, 0);
  Event login, proxy, ping, work;
  ASSERT_TRUE(rig.server.wait_event("login", 1, 20s, &login));
  ASSERT_TRUE(rig.server.wait_event("new_proxy", 1, 20s, &proxy));
  ASSERT_TRUE(rig.server.wait_event("ping", 1, 20s, &ping));
  ASSERT_TRUE(rig.server.wait_event("new_work_conn", 2, 20s, &work));
  // Read after the waits, so the Login's timestamp is a little older than this; the tolerance of
  // 30 seconds takes in that gap.
  auto now = static_cast<int64_t>(time(nullptr));

  const auto &lb = body_of(login);
  EXPECT_EQ(member_names(lb), (std::vector<std::string>{"version", "hostname", "os", "arch", "privilege_key",
                                                         "timestamp", "pool_count", "user", "run_id"}));
  EXPECT_STREQ(lb["version"].GetString(), "0.68.1");
  EXPECT_STREQ(lb["os"].GetString(), "linux");
  EXPECT_STREQ(lb["arch"].GetString(), "amd64");
  EXPECT_TRUE(login.flag("key_ok")) << "the server did not accept the Login privilege key";
  ASSERT_TRUE(lb["timestamp"].IsInt64());
  EXPECT_NEAR(static_cast<double>(lb["timestamp"].GetInt64()), static_cast<double>(now), 30);
  EXPECT_EQ(lb["pool_count"].GetInt(), 2);
  EXPECT_STREQ(lb["user"].GetString(), "alice");
  // Copied out because the work connection's body and the tunnel's own run_id() are compared with
  // it further on. No -run-id was given to the server, so this is the id the client made up.
  std::string first_run_id = lb["run_id"].GetString();
  EXPECT_EQ(first_run_id.size(), 16u);
  EXPECT_TRUE(is_lower_hex(first_run_id)) << first_run_id;
  EXPECT_EQ(rig.tunnel->run_id(), first_run_id) << "the server echoed the client's run id";

  const auto &pb = body_of(proxy);
  EXPECT_EQ(member_names(pb), (std::vector<std::string>{"proxy_name", "proxy_type", "remote_port"}));
  // The name goes out as it is even though a user is set: "interop", not "alice.interop".
  EXPECT_STREQ(pb["proxy_name"].GetString(), "interop");
  EXPECT_STREQ(pb["proxy_type"].GetString(), "tcp");
  // Zero must still be written out; the member list above would be one short if the client left
  // out a zero port.
  EXPECT_EQ(pb["remote_port"].GetInt(), 0);

  const auto &hb = body_of(ping);
  EXPECT_EQ(member_names(hb), (std::vector<std::string>{"privilege_key", "timestamp"}));
  EXPECT_TRUE(ping.flag("key_ok")) << "the server did not accept the Ping privilege key";
  EXPECT_TRUE(hb["timestamp"].IsInt64());

  const auto &wb = body_of(work);
  EXPECT_EQ(member_names(wb), (std::vector<std::string>{"run_id", "privilege_key", "timestamp"}));
  EXPECT_EQ(std::string(wb["run_id"].GetString()), first_run_id);
  EXPECT_TRUE(work.flag("key_ok")) << "the server did not accept the NewWorkConn privilege key";
  EXPECT_TRUE(work.flag("run_id_ok"));
  EXPECT_TRUE(wb["timestamp"].IsInt64());

  EXPECT_TRUE(rig.server.events("bad_privilege_key").empty());
  EXPECT_TRUE(rig.server.events("unexpected_message").empty());
  // Pongs keep the tunnel alive.
  std::this_thread::sleep_for(3s);
  // One ping was already seen, and three seconds at one per second should bring about three more.
  // Asking for two in total leaves room for a slow machine while still proving that the heartbeat
  // repeats.
  EXPECT_GE(rig.server.events("ping").size(), 2u);
  EXPECT_TRUE(rig.tunnel->connected());
}

// One way to end a live control session: the command is sent to the loopback server, and error is
// a part of the message the client must report for it.
struct Break {
  const char *name;
  const char *command;
  const char *error;  // in qv_frp_strerror after the reconnect
};

// GoogleTest finds this by argument type and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const Break &c, std::ostream *os) { *os << c.name; }

class InteropReconnect : public MuxModesWith<Break> {};

// The server assigns its own run id; after the break the client logs in
// again with it, registers again and carries traffic.
TEST_P(InteropReconnect, ComesBackWithTheRunIdKept) {
  QV_NEED_LOOPBACK_SERVER();
  // An id that is plainly not 16 hex digits, so finding it in the tunnel proves that the client
  // took over the server's id and dropped its own.
  Rig rig({"-run-id", "server-given-7"}, LocalService::echo());
  ASSERT_NE(rig.port, 0);
  EXPECT_EQ(rig.tunnel->run_id(), "server-given-7");
  ASSERT_TRUE(round_trip(rig.port));
  ASSERT_EQ(rig.server.command(param().command), "ok");
  // Registrations are counted from the start of the tunnel: the Rig has already seen the first, so
  // the second is the one after the break.
  ASSERT_TRUE(rig.tunnel->wait_registered(2, 40s));
  Event again;
  ASSERT_TRUE(rig.server.wait_event("login", 2, 5s, &again));
  EXPECT_STREQ(again["body"]["run_id"].GetString(), "server-given-7");
  EXPECT_EQ(rig.tunnel->run_id(), "server-given-7");
  // The reason for the break stays readable after the new session is up, so it can be checked this
  // late.
  EXPECT_NE(rig.tunnel->error().find(param().error), std::string::npos) << rig.tunnel->error();
  // The port is asked for again instead of using rig.port, since with remote_port 0 the server
  // chooses anew at each registration.
  EXPECT_TRUE(round_trip(rig.server.proxy_port()));
}

// Four breaks times two work-connection modes, eight cases in all.
INSTANTIATE_TEST_SUITE_P(Breaks, InteropReconnect,
                         ::testing::Combine(::testing::Values(Break{"DropFin", "drop fin", "control connection lost"},
                                                              Break{"DropRst", "drop rst", "control connection lost"},
                                                              Break{"GoAway", "goaway", "yamux GoAway received"},
                                                              Break{"CloseControl", "close-control",
                                                                    "control stream closed by the server"}),
                                            ::testing::Bool()),
                         [](const auto &info) { return mux_case_name(info, [](const Break &b) { return b.name; }); });

TEST_P(InteropSession, ServerRestartOnTheSamePort) {
  QV_NEED_LOOPBACK_SERVER();
  Rig rig({}, LocalService::echo());
  ASSERT_NE(rig.port, 0);
  std::string run_id = rig.tunnel->run_id();
  // Saved before the stop, because the client keeps dialing this port and the new server process
  // must listen on the same one.
  int port = rig.server.port();
  EXPECT_EQ(rig.server.stop(), 0) << "exit status after SIGTERM";
  rig.server.restart({"-addr", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(rig.server.running());
  ASSERT_EQ(rig.server.port(), port);
  ASSERT_TRUE(rig.tunnel->wait_registered(2, 40s));
  // The new process knows nothing of the old session, so the id can only have survived in the
  // client, which sends it with its next Login.
  EXPECT_EQ(rig.tunnel->run_id(), run_id);
  EXPECT_TRUE(round_trip(rig.server.proxy_port()));
}

// One way for the server to turn the client away. An empty server_args starts a plain server, and
// an empty tweak leaves the client's options at their defaults.
struct Refusal {
  const char *name;
  std::vector<std::string> server_args;
  std::function<void(TunnelOptions &, int busy_port)> tweak;
  int code;           // qv_frp_run's result
  const char *error;  // in qv_frp_strerror
  const char *event;  // logged by the server
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class InteropRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(InteropRefusal, EndsTheRunWithTheReason) {
  QV_NEED_LOOPBACK_SERVER();
  const Refusal &r = GetParam();
  LoopbackServer server(r.server_args);
  // Lives until the end of the test, so its port stays taken while the client asks for it; the
  // other cases ignore it.
  qvtest::Listener busy;  // a port in use
  TunnelOptions o;
  // Calling an empty std::function throws, and the cases that change the server alone have none.
  if (r.tweak) r.tweak(o, busy.port());
  Ended end = run_to_end(server, o);
  ASSERT_TRUE(end.code.has_value()) << "qv_frp_run still running; last error: " << end.error;
  EXPECT_EQ(*end.code, r.code);
  EXPECT_NE(end.error.find(r.error), std::string::npos) << end.error;
  // Holds for the refused proxies too, where the Login had already been accepted: a session counts
  // as connected only once its proxy is registered.
  EXPECT_EQ(end.connect_count, 0);
  EXPECT_TRUE(server.wait_event(r.event, 1, 5s));
}

// Two refusals at login and two at the proxy, each with its own result code. The text for
// PortInUse stops before the number, because the busy port differs from run to run.
INSTANTIATE_TEST_SUITE_P(
    Cases, InteropRefusal,
    ::testing::Values(
        Refusal{"LoginRejected", {"-reject-login", "closed for maintenance"}, {}, QV_FRP_ELOGIN,
                "login rejected: closed for maintenance", "login_rejected"},
        Refusal{"WrongToken", {}, [](TunnelOptions &o, int) { o.token = "not-the-token"; }, QV_FRP_ELOGIN,
                "login rejected: authorization failed: invalid privilege key", "bad_privilege_key"},
        Refusal{"ProxyRejected", {"-reject-proxy", "no proxies today"}, {}, QV_FRP_EPROXY,
                "proxy rejected: no proxies today", "proxy_rejected"},
        Refusal{"PortInUse", {}, [](TunnelOptions &o, int busy) { o.remote_port = busy; }, QV_FRP_EPROXY, "proxy rejected: port ", "proxy_rejected"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(InteropSession, NoPongMeansReconnect) {
  QV_NEED_LOOPBACK_SERVER();
  // The server takes pings but never answers, so the client must give up after three seconds of
  // silence, about three pings in.
  Rig rig({"-no-pong"}, LocalService::echo(), [](TunnelOptions &o) {
    o.heartbeat_interval = 1;
    o.heartbeat_timeout = 3;
  });
  ASSERT_NE(rig.port, 0);
  ASSERT_TRUE(rig.server.wait_event("control_closed", 1, 20s));
  EXPECT_NE(rig.tunnel->error().find("heartbeat timeout (3 seconds)"), std::string::npos)
      << rig.tunnel->error();
  // The new session gets no pongs either, but it registers before its own timeout can run out, and
  // that second registration is what is awaited.
  EXPECT_TRUE(rig.tunnel->wait_registered(2, 30s));
}

TEST_P(InteropSession, SlowStreamAcknowledgements) {
  QV_NEED_LOOPBACK_SERVER();
  // Every stream open, the control stream's and each work stream's, waits
  // 1.5 s for its ACK while the server's keepalive pings run.
  Rig rig({"-ack-delay", "1500ms", "-keepalive", "200ms"}, LocalService::echo());
  ASSERT_NE(rig.port, 0);
  EXPECT_TRUE(round_trip(rig.port));
  EXPECT_TRUE(round_trip(rig.port, 100000, 2));
  // Each ACK takes longer than seven keepalive intervals (1500 ms against 200 ms), yet the client
  // must wait it out on the first session and not take the delay for a dead connection.
  EXPECT_EQ(rig.tunnel->connect_count(), 1);
  EXPECT_TRUE(rig.server.events("keepalive_failed").empty());
}

QV_MUX_MODES(InteropSession);

}  // namespace
}  // namespace qvinterop

namespace {

// remote_port 0: the server picks the port, and the client names it as the
// server did; a user reaches the service there.
TEST(InteropSession, PublicAddressTheServerChose) {
  QV_NEED_LOOPBACK_SERVER();
  qvinterop::Rig rig({}, qvinterop::echo_handler);
  ASSERT_GT(rig.port, 0);
  // The address has no host part, for example ":40001" when the server picked port 40001.
  EXPECT_EQ(std::string(qv_frp_remote_addr(rig.tunnel->get())), ":" + std::to_string(rig.port));
  EXPECT_TRUE(qvinterop::round_trip(rig.port, 100000));
  qv_frp_stats s;
  ASSERT_EQ(qv_frp_get_stats(rig.tunnel->get(), &s, sizeof s), 0);
  // The single round trip above is the whole traffic, so the count is exact: protocol messages on
  // the work connection must not be counted in.
  EXPECT_EQ(s.bytes_to_local, 100000u);
}

}  // namespace
