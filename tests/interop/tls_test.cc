// TLS against the loopback frp server: its generated CA trusted through
// qv_frp_set_tls_ca_file, and the connections it must refuse.
#include "interop/loopback.h"

namespace qvinterop {
namespace {

// A folder that the loopback server fills with a CA and a certificate for
// 127.0.0.1 and localhost.
struct TlsFolder {
  qvtest::TempDir dir;
  std::string ca() const { return dir.file("ca.pem"); }
};

class InteropTls : public MuxModes {};

TEST_P(InteropTls, GeneratedCaTrustedThroughTheSetter) {
  QV_NEED_LOOPBACK_SERVER();
  TlsFolder tls;
  Rig rig({"-tls-dir", tls.dir.path()}, LocalService::echo(), [&](TunnelOptions &o) {
    o.use_tls = true;
    o.ca_file = tls.ca();
    o.server_name = "localhost";
  });
  ASSERT_NE(rig.port, 0);
  EXPECT_TRUE(round_trip(rig.port, 300000));
  // Control and work connection both went through TLS (with tcp_mux the
  // work connection is a stream of the control connection).
  auto conns = rig.server.events("conn");
  ASSERT_GE(conns.size(), mux() ? 1u : 2u);
  for (auto &c : conns) EXPECT_TRUE(c.flag("tls")) << c.line;
  EXPECT_TRUE(rig.server.events("tls_failed").empty());
}

QV_MUX_MODES(InteropTls);

struct Refused {
  const char *name;
  bool other_ca;            // trust a CA that did not sign the server
  const char *server_name;  // empty: server_addr
  bool server_tls;          // the server accepts TLS at all
  const char *event;        // what the server logs
};

void PrintTo(const Refused &c, std::ostream *os) { *os << c.name; }

class InteropTlsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(InteropTlsRefused, NoSession) {
  QV_NEED_LOOPBACK_SERVER();
  const Refused &r = GetParam();
  TlsFolder tls, other;
  {
    LoopbackServer maker({"-tls-dir", other.dir.path()});  // makes the unrelated CA
  }
  std::vector<std::string> args;
  if (r.server_tls) args = {"-tls-dir", tls.dir.path()};
  LoopbackServer server(args);
  TunnelOptions o;
  o.use_tls = true;
  o.no_reconnect = true;
  o.ca_file = r.other_ca ? other.ca() : tls.ca();
  ASSERT_NE(qvtest::read_file(o.ca_file).find("CERTIFICATE"), std::string::npos);
  o.server_name = r.server_name;
  Ended end = run_to_end(server, o);
  ASSERT_TRUE(end.code.has_value()) << "qv_frp_run still running; last error: " << end.error;
  EXPECT_EQ(*end.code, 0);
  EXPECT_EQ(end.connect_count, 0);
  EXPECT_NE(end.error.find("TLS handshake failed"), std::string::npos) << end.error;
  EXPECT_TRUE(server.wait_event(r.event, 1, 5s));
  EXPECT_TRUE(server.events("login").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, InteropTlsRefused,
                         ::testing::Values(Refused{"UntrustedCertificate", true, "localhost", true, "tls_failed"},
                                           Refused{"WrongName", false, "wrong.example", true, "tls_failed"},
                                           Refused{"PlainServer", true, "localhost", false, "tls_refused"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvinterop
