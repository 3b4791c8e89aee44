// Throughput of the TLS back end's AES-128-CFB128 stream: one encrypting
// stream fed 16 KiB buffers in place, as a long control stream would be.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_support.h"
#include "tls/crypto.h"

namespace {

using qvbench::require;
using qvbench::run_each;

struct StreamFree {
  void operator()(CfbStream *s) const { cfb_free(s); }
};

template <bool kEncrypt>
void BM_Cfb(benchmark::State &state) {
  const uint8_t key[kAesKeySize] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  const uint8_t iv[kAesBlockSize] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::unique_ptr<CfbStream, StreamFree> s(cfb_new(key, iv, kEncrypt));
  if (!require(state, s != nullptr, "no AES-128-CFB128 stream")) return;
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + i / 251);
  run_each(state, "cfb_update failed", [&] {
    const bool ok = cfb_update(s.get(), buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    return ok;
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Cfb, true)->Name("BM_CfbEncrypt")->Arg(16384);
BENCHMARK_TEMPLATE(BM_Cfb, false)->Name("BM_CfbDecrypt")->Arg(16384);

}  // namespace
