// Load generator and local service of the tunnel comparison: a service whose
// first byte picks echo, sink or source, and clients for request/response
// latency, new connections per second, N concurrent streams, N idle
// connections held open and the longest pause of a download.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace {

using qvloop::read_all;
using qvloop::write_all;

using Clock = std::chrono::steady_clock;

// Every client socket gives up on a read or write after this long, so a
// stuck path ends the measurement as a failure instead of hanging it.
constexpr int kIoTimeoutSec = 10;
constexpr size_t kStreamPiece = 256 * 1024;
constexpr size_t kCpsRequest = 32;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---- the local service ----------------------------------------------------

// 'E': echoes until the peer ends. 'C': echoes one request of kCpsRequest
// bytes and closes first, so TIME_WAIT stays on the service's side. 'S': reads until the peer ends, then
// answers the byte count (8 bytes, big-endian). 'R': waits for 'g', sends
// until the peer sends its stop byte, ends its output and drains the peer.
void serve_conn(int fd) {
  set_nodelay(fd);
  char mode = 0;
  if (!read_all(fd, &mode, 1)) {
    close(fd);
    return;
  }
  if (mode == 'E') {
    char small[16384];
    for (;;) {
      ssize_t r = recv(fd, small, sizeof small, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || !write_all(fd, small, static_cast<size_t>(r))) break;
    }
    close(fd);
    return;
  }
  if (mode == 'C') {
    char req[kCpsRequest];
    if (read_all(fd, req, sizeof req)) write_all(fd, req, sizeof req);
    close(fd);
    return;
  }
  std::vector<char> buf(kStreamPiece, 'q');
  if (mode == 'S') {
    uint64_t total = 0;
    for (;;) {
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (r == 0) {
        uint8_t n[8];
        for (int i = 0; i < 8; ++i) n[i] = static_cast<uint8_t>(total >> (56 - 8 * i));
        write_all(fd, n, sizeof n);
        break;
      }
      total += static_cast<uint64_t>(r);
    }
  } else if (mode == 'R') {
    char go = 0;
    if (read_all(fd, &go, 1) && go == 'g') {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      for (;;) {
        if (poll(&p, 1, kIoTimeoutSec * 1000) <= 0) break;
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;  // stop byte, or the peer went
        ssize_t r = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno != EAGAIN && errno != EINTR) break;
      }
      shutdown(fd, SHUT_WR);
      while (recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
    }
  }
  close(fd);
}

int cmd_serve(int port) {
  int ln = qvloop::announce_listener(port, 4096, "loadgen serve");
  if (ln < 0) return 1;
  for (;;) {
    int fd = qvloop::accept_next(ln);
    if (fd < 0) {
      perror("loadgen serve: accept");
      return 1;
    }
    std::thread(serve_conn, fd).detach();
  }
}

// ---- clients --------------------------------------------------------------

double percentile(std::vector<double> &v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Round trips of size-byte requests echoed back over one connection.
int cmd_rr(int port, size_t size, int count) {
  constexpr int kWarmup = 200;
  int fd = qvloop::dial(port, kIoTimeoutSec);
  if (fd < 0 || !write_all(fd, "E", 1)) {
    printf("{\"failed\":1,\"error\":\"connect\"}\n");
    return 1;
  }
  set_nodelay(fd);
  std::vector<char> out(size, 'r'), in(size);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  int failed = 0;
  for (int i = 0; i < kWarmup + count; ++i) {
    auto t0 = Clock::now();
    if (!write_all(fd, out.data(), size) || !read_all(fd, in.data(), size)) {
      failed = 1;
      break;
    }
    if (i >= kWarmup) us.push_back(seconds_since(t0) * 1e6);
  }
  close(fd);
  double mean = 0;
  for (double x : us) mean += x;
  if (!us.empty()) mean /= static_cast<double>(us.size());
  size_t n = us.size();
  double p50 = percentile(us, 0.50), p99 = percentile(us, 0.99);
  printf("{\"count\":%zu,\"failed\":%d,\"mean_us\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f}\n", n, failed, mean, p50,
         p99);
  return failed;
}

// New connections for secs seconds from workers threads: connect, one small
// request echoed back, the service's close, our close.
int cmd_cps(int port, double secs, int workers) {
  std::atomic<uint64_t> ok{0}, failed{0};
  std::mutex mu;
  std::vector<double> lat_us;
  std::string first_error;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&] {
      std::vector<double> mine;
      char req[kCpsRequest + 1], ans[kCpsRequest];
      memset(req, 'c', sizeof req);
      req[0] = 'C';
      while (Clock::now() < end) {
        auto c0 = Clock::now();
        int fd = qvloop::dial(port, kIoTimeoutSec);
        const char *err = nullptr;
        if (fd < 0) {
          err = "connect";
        } else {
          set_nodelay(fd);
          if (!write_all(fd, req, sizeof req)) err = "write";
          else if (!read_all(fd, ans, sizeof ans)) err = "read";
          else if (recv(fd, ans, 1, 0) != 0) err = "no close";
          close(fd);
        }
        if (err) {
          failed.fetch_add(1);
          std::lock_guard<std::mutex> g(mu);
          if (first_error.empty()) first_error = err;
        } else {
          ok.fetch_add(1);
          mine.push_back(seconds_since(c0) * 1e6);
        }
      }
      std::lock_guard<std::mutex> g(mu);
      lat_us.insert(lat_us.end(), mine.begin(), mine.end());
    });
  }
  for (auto &t : ts) t.join();
  double took = seconds_since(t0);
  double p50 = percentile(lat_us, 0.5), p99 = percentile(lat_us, 0.99);
  printf("{\"ok\":%" PRIu64 ",\"failed\":%" PRIu64 ",\"secs\":%.3f,\"per_sec\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,"
         "\"first_error\":\"%s\"}\n",
         ok.load(), failed.load(), took, static_cast<double>(ok.load()) / took, p50, p99, first_error.c_str());
  return 0;
}

