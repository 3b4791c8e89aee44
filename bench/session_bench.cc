// Throughput of whole tunnels through the scripted frp server on 127.0.0.1:
// one stream each way, 32 streams at once, and the client's CPU seconds per
// GiB moved (the session thread's own CPU clock).
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/frp_server.h"
#include "client/local_service.h"

namespace {

using namespace qvtest;

constexpr char kToken[] = "bench-token";
constexpr size_t kChunk = 1 << 20;

// The local service: "U<8 bytes n>" reads n bytes and answers one byte;
// "D<8 bytes n>" writes n bytes.
void serve_commands(int fd) {
  std::vector<uint8_t> buf(kChunk, 0x5a);
  for (;;) {
    uint8_t cmd[9];
    size_t got = 0;
    while (got < sizeof cmd) {
      ssize_t r = recv(fd, cmd + got, sizeof cmd - got, 0);
      if (r <= 0) return;
      got += static_cast<size_t>(r);
    }
    uint64_t n = 0;
    for (int i = 1; i < 9; ++i) n = n << 8 | cmd[i];
    if (cmd[0] == 'U') {
      while (n > 0) {
        ssize_t r = recv(fd, buf.data(), std::min<uint64_t>(n, buf.size()), 0);
        if (r <= 0) return;
        n -= static_cast<uint64_t>(r);
      }
      if (!write_all(fd, "k", 1)) return;
    } else {
      while (n > 0) {
        size_t piece = std::min<uint64_t>(n, buf.size());
        if (!write_all(fd, buf.data(), piece)) return;
        n -= piece;
      }
    }
  }
}

// One server, one local service and one running tunnel for the whole program.
struct World {
  FrpServer srv;
  LocalService svc{serve_commands};
  qv_frp_client *c = nullptr;
  std::atomic<clockid_t> session_clock{0};
  std::atomic<bool> clock_ready{false};
  std::future<int> run;
  int pub = -1;

  static FrpServerConfig config() {
    FrpServerConfig cfg;
    cfg.token = kToken;
    cfg.refill_pool = false;  // 32 users at once take all 32 slots: no spare in the pool
    return cfg;
  }
  World() : srv(config()) {
    qv_frp_options o{};
    o.server_addr = "127.0.0.1";
    o.server_port = srv.port();
    o.token = kToken;
    o.proxy_name = "bench";
    o.local_port = svc.port();
    o.verbose = getenv("QV_BENCH_VERBOSE") ? 1 : 0;  // the session's debug lines
    qv_frp_open(&c, &o);
    run = std::async(std::launch::async, [this] {
      clockid_t id;
      pthread_getcpuclockid(pthread_self(), &id);
      pthread_setname_np(pthread_self(), "qv-session");  // for perf --comms
      session_clock = id;
      clock_ready = true;
      return qv_frp_run(c);
    });
    pub = srv.public_port(10000);
  }
  ~World() {
    qv_frp_stop(c);
    run.wait();
    qv_frp_close(&c);
  }
  double session_cpu() const {
    timespec ts{};
    clock_gettime(session_clock.load(), &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
  }
};

World &world() {
  static World *w = new World();  // left for process exit: its threads end with it
  return *w;
}

std::string command(char kind, uint64_t n) {
  std::string cmd(9, '\0');
  cmd[0] = kind;
  for (int i = 0; i < 8; ++i) cmd[1 + i] = static_cast<char>(n >> (56 - 8 * i));
  return cmd;
}

// Moves n bytes on one user connection in the given direction.
bool transfer(FrpUser &u, char kind, uint64_t n) {
  static const std::vector<uint8_t> data(kChunk, 0xa5);
  if (!u.send_all(command(kind, n), 30000)) return false;
  if (kind == 'U') {
    for (uint64_t left = n; left > 0;) {
      size_t piece = std::min<uint64_t>(left, data.size());
      if (!u.send_all(data.data(), piece, 30000)) return false;
      left -= piece;
    }
    return u.read_exact(1, 30000) == "k";
  }
  std::vector<char> buf(kChunk);
  for (uint64_t left = n; left > 0;) {
    ssize_t r = recv(u.fd(), buf.data(), std::min<uint64_t>(left, buf.size()), 0);
    if (r > 0) {
      left -= static_cast<uint64_t>(r);
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    pollfd p{u.fd(), POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
  }
  return true;
}

void report(benchmark::State &state, World &w, double cpu_before, uint64_t bytes) {
  double cpu = w.session_cpu() - cpu_before;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["client_cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / (1u << 30));
  state.counters["Gbit/s"] =
      benchmark::Counter(static_cast<double>(bytes) * 8 / 1e9, benchmark::Counter::kIsRate);
}

// One stream: 'U' is user to local service, 'D' local service to user.
void BM_OneStream(benchmark::State &state, char kind) {
  World &w = world();
  if (w.pub < 0) {
    state.SkipWithError("tunnel did not come up");
    return;
  }
  FrpUser u(w.pub);
  const uint64_t per_iter = 256u << 20;
  double cpu0 = w.session_cpu();
  uint64_t moved = 0;
  for (auto _ : state) {
    if (!transfer(u, kind, per_iter)) {
      state.SkipWithError("transfer failed");
      return;
    }
    moved += per_iter;
  }
  report(state, w, cpu0, moved);
}
BENCHMARK_CAPTURE(BM_OneStream, upload, 'U')->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_OneStream, download, 'D')->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// 32 users at once, each moving its share in both directions in turn.
void BM_ThirtyTwoStreams(benchmark::State &state) {
  World &w = world();
  if (w.pub < 0) {
    state.SkipWithError("tunnel did not come up");
    return;
  }
  constexpr int kUsers = 32;
  // The same users for every run of this function: each holds one of the
  // client's 32 work slots, which new users could not get while the old
  // ones are still closing.
  static std::vector<std::unique_ptr<FrpUser>> users;
  if (users.empty()) {
    // Connections of earlier benchmarks finish closing first.
    w.srv.wait_until(
        [&] {
          FrpServerStats st = w.srv.stats();
          return st.bridges_done >= st.start_work_conns_sent;
        },
        5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < kUsers; ++i) users.push_back(std::make_unique<FrpUser>(w.pub));
  }
  const uint64_t per_user = 16u << 20;
  double cpu0 = w.session_cpu();
  uint64_t moved = 0;
  for (auto _ : state) {
    std::vector<std::future<bool>> jobs;
    for (int i = 0; i < kUsers; ++i)
      jobs.push_back(std::async(std::launch::async, [&, i] {
        return transfer(*users[i], 'U', per_user) && transfer(*users[i], 'D', per_user);
      }));
    bool ok = true;
    for (auto &j : jobs) ok = j.get() && ok;
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
    moved += 2 * per_user * kUsers;
  }
  report(state, w, cpu0, moved);
}
BENCHMARK(BM_ThirtyTwoStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
