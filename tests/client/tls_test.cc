// The TLS connect against a local TLS test server: verification of the
// chain and the name, a missing CA, the bounded handshake, the CA bundle
// search, and that failures leave nothing open.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "client/connect.h"
#include "test_peers.h"

namespace {

using namespace qvtest;
using std::chrono::steady_clock;

// mbed TLS codes are negative, so the code is negated before it is printed as hex and the minus
// sign is put back by the format: -0x2700 becomes "TLS handshake failed: -0x2700". The tests
// compare this text exactly with last_error.
std::string handshake_text(int code) {
  char buf[64];
  snprintf(buf, sizeof buf, "TLS handshake failed: -0x%04x", static_cast<unsigned>(-code));
  return buf;
}

struct VerifyCase {
  const char *name;
  const char *addr;         // what the client dials
  const char *cert_name;    // the name in the server's certificate
  bool cert_by_other_ca;    // signed by a CA the client does not trust
  const char *server_name;  // set with qv_frp_set_tls_server_name ("" = default)
  bool ca_file_missing;     // the configured CA file does not exist
  int expect;               // 0, or the failure code
};

const VerifyCase kVerifyCases[] = {
    {"TrustedNameFromSetter", "127.0.0.1", "server.test", false, "server.test", false, 0},
    {"TrustedNameIsServerAddr", "localhost", "localhost", false, "", false, 0},
    {"CertificateForOtherName", "127.0.0.1", "other.test", false, "server.test", false,
     kTlsErrVerify},
    {"ServerAddrIsNotCertName", "127.0.0.1", "localhost", false, "", false,
     kTlsErrVerify},
    {"AddressEntryForServerAddr", "127.0.0.1", "IP:127.0.0.1", false, "", false, 0},
    // An address is matched against address entries alone, not against a
    // DNS entry or common name that spells it.
    {"DnsEntrySpellingTheAddress", "127.0.0.1", "127.0.0.1", false, "", false, kTlsErrVerify},
    {"AddressEntryForOtherAddress", "127.0.0.1", "IP:127.0.0.2", false, "", false,
     kTlsErrVerify},
    {"UnknownCa", "127.0.0.1", "server.test", true, "server.test", false,
     kTlsErrVerify},
    {"NoBundle", "127.0.0.1", "server.test", false, "server.test", true,
     kTlsErrNoCa},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VerifyCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const VerifyCase &tc, std::ostream *os) { *os << tc.name; }

class TlsVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(TlsVerify, HandshakeVerifiesChainAndName) {
  const VerifyCase &tc = GetParam();
  TestPki pki;
  KeyCert cert = pki.server(tc.cert_name, tc.cert_by_other_ca);
  // Counted before the server and client exist. Both live in the inner block, so by the second
  // count the client is closed and the server thread joined.
  const int fds_before = open_fd_count();
  {
    TlsServer server(cert, nullptr);
    ClientHandle c(server.port(), tc.ca_file_missing ? pki.dir.file("missing.pem") : pki.ca_file,
                   tc.server_name, tc.addr);
    c->verbose = 1;
    StderrCapture err;
    int rc = connect_server(c.c);
    std::string log = err.stop();

    if (tc.expect == 0) {
      ASSERT_EQ(rc, 0) << c->last_error.c_str() << "\n" << log;
      EXPECT_EQ(c->tls_active, 1u);
      EXPECT_EQ(c->ca_loaded, 1u);
      EXPECT_NE(log.find("[frp] TLS: sent marker byte 0x17\n"), std::string::npos) << log;
      EXPECT_NE(log.find("[frp] TLS: loaded CA certs from " + pki.ca_file + "\n"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("[frp] TLS: handshake complete (TLSv1."), std::string::npos) << log;
      // The short handshake rounds are gone: reads wait the full 30 s again.
      timeval tv{};
      socklen_t len = sizeof tv;
      ASSERT_EQ(getsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
      EXPECT_EQ(tv.tv_sec, kRecvTimeoutSec);
      EXPECT_EQ(tv.tv_usec, 0);
      // Disconnect comes before join: with no script the server thread waits for the client to
      // close. The join in turn has to precede handshake_ok, since the client can finish its side
      // before the server thread sets the flag.
      disconnect(c.c);
      server.join();
      EXPECT_TRUE(server.handshake_ok());
    } else {
      // The return value is the same for every handshake failure; only last_error tells which one
      // it was.
      EXPECT_EQ(rc, QV_FRP_EIO);
      EXPECT_STREQ(c->last_error.c_str(), handshake_text(tc.expect).c_str());
      EXPECT_NE(log.find("[frp] TLS handshake failed: " + handshake_text(tc.expect) + "\n"),
                std::string::npos)
          << log;
      if (tc.ca_file_missing) {
        EXPECT_NE(log.find("[frp] TLS: warning: cannot load CA file"), std::string::npos) << log;
      }
    }
    // These hold on both paths: after a success because disconnect ran, after a failure because
    // connect_server cleaned up by itself. The server stores the marker before its handshake
    // starts, so it is there even when that fails.
    EXPECT_EQ(server.marker(), kTlsMarkerByte);
    EXPECT_EQ(c->sock, -1);
    EXPECT_EQ(c->tls_active, 0u);
    EXPECT_EQ(c->ca_loaded, 0u);
  }
  EXPECT_EQ(open_fd_count(), fds_before);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TlsVerify, ::testing::ValuesIn(kVerifyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Tls, SystemBundleDoesNotTrustTheTestCa) {
  TestPki pki;
  TlsServer server(pki.server("server.test"), nullptr);
  ClientHandle c(server.port(), "", "server.test");
  StderrCapture err;
  EXPECT_EQ(connect_server(c.c), QV_FRP_EIO);
  err.stop();
  // Unknown CA with a bundle on the machine, no CA chain without one.
  std::string text = c->last_error.c_str();
  EXPECT_TRUE(text == handshake_text(kTlsErrVerify) ||
              text == handshake_text(kTlsErrNoCa))
      << text;
  EXPECT_EQ(c->sock, -1);
}

// A server that accepts and then never answers the client hello.
class SilentServer : public ::testing::Test {
 protected:
  // Declaration order matters: the server's certificate comes from pki and the client needs the
  // server's port. Destruction runs the other way, so the client closes first.
  TestPki pki;
  TlsServer server{pki.server("server.test"), nullptr, /*silent=*/true};
  ClientHandle c{server.port(), pki.ca_file, "server.test"};
};

TEST_F(SilentServer, HandshakeGivesUpAtItsLimit) {
  c->tls_handshake_limit_ms = 600;
  StderrCapture err;
  auto start = steady_clock::now();
  EXPECT_EQ(connect_server(c.c), QV_FRP_EIO);
  auto took = steady_clock::now() - start;
  err.stop();
  EXPECT_STREQ(c->last_error.c_str(), handshake_text(kTlsErrTimeout).c_str());
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::seconds(kRecvTimeoutSec));
  EXPECT_EQ(c->sock, -1);
  EXPECT_EQ(server.marker(), kTlsMarkerByte);
}

TEST_F(SilentServer, HandshakeEndsOnStop) {
  ASSERT_EQ(c->tls_handshake_limit_ms, kTlsHandshakeLimitMs);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    qv_frp_stop(c.c);
  });
  StderrCapture err;
  auto start = steady_clock::now();
  int rc = connect_server(c.c);
  auto took = steady_clock::now() - start;
  stopper.join();
  err.stop();
  EXPECT_EQ(rc, QV_FRP_EIO);
  EXPECT_STREQ(c->last_error.c_str(), handshake_text(kTlsErrStopped).c_str());
  EXPECT_LT(took, std::chrono::seconds(kRecvTimeoutSec));
  EXPECT_EQ(c->sock, -1);
  EXPECT_EQ(c->tls_active, 0u);
}

// ---- CA bundle search ----

TEST(CaBundle, FirstCompleteFileEndsTheSearchAndKeepsEarlierPartialOnes) {
  TestPki pki;
  std::string missing = pki.dir.file("missing.pem");
  std::string partial = pki.dir.file("partial.pem");
  std::string whole = pki.dir.file("whole.pem");
  // One good certificate followed by a block that is not a certificate.
  write_file(partial, to_pem(pki.ca.cert.get()) +
                          "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  write_file(whole, to_pem(pki.other_ca.cert.get()));

  struct Case {
    std::vector<const char *> paths;
    const char *expect_from;
    int certs;
  } cases[] = {
      {{missing.c_str(), partial.c_str(), whole.c_str(), partial.c_str()}, whole.c_str(), 2},
      {{whole.c_str(), partial.c_str()}, whole.c_str(), 1},
      {{missing.c_str(), partial.c_str()}, nullptr, 0},
      {{}, nullptr, 0},
  };
  for (const Case &tc : cases) {
    const char *from = nullptr;
    TlsTrust *trust = tls_trust_load(tc.paths, &from);
    EXPECT_EQ(trust != nullptr, tc.expect_from != nullptr);
    EXPECT_EQ(from, tc.expect_from);
    EXPECT_EQ(tls_trust_count(trust), tc.certs);
    tls_trust_free(trust);
  }
}

}  // namespace
