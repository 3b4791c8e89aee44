// Cost of TLS records on our side of a server connection: mbed TLS set up
// as the client sets it up, against an OpenSSL server on 127.0.0.1; the CPU
// time is the benchmark thread's alone, so the figures are the client's.
#include <poll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "client/test_peers.h"
#include "support/loopback_socket.h"
#include "util/unique_fd.h"
#include "wire/transport.h"

namespace {

using namespace qvtest;

// The server's side of each benchmark: sends records of piece bytes until
// the client closes (source), or reads and drops everything (sink).
TlsServer::Script server_script(bool source, size_t piece) {
  return [source, piece](SSL *ssl, int) {
    std::vector<char> buf(std::max<size_t>(piece, 16384), 'z');
    for (;;) {
      int r = source ? SSL_write(ssl, buf.data(), static_cast<int>(piece))
                     : SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (r <= 0) return;
    }
  };
}

// Which cipher suites the client offers: its own list as qv_mbedtls_setup
// leaves it, or AES-128-GCM only (what an AES-NI machine does best), to
// show what the choice costs.
enum Suites { kClientDefault = 0, kAesGcmOnly = 1 };
const int kAesGcm[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, 0};

// A client connection set up by qv_mbedtls_setup and qv_tls_handshake, as a
// work or control connection does it.
struct TlsLink {
  qvbench::TempDir dir;
  KeyCert ca = make_cert("quenvale bench CA", nullptr, true);
  KeyCert cert = make_cert("localhost", &ca, false, "localhost");
  std::string ca_file = dir.file("ca.pem");
  TlsServer server;
  qvutil::UniqueFd fd;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt ca_chain;
  int bio_fd = -1;
  std::unique_ptr<qv_tls_bio> bio;  // set: records go through the buffered socket
  bool ok = false;
  std::string why;

  TlsLink(bool source, size_t piece, int suites, bool buffered)
      : server(cert, server_script(source, piece)) {
    mbedtls_x509_crt_init(&ca_chain);
    why = open(suites);
    ok = why.empty();
    if (ok && buffered) {
      // As a work connection runs it: a non-blocking socket under the
      // buffered socket.
      bio = std::make_unique<qv_tls_bio>();
      qv_tls_bio_reset(bio.get(), fd.get());
      qv_tls_bio_attach(&ssl, bio.get());
    }
  }
  ~TlsLink() {
    if (set_up) qv_mbedtls_release(&ssl, &conf, &entropy, &drbg, ok);
    if (bio) (void)qv_tls_bio_flush(bio.get());
    mbedtls_x509_crt_free(&ca_chain);
    if (fd.get() >= 0) shutdown(fd.get(), SHUT_RDWR);  // ends the server's loop
  }
  const char *suite() { return ok ? mbedtls_ssl_get_ciphersuite(&ssl) : ""; }

 private:
  // Connects, sends the marker byte and runs the handshake: "" or why not.
  std::string open(int suites) {
    std::ofstream(ca_file) << to_pem(ca.cert.get());
    fd.reset(qvloop::dial(server.port(), 10));  // nothing waits long on a broken peer
    bio_fd = fd.get();
    const unsigned char marker = 0x17;
    if (bio_fd < 0 || send(bio_fd, &marker, 1, MSG_NOSIGNAL) != 1) return "connect failed";
    if (mbedtls_x509_crt_parse_file(&ca_chain, ca_file.c_str()) != 0) return "CA file not read";
    char err[kTlsErrorCap] = "";
    set_up = true;
    if (qv_mbedtls_setup(&ssl, &conf, &entropy, &drbg, &bio_fd, "localhost", &ca_chain, err) != 0) return err;
    if (suites == kAesGcmOnly) mbedtls_ssl_conf_ciphersuites(&conf, kAesGcm);
    if (qv_tls_handshake(&ssl, bio_fd, no_stop_, 10000) != 0) return "handshake failed";
    return "";
  }

  bool set_up = false;
  std::atomic<uint32_t> no_stop_{0};
};

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 10000) == 1;
}

// kWrite: encrypting and sending state.range(0) bytes per call (records of
// up to 16 KiB each) to a server that reads. Otherwise: receiving and
// decrypting state.range(0) bytes per call from a server that sends records
// of that size (16 KiB at most). state.range(2): through the buffered
// socket of work connections, or a system call per record piece.
template <bool kWrite>
void BM_Tls(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  TlsLink link(!kWrite, kWrite ? n : std::min<size_t>(n, 16384), static_cast<int>(state.range(1)),
               state.range(2) != 0);
  if (!link.ok) {
    state.SkipWithError(link.why.c_str());
    return;
  }
  const int fd = link.fd.get();
  std::vector<unsigned char> buf(n, 0x42);
  for (auto _ : state) {
    for (size_t done = 0; done < n;) {
      int r = kWrite ? mbedtls_ssl_write(&link.ssl, buf.data() + done, n - done)
                     : qv_tls_read(&link.ssl, buf.data() + done, n - done);
      if (r == MBEDTLS_ERR_SSL_WANT_WRITE && wait_for(fd, POLLOUT)) continue;
      if (r == MBEDTLS_ERR_SSL_WANT_READ && ((link.bio && qv_tls_bio_has_input(*link.bio)) || wait_for(fd, POLLIN)))
        continue;
      if (r <= 0) {
        state.SkipWithError(kWrite ? "mbedtls_ssl_write failed" : "mbedtls_ssl_read failed");
        return;
      }
      done += static_cast<size_t>(r);
    }
    // The records gathered leave with one send.
    while (link.bio && qv_tls_bio_flush(link.bio.get()) == 0)
      if (!wait_for(fd, POLLOUT)) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetLabel(link.suite());
}
BENCHMARK_TEMPLATE(BM_Tls, true)->Name("BM_TlsWrite")->ArgNames({"bytes", "aes_gcm", "buffered"})
    ->ArgsProduct({{1024, 16384, 262144}, {0, 1}, {0, 1}});
BENCHMARK_TEMPLATE(BM_Tls, false)->Name("BM_TlsRead")->ArgNames({"bytes", "aes_gcm", "buffered"})
    ->ArgsProduct({{1024, 16384, 262144}, {0, 1}, {0, 1}});

}  // namespace
