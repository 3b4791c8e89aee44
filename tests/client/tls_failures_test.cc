// TLS connects that fail, against local servers that refuse the client
// (a certificate out of its dates, an old protocol version) or that break
// off below TLS (text that is not TLS, a close or a reset in the middle of
// the handshake): each ends with its own code in the same text and log
// line, nothing left open. And the versions a server may insist on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "client/connect.h"
#include "test_peers.h"

#include "tls/tls.h"

namespace {

using namespace qvtest;

std::string handshake_text(int code) {
  char buf[64];
  snprintf(buf, sizeof buf, "TLS handshake failed: -0x%04x", static_cast<unsigned>(-code));
  return buf;
}

// The connect of a TLS client to 127.0.0.1:port trusting the test CA and
// expecting "server.test", with its log.
struct Attempt {
  ClientHandle c;
  int rc = 0;
  std::string log;

  Attempt(int port, const TestPki &pki) : c(port, pki.ca_file, "server.test") {
    c->verbose = 1;
    // Longer than any case needs, shorter than a hang.
    c->tls_handshake_limit_ms = 10000;
    StderrCapture err;
    rc = connect_server(c.c);
    log = err.stop();
  }
};

// What every failed handshake leaves: QV_FRP_EIO, the code in the error
// text and in the log line, and no socket or TLS state behind it.
void expect_failed_with(const Attempt &a, int code) {
  EXPECT_EQ(a.rc, QV_FRP_EIO);
  EXPECT_EQ(a.c->last_error.c_str(), handshake_text(code));
  EXPECT_NE(a.log.find("[frp] TLS handshake failed: " + handshake_text(code) + "\n"),
            std::string::npos)
      << a.log;
  EXPECT_EQ(a.c->sock, -1);
  EXPECT_EQ(a.c->tls_active, 0u);
}

// ---- Servers that refuse the client ----

struct RefusalCase {
  const char *name;
  long valid_from_s, valid_until_s;  // the server certificate's dates, from now
  TlsServer::Limits limits;
  int expect;
};

constexpr long kDay = 86400;

// A server that answers with a version below the client's least (TLS 1.1
// for 1.2) does not alert: the client refuses its hello itself.
const RefusalCase kRefusalCases[] = {
    {"CertificateExpired", -10 * kDay, -kDay, {}, kTlsErrVerify},
    {"CertificateNotYetValid", kDay, 10 * kDay, {}, kTlsErrVerify},
    // A server of TLS 1.1 at most (security level 0, so that OpenSSL runs it).
    {"ServerOfTls11Only", -kDay, kDay, {TLS1_1_VERSION, TLS1_1_VERSION, 0}, kTlsErrVersion},
};

void PrintTo(const RefusalCase &tc, std::ostream *os) { *os << tc.name; }

class TlsRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TlsRefused, FailsWithItsCodeAndLeavesNothingOpen) {
  const RefusalCase &tc = GetParam();
  TestPki pki;
  KeyCert cert = pki.server_dated("server.test", tc.valid_from_s, tc.valid_until_s);
  const int fds_before = open_fd_count();
  {
    TlsServer server(cert, tc.limits);
    Attempt a(server.port(), pki);
    expect_failed_with(a, tc.expect);
    server.join();
    EXPECT_EQ(server.marker(), kTlsMarkerByte);
    EXPECT_FALSE(server.handshake_ok());
  }
  EXPECT_EQ(open_fd_count(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsRefused, ::testing::ValuesIn(kRefusalCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Servers that break off below TLS ----

const std::string kHttpError =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
    "Connection: close\r\n\r\nBad Request\n";

struct BreakCase {
  const char *name;
  // What the peer does once it has read the marker and the client hello.
  HelloPeer::Script script;
  int expect;
};

// The first half of a real server's answer to the hello (cut inside its
// records), sent; the whole flight must be longer than one record header.
bool send_half_flight(int fd, const std::string &hello) {
  TestPki pki;
  const std::string flight = server_first_flight(pki.server("server.test"), hello);
  EXPECT_GT(flight.size(), 10u);
  return HelloPeer::send_text(fd, flight.substr(0, flight.size() / 2));
}

const BreakCase kBreakCases[] = {
    {"HttpErrorTextThenClose",
     [](HelloPeer &, int fd, const std::string &) { HelloPeer::send_text(fd, kHttpError); },
     kTlsErrNotTls},
    {"HttpErrorTextStayingOpen",
     [](HelloPeer &p, int fd, const std::string &) {
       if (HelloPeer::send_text(fd, kHttpError)) p.wait_for_close(fd);
     },
     kTlsErrNotTls},
    {"FatalAlertForTheHello",
     [](HelloPeer &p, int fd, const std::string &) {
       // handshake_failure (40), fatal, in a TLS 1.2 record.
       if (HelloPeer::send_text(fd, std::string("\x15\x03\x03\x00\x02\x02\x28", 7)))
         p.wait_for_close(fd);
     },
     kTlsErrAlert},
    {"CloseAfterTheHello", [](HelloPeer &, int, const std::string &) {}, kTlsErrClosed},
    {"CloseInsideTheFirstFlight",
     [](HelloPeer &, int fd, const std::string &hello) { send_half_flight(fd, hello); },
     kTlsErrClosed},
    {"ResetAfterTheHello",
     [](HelloPeer &, int fd, const std::string &) { HelloPeer::reset_on_close(fd); },
     kTlsErrRecv},
    {"ResetInsideTheFirstFlight",
     [](HelloPeer &, int fd, const std::string &hello) {
       if (send_half_flight(fd, hello)) HelloPeer::reset_on_close(fd);
     },
     kTlsErrRecv},
};

void PrintTo(const BreakCase &tc, std::ostream *os) { *os << tc.name; }

class TlsBrokenOff : public ::testing::TestWithParam<BreakCase> {};

TEST_P(TlsBrokenOff, FailsWithItsCodeAndLeavesNothingOpen) {
  const BreakCase &tc = GetParam();
  TestPki pki;
  const int fds_before = open_fd_count();
  {
    HelloPeer peer(tc.script);
    Attempt a(peer.port(), pki);
    expect_failed_with(a, tc.expect);
    EXPECT_EQ(peer.marker(), kTlsMarkerByte);
    EXPECT_GT(peer.hello_size(), 5u);  // it broke off after the client's hello
  }
  EXPECT_EQ(open_fd_count(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsBrokenOff, ::testing::ValuesIn(kBreakCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The versions a server may insist on ----

struct VersionCase {
  const char *name;
  TlsServer::Limits limits;
  const char *version;  // as the client logs it
};

// TLS 1.3 is there on every back end but mbed TLS 2.
bool client_has_tls13() { return std::string(tls_backend_name()).rfind("mbed TLS 2.", 0) != 0; }

const VersionCase kVersionCases[] = {
    {"Tls12Only", {TLS1_2_VERSION, TLS1_2_VERSION, -1}, "TLSv1.2"},
    {"Tls13Only", {TLS1_3_VERSION, TLS1_3_VERSION, -1}, "TLSv1.3"},
};

void PrintTo(const VersionCase &tc, std::ostream *os) { *os << tc.name; }

class TlsVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(TlsVersion, HandshakeCompletesWithThatVersion) {
  const VersionCase &tc = GetParam();
  TestPki pki;
  KeyCert cert = pki.server("server.test");
  const int fds_before = open_fd_count();
  if (std::string(tc.version) == "TLSv1.3" && !client_has_tls13()) {
    // A client without that version is refused with the server's alert.
    {
      TlsServer server(cert, tc.limits);
      Attempt a(server.port(), pki);
      expect_failed_with(a, kTlsErrVersion);
    }
    EXPECT_EQ(open_fd_count(), fds_before);
    return;
  }
  {
    TlsServer server(cert, tc.limits);
    Attempt a(server.port(), pki);
    ASSERT_EQ(a.rc, 0) << a.c->last_error.c_str() << "\n" << a.log;
    EXPECT_EQ(a.c->tls_active, 1u);
    EXPECT_NE(a.log.find(std::string("[frp] TLS: handshake complete (") + tc.version + ")\n"),
              std::string::npos)
        << a.log;
    disconnect(a.c.c);
    server.join();
    EXPECT_TRUE(server.handshake_ok());
    EXPECT_EQ(a.c->sock, -1);
  }
  EXPECT_EQ(open_fd_count(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsVersion, ::testing::ValuesIn(kVersionCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
