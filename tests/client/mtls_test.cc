// Client certificates (mutual TLS): the files the setter refuses, each
// refusal naming its file, and the handshakes against a test server that
// requires a certificate: a good one, none, one of another CA, an expired
// one, over TLS 1.2 and 1.3 (where the server's verdict comes after the
// client's handshake, with its first read).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include "client/connect.h"
#include "client/control_io.h"
#include "test_peers.h"
#include "tls/tls.h"

namespace {

using namespace qvtest;

constexpr long kDay = 86400;
constexpr char kClientName[] = "quenvale test client";
constexpr char kRefusedNote[] = " (the server refused the client certificate)";
constexpr char kRequiredNote[] =
    " (the server asks for a client certificate; set tls_cert_file and tls_key_file)";

std::string handshake_text(int code, const char *note) {
  char buf[64];
  snprintf(buf, sizeof buf, "TLS handshake failed: -0x%04x", static_cast<unsigned>(-code));
  return buf + std::string(note);
}

std::string pem_of(const KeyCert &kc) { return to_pem(kc.cert.get()); }

// kc's key in PEM, encrypted with a passphrase: PKCS #8 or the traditional
// form with its Proc-Type header.
std::string encrypted_key(const KeyCert &kc, bool pkcs8) {
  BIO *b = BIO_new(BIO_s_mem());
  static const char pass[] = "passphrase";
  auto *p = reinterpret_cast<const unsigned char *>(pass);
  if (pkcs8)
    PEM_write_bio_PKCS8PrivateKey(b, kc.key.get(), EVP_aes_256_cbc(), pass, sizeof pass - 1, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey_traditional(b, kc.key.get(), EVP_aes_128_cbc(), p, sizeof pass - 1, nullptr,
                                         nullptr);
  char *data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// ---- The files the setter takes and refuses ----

// The files of one case, written into the test's directory: the texts
// given (an empty one is not written) or a folder.
struct FileSet {
  std::string cert_text, key_text;
  bool cert_is_folder = false;
};

struct FileCase {
  const char *name;
  FileSet (*make)(const TestPki &pki);
  // The refusal, with {cert} and {key} for the paths; empty: accepted.
  const char *expect;
};

FileSet good_pair(const TestPki &pki) {
  KeyCert c = pki.client(kClientName);
  return {pem_of(c), to_pem(c.key.get())};
}

const FileCase kFileCases[] = {
    {"GoodPair", good_pair, ""},
    {"ChainInTheCertFileAndBothInTheKeyFile",
     [](const TestPki &pki) {
       KeyCert c = pki.client(kClientName);
       return FileSet{"leaf:\n" + pem_of(c) + pem_of(pki.ca), pem_of(c) + to_pem(c.key.get())};
     },
     ""},
    {"CertFileMissing",
     [](const TestPki &pki) { return FileSet{"", good_pair(pki).key_text}; },
     "cannot read tls_cert_file {cert}: No such file or directory"},
    {"KeyFileMissing",
     [](const TestPki &pki) { return FileSet{good_pair(pki).cert_text, ""}; },
     "cannot read tls_key_file {key}: No such file or directory"},
    {"CertFileIsAFolder",
     [](const TestPki &pki) { return FileSet{"", good_pair(pki).key_text, true}; },
     "cannot read tls_cert_file {cert}: Is a directory"},
    {"CertFileNotPem",
     [](const TestPki &pki) { return FileSet{"just some text\n", good_pair(pki).key_text}; },
     "tls_cert_file {cert} holds no PEM certificate"},
    {"KeyGivenAsTheCertFile",
     [](const TestPki &pki) {
       FileSet g = good_pair(pki);
       return FileSet{g.key_text, g.key_text};
     },
     "tls_cert_file {cert} holds no PEM certificate"},
    {"CertGivenAsTheKeyFile",
     [](const TestPki &pki) {
       FileSet g = good_pair(pki);
       return FileSet{g.cert_text, g.cert_text};
     },
     "tls_key_file {key} holds no PEM private key"},
    {"KeyOfAnotherCertificate",
     [](const TestPki &pki) {
       KeyCert a = pki.client(kClientName), b = pki.client(kClientName);
       return FileSet{pem_of(a), to_pem(b.key.get())};
     },
     "the private key in tls_key_file {key} does not belong to the certificate in tls_cert_file "
     "{cert}"},
    {"EncryptedPkcs8Key",
     [](const TestPki &pki) {
       KeyCert c = pki.client(kClientName);
       return FileSet{pem_of(c), encrypted_key(c, true)};
     },
     "cannot read tls_key_file {key}: the private key is encrypted (a key with a passphrase is "
     "not supported)"},
    {"EncryptedTraditionalKey",
     [](const TestPki &pki) {
       KeyCert c = pki.client(kClientName);
       return FileSet{pem_of(c), encrypted_key(c, false)};
     },
     "cannot read tls_key_file {key}: the private key is encrypted (a key with a passphrase is "
     "not supported)"},
    {"CertificateThatDoesNotParse",
     [](const TestPki &pki) {
       return FileSet{"-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n",
                      good_pair(pki).key_text};
     },
     "tls_cert_file {cert} holds a certificate that does not parse"},
    {"KeyThatDoesNotParse",
     [](const TestPki &pki) {
       return FileSet{good_pair(pki).cert_text,
                      "-----BEGIN PRIVATE KEY-----\nAAAAAAAA\n-----END PRIVATE KEY-----\n"};
     },
     "tls_key_file {key} holds a private key that does not parse"},
    {"EmptyFiles", [](const TestPki &) { return FileSet{"\n", "\n"}; },
     "tls_cert_file {cert} holds no PEM certificate"},
};

void PrintTo(const FileCase &tc, std::ostream *os) { *os << tc.name; }

std::string with_paths(std::string text, const std::string &cert, const std::string &key) {
  for (auto [mark, path] : {std::pair<std::string, std::string>{"{cert}", cert}, {"{key}", key}})
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
  return text;
}

class ClientCertFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(ClientCertFiles, SetterLoadsOrRefusesNamingTheFile) {
  const FileCase &tc = GetParam();
  TestPki pki;
  const FileSet files = tc.make(pki);
  const std::string cert = pki.dir.file("client cert.pem"), key = pki.dir.file("client.key");
  if (files.cert_is_folder) {
    ASSERT_EQ(mkdir(cert.c_str(), 0700), 0);
  }
  if (!files.cert_text.empty()) write_file(cert, files.cert_text);
  if (!files.key_text.empty()) write_file(key, files.key_text);

  // An earlier good setting, which a refusal leaves as it was.
  FileSet good = good_pair(pki);
  const PemPair before{pki.dir.file("before.pem"), pki.dir.file("before.key")};
  write_file(before.cert, good.cert_text);
  write_file(before.key, good.key_text);
  ClientHandle c(client_options("127.0.0.1", 7000, true));
  ASSERT_EQ(qv_frp_set_tls_client_cert(c.c, before.cert.c_str(), before.key.c_str()), QV_FRP_OK)
      << c->last_error.c_str();
  TlsIdentity *kept = c->tls_identity;
  ASSERT_NE(kept, nullptr);

  const int32_t rc = qv_frp_set_tls_client_cert(c.c, cert.c_str(), key.c_str());
  if (tc.expect[0] == '\0') {
    EXPECT_EQ(rc, QV_FRP_OK) << c->last_error.c_str();
    EXPECT_NE(c->tls_identity, nullptr);
    EXPECT_STREQ(c->tls_cert_file, cert.c_str());
    EXPECT_STREQ(c->tls_key_file, key.c_str());
  } else {
    EXPECT_EQ(rc, QV_FRP_EINVAL);
    EXPECT_EQ(c->last_error.c_str(), with_paths(tc.expect, cert, key));
    EXPECT_EQ(c->tls_identity, kept);
    EXPECT_STREQ(c->tls_cert_file, before.cert.c_str());
    EXPECT_STREQ(c->tls_key_file, before.key.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientCertFiles, ::testing::ValuesIn(kFileCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClientCertSetter, OneWithoutTheOtherIsRefusedAndBothEmptyRemoveIt) {
  TestPki pki;
  const PemPair files = pki.write("client", pki.client(kClientName));
  ClientHandle c(client_options("127.0.0.1", 7000, true));
  EXPECT_EQ(qv_frp_set_tls_client_cert(c.c, files.cert.c_str(), ""), QV_FRP_EINVAL);
  EXPECT_STREQ(c->last_error.c_str(), "tls_cert_file is set without tls_key_file");
  EXPECT_EQ(qv_frp_set_tls_client_cert(c.c, nullptr, files.key.c_str()), QV_FRP_EINVAL);
  EXPECT_STREQ(c->last_error.c_str(), "tls_key_file is set without tls_cert_file");
  EXPECT_EQ(c->tls_identity, nullptr);

  ASSERT_EQ(qv_frp_set_tls_client_cert(c.c, files.cert.c_str(), files.key.c_str()), QV_FRP_OK);
  EXPECT_NE(c->tls_identity, nullptr);
  const std::string too_long(kTlsCaFileCap, 'x');
  EXPECT_EQ(qv_frp_set_tls_client_cert(c.c, too_long.c_str(), files.key.c_str()), QV_FRP_EINVAL);
  EXPECT_STREQ(c->last_error.c_str(), "TLS certificate file path too long");
  EXPECT_EQ(qv_frp_set_tls_client_cert(c.c, files.cert.c_str(), too_long.c_str()), QV_FRP_EINVAL);
  EXPECT_STREQ(c->last_error.c_str(), "TLS key file path too long");
  EXPECT_NE(c->tls_identity, nullptr);

  EXPECT_EQ(qv_frp_set_tls_client_cert(c.c, "", nullptr), QV_FRP_OK);
  EXPECT_EQ(c->tls_identity, nullptr);
  EXPECT_STREQ(c->tls_cert_file, "");
  EXPECT_STREQ(c->tls_key_file, "");
}

// ---- Handshakes with a server that requires a certificate ----

enum class Presented { Good, None, OtherCa, Expired };

struct HandshakeCase {
  const char *name;
  int version;           // the one version the server runs
  bool server_requires;  // the server asks for and requires a certificate
  Presented presented;
  int expect;            // 0: the server accepted the handshake
  const char *note;
};

const HandshakeCase kHandshakeCases[] = {
    {"GoodCertTls12", TLS1_2_VERSION, true, Presented::Good, 0, ""},
    {"GoodCertTls13", TLS1_3_VERSION, true, Presented::Good, 0, ""},
    // A server that does not ask is not sent the certificate.
    {"NotAskedForTls12", TLS1_2_VERSION, false, Presented::Good, 0, ""},
    {"NotAskedForTls13", TLS1_3_VERSION, false, Presented::Good, 0, ""},
    // OpenSSL answers a missing certificate with handshake_failure over
    // TLS 1.2, with certificate_required over 1.3.
    {"NoCertTls12", TLS1_2_VERSION, true, Presented::None, kTlsErrCertRequired, kRequiredNote},
    {"NoCertTls13", TLS1_3_VERSION, true, Presented::None, kTlsErrCertRequired, kRequiredNote},
    {"OtherCaTls12", TLS1_2_VERSION, true, Presented::OtherCa, kTlsErrAlert, kRefusedNote},
    {"OtherCaTls13", TLS1_3_VERSION, true, Presented::OtherCa, kTlsErrAlert, kRefusedNote},
    {"ExpiredTls12", TLS1_2_VERSION, true, Presented::Expired, kTlsErrAlert, kRefusedNote},
    {"ExpiredTls13", TLS1_3_VERSION, true, Presented::Expired, kTlsErrAlert, kRefusedNote},
};

void PrintTo(const HandshakeCase &tc, std::ostream *os) { *os << tc.name; }

// TLS 1.3 is there on every back end but mbed TLS 2.
bool client_has_tls13() { return std::string(tls_backend_name()).rfind("mbed TLS 2.", 0) != 0; }

class MutualTls : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(MutualTls, ServerVerdictIsToldAsTheHandshakeFailure) {
  const HandshakeCase &tc = GetParam();
  if (tc.version == TLS1_3_VERSION && !client_has_tls13()) GTEST_SKIP() << "no TLS 1.3 in " << tls_backend_name();
  TestPki pki;
  KeyCert client;
  switch (tc.presented) {
    case Presented::Good:
      client = pki.client(kClientName);
      break;
    case Presented::OtherCa:
      client = pki.client(kClientName, true);
      break;
    case Presented::Expired:
      client = pki.client(kClientName);
      X509_gmtime_adj(X509_getm_notAfter(client.cert.get()), -kDay);
      X509_sign(client.cert.get(), pki.ca.key.get(), EVP_sha256());
      break;
    case Presented::None:
      break;
  }
  const int fds_before = open_fd_count();
  {
    TlsServer::Limits limits{tc.version, tc.version, -1, tc.server_requires ? &pki.ca : nullptr};
    // The server ends the connection once its handshake is done.
    TlsServer server(pki.server("server.test"), limits, [](SSL *, int) {});
    ClientHandle c(server.port(), pki.ca_file, "server.test");
    if (client.cert) {
      const PemPair files = pki.write("client", client);
      ASSERT_EQ(qv_frp_set_tls_client_cert(c.c, files.cert.c_str(), files.key.c_str()), QV_FRP_OK)
          << c->last_error.c_str();
    }
    c->verbose = 1;
    c->tls_handshake_limit_ms = 10000;
    c->heartbeat_timeout = 10;  // bounds the wait for the yamux acknowledgement
    StderrCapture err;
    int rc = connect_server(c.c);
    const bool client_done = rc == 0;
    // The first read, where a TLS 1.3 server's verdict arrives.
    if (rc == 0) rc = control_open(c.c);
    const std::string log = err.stop();
    server.join();
    EXPECT_EQ(rc, QV_FRP_EIO);
    if (tc.expect == 0) {
      EXPECT_TRUE(server.handshake_ok());
      EXPECT_EQ(server.client_cert(), tc.server_requires ? kClientName : "");
      EXPECT_STREQ(c->last_error.c_str(), "control connection lost");
    } else {
      EXPECT_FALSE(server.handshake_ok());
      const std::string text = handshake_text(tc.expect, tc.note);
      EXPECT_EQ(c->last_error.c_str(), text);
      EXPECT_NE(log.find("[frp] TLS handshake failed: " + text + "\n"), std::string::npos) << log;
      // Over TLS 1.2 the verdict is part of the handshake; over 1.3 the
      // client has finished its own before the server judges.
      EXPECT_EQ(client_done, tc.version == TLS1_3_VERSION);
    }
    disconnect(c.c);
    EXPECT_EQ(c->sock, -1);
  }
  EXPECT_EQ(open_fd_count(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, MutualTls, ::testing::ValuesIn(kHandshakeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A handshake_failure alert before any CertificateRequest says nothing
// about the certificate, though one is set.
TEST(MutualTlsAlert, AlertBeforeACertificateRequestKeepsItsPlainText) {
  TestPki pki;
  const PemPair files = pki.write("client", pki.client(kClientName));
  HelloPeer peer([](HelloPeer &p, int fd, const std::string &) {
    if (HelloPeer::send_text(fd, std::string("\x15\x03\x03\x00\x02\x02\x28", 7))) p.wait_for_close(fd);
  });
  ClientHandle c(peer.port(), pki.ca_file, "server.test");
  ASSERT_EQ(qv_frp_set_tls_client_cert(c.c, files.cert.c_str(), files.key.c_str()), QV_FRP_OK);
  c->tls_handshake_limit_ms = 10000;
  StderrCapture err;
  EXPECT_EQ(connect_server(c.c), QV_FRP_EIO);
  err.stop();
  EXPECT_EQ(c->last_error.c_str(), handshake_text(kTlsErrAlert, ""));
}

}  // namespace