// conns concurrent streams towards the service ("to": the sink counts what
// arrived) or from it ("from": the source sends until told to stop), all
// started together after every connection is set up.
int cmd_stream(int port, bool to_service, int conns, double secs) {
  std::vector<int> fds(static_cast<size_t>(conns), -1);
  int failed = 0;
  for (int i = 0; i < conns; ++i) {
    int fd = qvloop::dial(port, kIoTimeoutSec);
    if (fd < 0 || !write_all(fd, to_service ? "S" : "R", 1)) {
      if (fd >= 0) close(fd);
      ++failed;
      continue;
    }
    fds[static_cast<size_t>(i)] = fd;
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> broken{0};
  std::vector<double> finished(static_cast<size_t>(conns), 0);
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    int fd = fds[static_cast<size_t>(i)];
    if (fd < 0) continue;
    ts.emplace_back([&, fd, i] {
      std::vector<char> buf(kStreamPiece, 's');
      bool good = true;
      if (to_service) {
        while (good && Clock::now() < end) good = write_all(fd, buf.data(), buf.size());
        shutdown(fd, SHUT_WR);
        uint8_t n[8];
        if (good && read_all(fd, n, sizeof n)) {
          uint64_t got = 0;
          for (uint8_t b : n) got = got << 8 | b;
          bytes.fetch_add(got);
        } else {
          good = false;
        }
      } else {
        good = write_all(fd, "g", 1);
        bool stopped = false;
        for (;;) {
          if (!stopped && Clock::now() >= end) {
            stopped = true;
            if (!write_all(fd, "x", 1)) good = false;
          }
          ssize_t r = recv(fd, buf.data(), buf.size(), 0);
          if (r < 0 && errno == EINTR) continue;
          if (r == 0) break;
          if (r < 0) {
            good = false;
            break;
          }
          bytes.fetch_add(static_cast<uint64_t>(r));
        }
        if (!stopped) good = false;  // ended before it was told to stop
      }
      finished[static_cast<size_t>(i)] = seconds_since(t0);
      if (!good) broken.fetch_add(1);
      close(fd);
    });
  }
  for (auto &t : ts) t.join();
  double took = 0;
  for (double f : finished) took = std::max(took, f);
  failed += broken.load();
  double mib_s = took > 0 ? static_cast<double>(bytes.load()) / took / (1 << 20) : 0;
  printf("{\"conns\":%d,\"failed\":%d,\"bytes\":%" PRIu64 ",\"secs\":%.3f,\"mib_per_sec\":%.1f}\n", conns, failed,
         bytes.load(), took, mib_s);
  return 0;
}

// Set by SIGTERM or SIGINT: hold lets its connections go.
volatile sig_atomic_t s_release = 0;

void on_release(int) { s_release = 1; }

// conns connections to the echo service, each bridged by one small echoed
// request, then held idle until SIGTERM, SIGINT or secs seconds; one JSON
// line once all are open, one after they are closed.
int cmd_hold(int port, int conns, double secs) {
  constexpr size_t kHoldRequest = 16;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_release;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(conns));
  int failed = 0;
  const char *first_error = "";
  char req[kHoldRequest + 1], ans[kHoldRequest];
  memset(req, 'h', sizeof req);
  req[0] = 'E';
  auto t0 = Clock::now();
  for (int i = 0; i < conns && !s_release; ++i) {
    int fd = qvloop::dial(port, kIoTimeoutSec);
    const char *err = nullptr;
    if (fd < 0) {
      err = "connect";
    } else {
      set_nodelay(fd);
      if (!write_all(fd, req, sizeof req)) err = "write";
      else if (!read_all(fd, ans, sizeof ans)) err = "read";
    }
    if (err) {
      if (fd >= 0) close(fd);
      if (failed++ == 0) first_error = err;
      continue;
    }
    fds.push_back(fd);
  }
  printf("{\"held\":%zu,\"failed\":%d,\"secs\":%.3f,\"first_error\":\"%s\"}\n", fds.size(), failed,
         seconds_since(t0), first_error);
  fflush(stdout);
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  while (!s_release && Clock::now() < end) usleep(20 * 1000);
  for (int fd : fds) close(fd);
  printf("{\"released\":%zu}\n", fds.size());
  return failed ? 1 : 0;
}

