// UDP load for the tunnel comparison: `udpgen echo` answers every datagram
// to its sender and prints {"port":N}; `udpgen run PORT SIZE USERS SECS
// [RATE]` keeps 16 datagrams in flight from each of USERS sockets for SECS
// seconds (or, with RATE, sends RATE datagrams a second in turn from the
// sockets whatever comes back) and prints answered datagrams per second,
// loss and round trips.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Holds only without a rate: each user starts with 16, and a further datagram goes out only when
// one is answered or given up, so its queue never grows past 16.
constexpr int kWindow = 16;          // datagrams in flight per user
// Also bounds the wait for late answers once sending has ended.
constexpr int64_t kLostNs = 1000000000;  // unanswered this long: lost

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Asks for 4 MiB each way so bursts are less likely to overflow the socket. The results are
// ignored, so a smaller size granted by the system is accepted.
void big_buffers(int fd) {
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
}

// Binds port 0 so the system picks a free port, then reads it back with getsockname. The flush
// matters because the loop never ends and piped output would otherwise stay buffered.
int echo() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  big_buffers(fd);
  sockaddr_in a = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  printf("{\"port\":%d}\n", ntohs(a.sin_port));
  fflush(stdout);
  std::vector<char> buf(65536);
  for (;;) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n >= 0) sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
  }
}

struct InFlight {
  uint64_t seq;
  int64_t sent_ns;
};

// Sequence numbers count per socket, so they identify a datagram only within its own user.
struct User {
  int fd;
  uint64_t next_seq = 0;
  std::deque<InFlight> flight;  // oldest first
};

int run(int port, size_t size, int users, int secs, int rate) {
  // The first 16 bytes carry the sequence number and the send time, 8 bytes each.
  size = std::max<size_t>(size, 16);
  std::vector<User> us(static_cast<size_t>(users));
  const sockaddr_in to = loopback(port);
  for (User &u : us) {
    // Non-blocking, so the receive loop below ends once the socket is drained.
    u.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    big_buffers(u.fd);
    if (connect(u.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) return 1;
  }
  std::vector<char> out(size, 'x'), in(65536);
  uint64_t sent = 0, answered = 0, lost = 0;
  std::vector<int64_t> rtts;
  auto send_one = [&](User &u) {
    const int64_t t = now_ns();
    memcpy(out.data(), &u.next_seq, 8);
    memcpy(out.data() + 8, &t, 8);
    // Only datagrams the socket took are counted and queued. Each later leaves the queue as
    // answered or lost, so sent equals answered plus lost at the end.
    if (send(u.fd, out.data(), size, 0) == static_cast<ssize_t>(size)) {
      u.flight.push_back({u.next_seq, t});
      ++sent;
    }
    ++u.next_seq;
  };
  const int64_t start = now_ns();
  const int64_t end = start + static_cast<int64_t>(secs) * 1000000000;
  if (rate <= 0)
    for (User &u : us)
      for (int k = 0; k < kWindow; ++k) send_one(u);
  std::vector<pollfd> fds(us.size());
  bool sending = true;
  int64_t last_sweep = start;
  uint64_t paced = 0;  // datagrams the rate allowed so far
  size_t turn = 0;
  for (;;) {
    const int64_t now = now_ns();
    if (sending && now >= end) sending = false;
    if (sending && rate > 0) {
      // Worked out from the start time, so a late wake-up is caught up and rounding does not build
      // up: at rate 5000, 2500 us after the start, 12 are due.
      const uint64_t due = static_cast<uint64_t>((now - start) / 1000) * static_cast<uint64_t>(rate) / 1000000;
      for (; paced < due; ++paced) send_one(us[turn++ % us.size()]);
    }
    // After the end time, wait until every queue is empty, but at most kLostNs longer.
    if (!sending) {
      bool any = false;
      for (User &u : us) any = any || !u.flight.empty();
      if (!any || now >= end + kLostNs) break;
    }
    for (size_t i = 0; i < us.size(); ++i) fds[i] = {us[i].fd, POLLIN, 0};
    // With a rate the wait is 1 ms, since sends fall due without any socket becoming readable.
    poll(fds.data(), fds.size(), rate > 0 ? 1 : 10);
    for (size_t i = 0; i < us.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      User &u = us[i];
      // The cap keeps one busy socket from starving the others; what remains is picked up after
      // the next poll.
      for (int k = 0; k < 64; ++k) {
        ssize_t n = recv(u.fd, in.data(), in.size(), 0);
        // Covers both an empty socket (-1) and a datagram too short for the header.
        if (n < 16) break;
        uint64_t seq;
        int64_t t;
        memcpy(&seq, in.data(), 8);
        memcpy(&t, in.data() + 8, 8);
        auto it = std::find_if(u.flight.begin(), u.flight.end(), [&](const InFlight &f) { return f.seq == seq; });
        // A duplicate answer ends here too, as the first one removed the entry.
        if (it == u.flight.end()) continue;  // already counted lost
        u.flight.erase(it);
        ++answered;
        rtts.push_back(now_ns() - t);
        if (sending && rate <= 0) send_one(u);
      }
    }
    // Runs about every 100 ms. Queues are in send order, so checking stops at the first entry
    // young enough.
    if (now - last_sweep > 100000000) {
      last_sweep = now;
      for (User &u : us)
        while (!u.flight.empty() && now - u.flight.front().sent_ns > kLostNs) {
          u.flight.pop_front();
          ++lost;
          if (sending && rate <= 0) send_one(u);
        }
    }
  }
  for (User &u : us) lost += u.flight.size();
  // The wait for late answers is left out of the run time.
  const double secs_run = static_cast<double>(std::min(now_ns(), end) - start) / 1e9;
  std::sort(rtts.begin(), rtts.end());
  // Needs rtts sorted. The index is cut down: with 5 samples, 0.99 * 4 = 3.96 picks index 3.
  // Nanoseconds become microseconds.
  auto pct = [&](double p) {
    return rtts.empty() ? 0.0 : static_cast<double>(rtts[static_cast<size_t>(p * (rtts.size() - 1))]) / 1000.0;
  };
  printf("{\"size\":%zu,\"users\":%d,\"rate\":%d,\"sent\":%llu,\"answered\":%llu,\"lost\":%llu,\"secs\":%.3f,"
         "\"per_sec\":%.1f,\"loss\":%.6f,\"p50_us\":%.1f,\"p99_us\":%.1f}\n",
         size, users, rate, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
         static_cast<unsigned long long>(lost), secs_run, answered / secs_run,
         sent ? static_cast<double>(lost) / static_cast<double>(sent) : 0.0, pct(0.5), pct(0.99));
  for (User &u : us) close(u.fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "echo") == 0) return echo();
  // Without RATE the rate is 0, which selects the fixed window.
  if ((argc == 6 || argc == 7) && strcmp(argv[1], "run") == 0)
    return run(atoi(argv[2]), static_cast<size_t>(atol(argv[3])), atoi(argv[4]), atoi(argv[5]),
               argc == 7 ? atoi(argv[6]) : 0);
  fprintf(stderr, "usage: udpgen echo | udpgen run PORT SIZE USERS SECS [RATE]\n");
  return 2;
}
