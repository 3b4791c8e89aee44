// TLS against the loopback frp server: its generated CA trusted through
// qv_frp_set_tls_ca_file, the connections it must refuse, and client
// certificates (mutual TLS) over TLS 1.2 and 1.3.
#include "interop/loopback.h"

#ifdef QV_TLS_MBEDTLS
#include <mbedtls/version.h>
#endif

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

// ---- Client certificates ----

// The version a server of at most `version` runs with this build's client:
// TLS 1.3 is there on every back end but mbed TLS 2.
std::string negotiated(const std::string &version) {
#if defined(QV_TLS_MBEDTLS) && MBEDTLS_VERSION_MAJOR < 3
  (void)version;
  return "1.2";
#else
  return version;
#endif
}

// The server of a folder, requiring a client certificate of the folder's
// CA, at most the given version.
std::vector<std::string> mtls_args(const TlsFolder &tls, const char *version) {
  return {"-tls-dir", tls.dir.path(), "-tls-client-ca", tls.ca(), "-tls-max-version", version};
}

void trust_folder(const TlsFolder &tls, TunnelOptions &o) {
  o.use_tls = true;
  o.ca_file = tls.ca();
  o.server_name = "localhost";
}

// The folder's files, made by a server that ran on it once.
void make_files(const TlsFolder &tls) { LoopbackServer maker({"-tls-dir", tls.dir.path()}); }

class InteropTlsResume : public ::testing::TestWithParam<const char *> {};