// One download from the source for secs seconds; after trigger_at seconds,
// one short echo ('C') to trigger_port on another thread. Reports the
// longest gap between two reads of the download, over the whole run and
// while the echo was under way, and how long the echo took.
int cmd_pause(int port, double secs, int trigger_port, double trigger_at) {
  int fd = qvloop::dial(port, kIoTimeoutSec);
  if (fd < 0 || !write_all(fd, "Rg", 2)) {
    if (fd >= 0) close(fd);
    printf("{\"error\":\"download did not start\"}\n");
    return 1;
  }
  std::atomic<int64_t> echo_start_us{-1}, echo_end_us{-1};
  std::atomic<bool> echo_ok{false};
  auto t0 = Clock::now();
  auto us_now = [&] {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  };
  std::thread echo([&] {
    usleep(static_cast<useconds_t>(trigger_at * 1e6));
    echo_start_us = us_now();
    int e = qvloop::dial(trigger_port, kIoTimeoutSec);
    char req[1 + kCpsRequest], ans[kCpsRequest];
    memset(req, 'p', sizeof req);
    req[0] = 'C';
    bool ok = e >= 0 && write_all(e, req, sizeof req) && read_all(e, ans, sizeof ans) &&
              memcmp(req + 1, ans, sizeof ans) == 0;
    echo_end_us = us_now();
    echo_ok = ok;
    if (e >= 0) close(e);
  });
  std::vector<char> buf(kStreamPiece);
  uint64_t bytes = 0;
  int64_t last = us_now(), gap_max = 0, gap_during = 0;
  bool stopped = false, good = true;
  for (;;) {
    if (!stopped && seconds_since(t0) >= secs) {
      stopped = true;
      if (!write_all(fd, "x", 1)) good = false;
    }
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      good = good && r == 0 && stopped;
      break;
    }
    bytes += static_cast<uint64_t>(r);
    const int64_t now = us_now(), gap = now - last;
    last = now;
    if (stopped) continue;
    gap_max = std::max(gap_max, gap);
    const int64_t es = echo_start_us.load(), ee = echo_end_us.load();
    if (es >= 0 && now >= es && (ee < 0 || now - gap <= ee)) gap_during = std::max(gap_during, gap);
  }
  close(fd);
  echo.join();
  printf("{\"ok\":%s,\"mib_per_sec\":%.1f,\"gap_max_ms\":%.1f,\"gap_during_echo_ms\":%.1f,"
         "\"echo_ok\":%s,\"echo_ms\":%.1f}\n",
         good ? "true" : "false", static_cast<double>(bytes) / secs / (1 << 20), gap_max / 1e3,
         gap_during / 1e3, echo_ok ? "true" : "false", (echo_end_us - echo_start_us) / 1e3);
  return good ? 0 : 1;
}

int usage() {
  fprintf(stderr,
          "usage: loadgen serve PORT\n"
          "       loadgen rr PORT SIZE COUNT\n"
          "       loadgen cps PORT SECS WORKERS\n"
          "       loadgen stream PORT to|from CONNS SECS\n"
          "       loadgen hold PORT CONNS SECS\n"
          "       loadgen pause PORT SECS TRIGGER_PORT TRIGGER_AT\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  int port = atoi(argv[2]);
  if (cmd == "serve") return cmd_serve(port);
  // A client never outlives its work by much, whatever the path does.
  if (cmd == "rr" && argc == 5) {
    alarm(120);
    return cmd_rr(port, static_cast<size_t>(atol(argv[3])), atoi(argv[4]));
  }
  if (cmd == "cps" && argc == 5) {
    alarm(static_cast<unsigned>(atof(argv[3])) + 60);
    return cmd_cps(port, atof(argv[3]), atoi(argv[4]));
  }
  if (cmd == "stream" && argc == 6) {
    alarm(static_cast<unsigned>(atof(argv[5])) + 60);
    return cmd_stream(port, std::string(argv[3]) == "to", atoi(argv[4]), atof(argv[5]));
  }
  if (cmd == "hold" && argc == 5) {
    alarm(static_cast<unsigned>(atof(argv[4])) + 120);
    return cmd_hold(port, atoi(argv[3]), atof(argv[4]));
  }
  if (cmd == "pause" && argc == 6) {
    alarm(static_cast<unsigned>(atof(argv[3])) + 60);
    return cmd_pause(port, atof(argv[3]), atoi(argv[4]), atof(argv[5]));
  }
  return usage();
}
