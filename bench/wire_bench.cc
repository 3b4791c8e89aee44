// Speed and allocation counts of the wire layers: the AES-128-CFB layer,
// yamux stream sends and reads over a socketpair, the privilege key, and
// writing and reading control messages (wall time where a peer thread works
// alongside).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "client/client.h"
#include "wire/auth_key.h"
#include "wire/cipher.h"
#include "wire/codec.h"
#include "wire/session.h"
#include "wire/test_client.h"
#include "wire_peer.h"

namespace {

using qvbench::require;
using qvbench::run_each;
using qvbench::WirePeer;

constexpr char kToken[] = "bench-token";
constexpr int64_t kStamp = 1766404800;  // a fixed time stamp for the bodies
constexpr uint8_t kServerIv[kFrpCipherIvSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Payload of each data frame the source peer sends in the read benchmark.
constexpr size_t kPeerFrame = 16384;

// A client record made the way the client makes it (one zero-filled
// allocation), on the client end of a socketpair (or none, fd -1), with the
// control stream already open as after a successful stream open.
class BenchClient {
 public:
  explicit BenchClient(int fd) {
    qv_frp_client *c = client_.c;
    snprintf(c->token, sizeof c->token, "%s", kToken);
    yamux_session *s = &c->session;
    yamux_session_init(s, fd, nullptr, false);
    yamux_stream &st = s->streams[s->stream_count++];
    st.id = s->next_stream_id;
    s->next_stream_id += 2;
    st.send_window = kYamuxInitialWindow;
    st.recv_window = kYamuxInitialWindow;
    st.established = 1;
    c->control_stream_id = st.id;
  }
  qv_frp_client *operator->() const { return client_.c; }
  qv_frp_client *get() const { return client_.c; }

 private:
  wiretest::TestClient client_;
};

// The server's encrypting direction, as the source peer of the message
// read benchmark uses it.
struct ServerCipher {
  frp_cipher_state st{};
  bool ready = false;
  ServerCipher() {
    ready = frp_derive_key(kToken, st.key) == 0 && frp_cipher_start_write(&st, kServerIv) == 0;
    st.enabled = 1;
  }
  ~ServerCipher() { frp_cipher_release(&st); }
};

// A client on the near end of a socketpair whose far end is the peer.
struct Link {
  WirePeer peer;
  BenchClient client{peer.client_fd()};
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// In-place encryption or decryption of one buffer of state.range(0) bytes
// per call; 512 bytes and less must not allocate, more takes one allocation.
template <bool kEncrypt>
void BM_Cipher(benchmark::State &state) {
  BenchClient c(-1);
  if (!require(state, frp_cipher_enable(c.get()) == 0 && frp_cipher_start_read(&c->cipher, kServerIv) == 0,
               "cipher could not be switched on"))
    return;
  std::vector<uint8_t> buf = pattern(static_cast<size_t>(state.range(0)));
  const auto len = static_cast<int32_t>(buf.size());
  run_each(state, "cipher call failed", [&] {
    int rc = kEncrypt ? frp_encrypt(&c->cipher, buf.data(), len) : frp_decrypt(&c->cipher, buf.data(), len);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    return rc == 0;
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK_TEMPLATE(BM_Cipher, true)->Name("BM_Encrypt")->Arg(64)->Arg(512)->Arg(513)->Arg(8192)->Arg(65536);
BENCHMARK_TEMPLATE(BM_Cipher, false)->Name("BM_Decrypt")->Arg(64)->Arg(512)->Arg(513)->Arg(8192)->Arg(65536);

// yamux_send_data of state.range(0) bytes per call while the peer drains
// the socketpair and grants the window back, so sends pass through the
// window wait whenever the peer lags.
void BM_YamuxSend(benchmark::State &state) {
  Link link;
  if (!require(state, link.peer.ok(), "socketpair failed")) return;
  link.peer.start_sink();
  yamux_session *s = &link.client->session;
  const uint32_t id = link.client->control_stream_id;
  const std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(0)));
  run_each(state, "yamux_send_data failed",
           [&] { return yamux_send_data(s, id, data.data(), data.size()) == 0; });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_YamuxSend)->Arg(8192)->Arg(65536)->UseRealTime();

// yamux_recv_data of state.range(0) bytes per call from a peer that writes
// 16 KiB data frames within the window the client grants: 8 KiB reads
// leave half a frame pending, 64 KiB reads span four frames.
void BM_YamuxRecv(benchmark::State &state) {
  const std::vector<uint8_t> frame = pattern(kPeerFrame);  // outlives the peer thread
  Link link;
  if (!require(state, link.peer.ok(), "socketpair failed")) return;
  link.peer.start_source(link.client->control_stream_id, [&frame](std::vector<uint8_t> &out) {
    out.insert(out.end(), frame.begin(), frame.end());
  });
  yamux_session *s = &link.client->session;
  const uint32_t id = link.client->control_stream_id;
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  run_each(state, "yamux_recv_data failed", [&] {
    int rc = yamux_recv_data(s, id, buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    return rc == 0;
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_YamuxRecv)->Arg(8192)->Arg(65536)->UseRealTime();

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

// frp_write_msg of a Ping body on the control stream, in clear
// (state.range(0) 0) or through the encryption layer (1): one allocation
// per message is the goal either way.
void BM_WritePing(benchmark::State &state) {
  Link link;
  qv_frp_client *c = link.client.get();
  if (!require(state, link.peer.ok(), "socketpair failed")) return;
  link.peer.start_sink();
  if (!require(state, !state.range(0) || frp_cipher_enable(c) == 0, "cipher could not be switched on")) return;
  char key[kAuthKeySize];
  compute_auth_key(kToken, kStamp, key);
  char body[128];
  const auto len = static_cast<size_t>(snprintf(body, sizeof body, "{\"privilege_key\":\"%s\",\"timestamp\":%lld}",
                                                key, static_cast<long long>(kStamp)));
  auto write_ping = [&] { return frp_write_msg(c, kFrpMsgPing, body, len) == 0; };
  // The first encrypted message also sends the IV; keep it out of the loop.
  if (!require(state, write_ping(), "frp_write_msg failed")) return;
  run_each(state, "frp_write_msg failed", write_ping);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WritePing)->ArgName("encrypted")->Arg(0)->Arg(1)->UseRealTime();

// frp_read_msg of encrypted Pong messages, one per data frame, as the
// server sends them after login; reading must not allocate.
void BM_ReadPong(benchmark::State &state) {
  ServerCipher server;  // outlives the peer thread
  Link link;
  qv_frp_client *c = link.client.get();
  if (!require(state, link.peer.ok() && server.ready, "socketpair or server cipher failed")) return;
  if (!require(state, frp_cipher_enable(c) == 0, "cipher could not be switched on")) return;
  static constexpr char kPongBody[] = "{}";
  link.peer.start_source(c->control_stream_id, [&server, iv_sent = false](std::vector<uint8_t> &out) mutable {
    if (!iv_sent) {
      out.insert(out.end(), kServerIv, kServerIv + kFrpCipherIvSize);
      iv_sent = true;
      return;
    }
    uint8_t msg[kFrpMsgHeaderSize + sizeof kPongBody - 1];
    frp_encode_msg_header(kFrpMsgPong, sizeof kPongBody - 1, msg);
    memcpy(msg + kFrpMsgHeaderSize, kPongBody, sizeof kPongBody - 1);
    frp_encrypt(&server.st, msg, static_cast<int32_t>(sizeof msg));
    out.insert(out.end(), msg, msg + sizeof msg);
  });
  std::vector<char> buf(kFrpMsgBufSize);
  auto read_pong = [&] {
    uint8_t type = 0;
    size_t len = 0;
    int rc = frp_read_msg(c, &type, buf.data(), &len);
    benchmark::DoNotOptimize(buf.data());
    return rc == 0 && type == kFrpMsgPong && len == 2 && strcmp(buf.data(), kPongBody) == 0;
  };
  // The first read also takes the server's IV; keep it out of the loop.
  if (!require(state, read_pong(), "frp_read_msg failed")) return;
  run_each(state, "frp_read_msg failed or read a wrong message", read_pong);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadPong)->UseRealTime();

}  // namespace