// Users one after the other, each on a work connection of its own that
// the server has closed (without a close-notify) before the next comes:
// every work connection resumes a session (the control connection's, or
// one a work connection brought since) instead of a full handshake.
TEST_P(InteropTlsResume, EveryWorkConnectionResumesASession) {
  QV_NEED_LOOPBACK_SERVER();
  TlsFolder tls;
  auto answer_and_close = [](int fd) {
    char buf[64];
    if (qvloop::read_all(fd, buf, sizeof buf)) (void)qvloop::write_all(fd, buf, sizeof buf);
  };
  Rig rig({"-tls-dir", tls.dir.path(), "-tls-max-version", GetParam(), "-close-finished"}, answer_and_close,
          [&](TunnelOptions &o) { trust_folder(tls, o); });
  ASSERT_NE(rig.port, 0);
  for (int i = 0; i < 6; ++i) {
    // A request, its answer, and the end that follows it.
    UniqueFd user = connect_local(rig.port);
    ASSERT_TRUE(user.valid());
    const std::string data = pattern(0, 64, static_cast<uint8_t>(i));
    std::string back(64, '\0');
    ASSERT_TRUE(send_all(user.get(), data));
    ASSERT_TRUE(read_all(user.get(), back.data(), back.size())) << "user " << i;
    EXPECT_EQ(data, back);
    char b;
    EXPECT_EQ(0, recv(user.get(), &b, 1, 0)) << "user " << i << ": the end did not come";
    user = UniqueFd();
    // Its work connection is gone before the next user comes.
    ASSERT_TRUE(rig.server.wait_event("conn_closed", i + 1)) << "user " << i;
  }
  auto conns = rig.server.events("conn");
  ASSERT_GE(conns.size(), 7u);
  EXPECT_FALSE(conns[0].flag("tls_resumed")) << "the control connection: " << conns[0].line;
  for (size_t i = 1; i < conns.size(); ++i) {
    EXPECT_EQ(conns[i].str("tls_version"), negotiated(GetParam())) << conns[i].line;
    EXPECT_TRUE(conns[i].flag("tls_resumed")) << conns[i].line;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, InteropTlsResume, ::testing::Values("1.2", "1.3"),
                         [](const auto &info) { return std::string(std::string(info.param) == "1.2" ? "Tls12" : "Tls13"); });

class InteropMutualTls : public MuxModesWith<const char *> {};

TEST_P(InteropMutualTls, EveryConnectionPresentsTheClientCertificate) {
  QV_NEED_LOOPBACK_SERVER();
  const char *version = param();
  TlsFolder tls;
  make_files(tls);
  Rig rig(mtls_args(tls, version), LocalService::echo(), [&](TunnelOptions &o) {
    trust_folder(tls, o);
    o.cert_file = tls.dir.file("client.pem");
    o.key_file = tls.dir.file("client.key");
  });
  ASSERT_NE(rig.port, 0);
  // Users at once, each served by a work connection of its own.
  std::vector<std::future<bool>> users;
  for (int i = 0; i < 3; ++i)
    users.push_back(std::async(std::launch::async, [port = rig.port, i]() -> bool { return static_cast<bool>(round_trip(port, 200000 + i, static_cast<uint8_t>(i))); }));
  for (auto &u : users) EXPECT_TRUE(u.get());
  auto conns = rig.server.events("conn");
  ASSERT_GE(conns.size(), mux() ? 1u : 4u);
  for (auto &c : conns) {
    EXPECT_TRUE(c.flag("tls")) << c.line;
    EXPECT_EQ(c.str("client_cert"), "quenvale loopback client") << c.line;
    EXPECT_EQ(c.str("tls_version"), negotiated(version)) << c.line;
  }
  EXPECT_TRUE(rig.server.events("tls_failed").empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, InteropMutualTls,
                         ::testing::Combine(::testing::Values("1.2", "1.3"), ::testing::Bool()),
                         [](const auto &info) {
                           return mux_case_name(info, [](const char *v) {
                             return std::string(v) == "1.2" ? "Tls12" : "Tls13";
                           });
                         });

struct CertRefused {
  const char *name;
  const char *version;
  const char *cert;  // the folder's files presented ("": none)
  const char *note;
  const char *server_error;  // what the server's tls_failed event says
};

void PrintTo(const CertRefused &c, std::ostream *os) { *os << c.name; }

class InteropMutualTlsRefused : public ::testing::TestWithParam<CertRefused> {};

TEST_P(InteropMutualTlsRefused, TheErrorNamesTheHandshakeAndTheCertificate) {
  QV_NEED_LOOPBACK_SERVER();
  const CertRefused &r = GetParam();
  TlsFolder tls;
  make_files(tls);
  LoopbackServer server(mtls_args(tls, r.version));
  TunnelOptions o;
  trust_folder(tls, o);
  o.no_reconnect = true;
  if (r.cert[0]) {
    o.cert_file = tls.dir.file(std::string(r.cert) + ".pem");
    o.key_file = tls.dir.file(std::string(r.cert) + ".key");
  }
  Ended end = run_to_end(server, o);
  ASSERT_TRUE(end.code.has_value()) << "qv_frp_run still running; last error: " << end.error;
  EXPECT_EQ(*end.code, 0);
  EXPECT_EQ(end.connect_count, 0);
  // Go answers both with bad_certificate.
  EXPECT_EQ(end.error, std::string("TLS handshake failed: ") + r.note);
  EXPECT_TRUE(server.wait_event("tls_failed", 1, 5s));
  auto failed = server.events("tls_failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed[0].str("error").find(r.server_error), std::string::npos) << failed[0].line;
  EXPECT_TRUE(server.events("login").empty());
}

constexpr char kAsks[] =
    "-0x7580 (the server asks for a client certificate; set tls_cert_file and tls_key_file)";
constexpr char kRefused[] = "-0x7780 (the server refused the client certificate)";

INSTANTIATE_TEST_SUITE_P(
    Cases, InteropMutualTlsRefused,
    ::testing::Values(CertRefused{"NoneTls12", "1.2", "", kAsks, "didn't provide a certificate"},
                      CertRefused{"NoneTls13", "1.3", "", kAsks, "didn't provide a certificate"},
                      CertRefused{"OtherCaTls12", "1.2", "other-client", kRefused, "unknown authority"},
                      CertRefused{"OtherCaTls13", "1.3", "other-client", kRefused, "unknown authority"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvinterop
