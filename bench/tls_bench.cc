// Cost of TLS records on our side of a server connection: the TLS back end
// built, set up as the client sets it up, against an OpenSSL server on
// 127.0.0.1; the CPU time is the benchmark thread's alone, so the figures
// are the client's.
#include <poll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "client/test_peers.h"
#include "support/loopback_socket.h"
#include "util/unique_fd.h"
#include "tls/tls.h"
#include "util/io_result.h"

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

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 10000) == 1;
}

// A client connection on a non-blocking socket, set up and handshaken as a
// work connection does it.
struct TlsLink {
  qvbench::TempDir dir;
  KeyCert ca = make_cert("quenvale bench CA", nullptr, true);
  KeyCert cert = make_cert("localhost", &ca, false, "localhost");
  std::string ca_file = dir.file("ca.pem");
  TlsServer server;
  qvutil::UniqueFd fd;
  TlsTrust *trust = nullptr;
  TlsConn *tls = nullptr;
  std::string why;

  TlsLink(bool source, size_t piece) : server(cert, server_script(source, piece)) { why = open(); }
  ~TlsLink() {
    tls_conn_free(tls, why.empty());
    tls_trust_free(trust);
    if (fd.get() >= 0) shutdown(fd.get(), SHUT_RDWR);  // ends the server's loop
  }

 private:
  std::string open() {
    std::ofstream(ca_file) << to_pem(ca.cert.get());
    fd.reset(qvloop::dial(server.port(), 10));  // nothing waits long on a broken peer
    const unsigned char marker = 0x17;
    if (fd.get() < 0 || send(fd.get(), &marker, 1, MSG_NOSIGNAL) != 1) return "connect failed";
    const char *paths[] = {ca_file.c_str()};
    if (!(trust = tls_trust_load(paths, nullptr))) return "CA file not read";
    char err[kTlsErrorCap] = "";
    if (!(tls = tls_conn_new(fd.get(), "localhost", trust, nullptr, err))) return err;
    for (int rc; (rc = tls_handshake_step(tls)) != 0;) {
      if (rc < 0 || !wait_for(fd.get(), rc == kTlsWantRead ? POLLIN : POLLOUT))
        return "handshake failed";
    }
    return "";
  }
};

// kWrite: encrypting and sending state.range(0) bytes per call (records of
// up to 16 KiB each) to a server that reads. Otherwise: receiving and
// decrypting state.range(0) bytes per call from a server that sends records
// of that size (16 KiB at most).
template <bool kWrite>
void BM_Tls(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  TlsLink link(!kWrite, kWrite ? n : std::min<size_t>(n, 16384));
  if (!link.why.empty()) {
    state.SkipWithError(link.why.c_str());
    return;
  }
  const int fd = link.fd.get();
  std::vector<unsigned char> buf(n, 0x42);
  for (auto _ : state) {
    for (size_t done = 0; done < n;) {
      const ssize_t r = kWrite ? tls_write(link.tls, buf.data() + done, n - done)
                               : tls_read(link.tls, buf.data() + done, n - done);
      if (r == kWouldBlock) {
        if (kWrite ? tls_flush(link.tls) >= 0 && wait_for(fd, POLLOUT)
                   : tls_has_input(link.tls) || wait_for(fd, POLLIN))
          continue;
      }
      if (r <= 0) {
        state.SkipWithError(kWrite ? "tls_write failed" : "tls_read failed");
        return;
      }
      done += static_cast<size_t>(r);
    }
    // The records gathered leave with one send.
    while (tls_flush(link.tls) == 0)
      if (!wait_for(fd, POLLOUT)) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetLabel(std::string(tls_backend_name()) + " " + tls_version(link.tls));
}
BENCHMARK_TEMPLATE(BM_Tls, true)->Name("BM_TlsWrite")->ArgName("bytes")->Arg(1024)->Arg(16384)->Arg(262144);
BENCHMARK_TEMPLATE(BM_Tls, false)->Name("BM_TlsRead")->ArgName("bytes")->Arg(1024)->Arg(16384)->Arg(262144);

}  // namespace
