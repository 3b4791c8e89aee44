// Speed of what every datagram of a udp proxy crosses in user space: a
// UdpPacket body written for an answer (base64 and the user's tail) and
// one read in the server's compact form (the scan and the base64).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "udp/udp_packet.h"

namespace {

std::vector<uint8_t> datagram(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
  return d;
}

sockaddr_in user() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(40123);
  inet_pton(AF_INET, "203.0.113.77", &a.sin_addr);
  return a;
}

void BM_UdpPacketWrite(benchmark::State &state) {
  const std::vector<uint8_t> d = datagram(static_cast<size_t>(state.range(0)));
  const sockaddr_in u = user();
  char tail[kUdpTailCap];
  const size_t tail_len = udp_packet_tail(reinterpret_cast<const sockaddr *>(&u), sizeof u, tail, sizeof tail);
  std::vector<char> out(kUdpMaxBodyIn);
  for (auto _ : state) {
    size_t n = udp_packet_encode_with(d.data(), d.size(), tail, tail_len, out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UdpPacketWrite)->Arg(64)->Arg(1200)->Arg(8192);

void BM_UdpPacketRead(benchmark::State &state) {
  const std::vector<uint8_t> d = datagram(static_cast<size_t>(state.range(0)));
  const sockaddr_in u = user();
  std::vector<char> body(kUdpMaxBodyIn);
  const size_t len = udp_packet_encode(d.data(), d.size(), reinterpret_cast<const sockaddr *>(&u), sizeof u,
                                       body.data(), body.size());
  // The server's form names the public end too.
  std::string text(body.data(), len - 1);
  text += ",\"l\":{\"IP\":\"127.0.0.1\",\"Port\":7000,\"Zone\":\"\"}}";
  std::vector<uint8_t> payload(kUdpMaxDatagram);
  for (auto _ : state) {
    sockaddr_storage from;
    socklen_t from_len = 0;
    size_t n = 0;
    bool ok = udp_packet_parse_plain(text.data(), text.size(), payload.data(), payload.size(), &n, &from, &from_len);
    if (!ok || n != d.size()) {
      state.SkipWithError("the body did not read back");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UdpPacketRead)->Arg(64)->Arg(1200)->Arg(8192);

}  // namespace
