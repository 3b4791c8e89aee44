// A TCP relay that holds every byte for a fixed time in each direction, so
// a tunnel's server path behaves like a long-distance link: each read is
// stamped and written on once its time has come; half-close is passed on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadPiece = 64 * 1024;
// What one direction may hold in flight: far above what a tunnel's windows
// keep outstanding, so the relay adds delay and never a window of its own.
constexpr size_t kLineCap = 64 << 20;

struct Piece {
  Clock::time_point due;
  std::vector<char> data;  // empty: the sender ended its output
};

// One direction: a reader fills the line, a writer empties it when due.
struct Line {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Piece> q;
  size_t held = 0;
  bool broken = false;
};

struct Conn {
  int a = -1, b = -1;
  Line ab, ba;
  ~Conn() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// Ends both directions at once after an error on either side.
void break_all(Conn &c) {
  for (Line *l : {&c.ab, &c.ba}) {
    std::lock_guard<std::mutex> g(l->mu);
    l->broken = true;
    l->cv.notify_all();
  }
  shutdown(c.a, SHUT_RDWR);
  shutdown(c.b, SHUT_RDWR);
}

void reader(std::shared_ptr<Conn> c, int from, Line &line, std::chrono::milliseconds delay) {
  for (;;) {
    std::vector<char> buf(kReadPiece);
    ssize_t r = recv(from, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      break_all(*c);
      return;
    }
    buf.resize(static_cast<size_t>(r));
    std::unique_lock<std::mutex> g(line.mu);
    line.cv.wait(g, [&] { return line.broken || line.held < kLineCap; });
    if (line.broken) return;
    line.held += buf.size();
    line.q.push_back(Piece{Clock::now() + delay, std::move(buf)});
    line.cv.notify_all();
    if (r == 0) return;
  }
}

void writer(std::shared_ptr<Conn> c, int to, Line &line) {
  for (;;) {
    Piece p;
    {
      std::unique_lock<std::mutex> g(line.mu);
      line.cv.wait(g, [&] { return line.broken || !line.q.empty(); });
      if (line.broken) return;
      p = std::move(line.q.front());
      line.q.pop_front();
      line.held -= p.data.size();
      line.cv.notify_all();
    }
    std::this_thread::sleep_until(p.due);
    if (p.data.empty()) {
      shutdown(to, SHUT_WR);
      return;
    }
    if (!qvloop::write_all(to, p.data.data(), p.data.size())) {
      break_all(*c);
      return;
    }
  }
}

}  // namespace

// delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS: relays 127.0.0.1:LISTEN_PORT
// (0: a free port, printed as {"port":N}) to 127.0.0.1:TARGET_PORT, adding
// DELAY_MS in each direction; runs until killed.
int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc != 4) {
    fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS\n");
    return 2;
  }
  int target = atoi(argv[2]);
  std::chrono::milliseconds delay(atoi(argv[3]));
  int ln = qvloop::announce_listener(atoi(argv[1]), 1024, "delay_proxy: listen");
  if (ln < 0) return 1;
  for (;;) {
    int a = qvloop::accept_next(ln);
    if (a < 0) {
      perror("delay_proxy: accept");
      return 1;
    }
    auto c = std::make_shared<Conn>();
    c->a = a;
    c->b = qvloop::dial(target);
    if (c->b < 0) continue;  // the client sees its connection close
    int one = 1;
    setsockopt(c->a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(c->b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(reader, c, c->a, std::ref(c->ab), delay).detach();
    std::thread(writer, c, c->b, std::ref(c->ab)).detach();
    std::thread(reader, c, c->b, std::ref(c->ba), delay).detach();
    std::thread(writer, c, c->a, std::ref(c->ba)).detach();
  }
}
