// Speed and allocation counts of the control stream's wire pieces: the
// AES-128-CFB layer and the privilege key.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "wire/auth_key.h"
#include "wire/cipher.h"

namespace {

using qvbench::require;
using qvbench::run_each;

constexpr char kToken[] = "bench-token";
constexpr int64_t kStamp = 1766404800;  // a fixed time stamp for the bodies
constexpr uint8_t kServerIv[kFrpCipherIvSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One control stream's layer, both directions ready.
struct Layer {
  frp_cipher_state st{};
  ~Layer() { frp_cipher_release(&st); }
  bool ready() {
    const char *why = "";
    return frp_cipher_enable(&st, kToken, false, &why) == 0 && frp_cipher_start_read(&st, kServerIv) == 0;
  }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// In-place encryption or decryption of one buffer of state.range(0) bytes
// per call; no size allocates.
template <bool kEncrypt>
void BM_Cipher(benchmark::State &state) {
  Layer c;
  if (!require(state, c.ready(), "cipher could not be switched on")) return;
  std::vector<uint8_t> buf = pattern(static_cast<size_t>(state.range(0)));
  const auto len = static_cast<int32_t>(buf.size());
  run_each(state, "cipher call failed", [&] {
    int rc = kEncrypt ? frp_encrypt(&c.st, buf.data(), len) : frp_decrypt(&c.st, buf.data(), len);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    return rc == 0;
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK_TEMPLATE(BM_Cipher, true)->Name("BM_Encrypt")->Arg(64)->Arg(512)->Arg(513)->Arg(8192)->Arg(65536);
BENCHMARK_TEMPLATE(BM_Cipher, false)->Name("BM_Decrypt")->Arg(64)->Arg(512)->Arg(513)->Arg(8192)->Arg(65536);

// One privilege key: MD5 of the token and a decimal time stamp, as hex.
void BM_ComputeAuthKey(benchmark::State &state) {
  char key[kAuthKeySize];
  int64_t stamp = kStamp;
  run_each(state, "compute_auth_key gave no key", [&] {
    compute_auth_key(kToken, stamp++, key);
    benchmark::DoNotOptimize(&key[0]);
    benchmark::ClobberMemory();
    return strlen(key) == 2 * 16;
  });
}
BENCHMARK(BM_ComputeAuthKey);

}  // namespace
