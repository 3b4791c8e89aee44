// The client's own capacity on a udp proxy, apart from any server's pacing:
// `udpburst HOST ECHO_PORT SIZE USERS SECS [PER_WRITE]` plays the frp
// server on 127.0.0.1 (login, the encrypted control stream, one udp proxy,
// its work connection) and its users at once: USERS made-up user addresses
// keep 16 datagrams of SIZE bytes each in flight through the client to the
// UDP echo at ECHO_PORT (`udpgen echo`) and back. The UdpPacket frames go
// out PER_WRITE to a TCP write (0, the default: all that are due in one),
// so 1 paces the client the way a server writing each frame on its own
// does. HOST is the tunnel host program (tunnel_host), started here with a
// configuration for this server so that its CPU time can be read. After a
// second of warm-up, SECS seconds are counted; the result is one JSON line:
// answered datagrams a second, loss, order kept per user, round trips and
// the client's CPU per answered datagram.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tls/crypto.h"
#include "udp/udp_packet.h"
#include "util/base64.h"
#include "util/unique_fd.h"
#include "wire/cipher.h"
#include "wire/codec.h"
#include "wire/frame.h"

extern char **environ;

namespace {

using qvutil::UniqueFd;

constexpr char kToken[] = "udpburst";
constexpr int kWindow = 16;                  // datagrams in flight per user
constexpr int64_t kLostNs = 1000000000;      // unanswered this long: lost, and sent anew
constexpr int64_t kWarmNs = 1000000000;      // relaying before the count starts
constexpr int kFirstUserPort = 20000;        // the made-up users' ports on 127.0.0.1
constexpr int kPublicPort = 17999;           // the proxy's port as the server names it
constexpr size_t kReadRoom = 1 << 20;
constexpr uint32_t kGrantStep = 64 * 1024;   // the client's window given back in pieces this large

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The host's user and system time, in seconds.
double cpu_seconds(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char *p = strrchr(buf, ')');  // the name may hold spaces
  if (!p) return 0;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is the 3rd field; utime and stime the 14th and 15th.
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string message(uint8_t type, const std::string &body) {
  uint8_t head[kFrpMsgHeaderSize];
  frp_encode_msg_header(type, body.size(), head);
  return std::string(reinterpret_cast<char *>(head), sizeof head) + body;
}

void put_header(std::string *out, uint8_t type, uint16_t flags, uint32_t stream, uint32_t len) {
  uint8_t h[kYamuxHeaderSize];
  yamux_encode_header({kYamuxVersion, type, flags, stream, len}, h);
  out->append(reinterpret_cast<char *>(h), sizeof h);
}

struct CfbFree {
  void operator()(CfbStream *s) const { cfb_free(s); }
};

struct InFlight {
  uint64_t seq;
  int64_t sent_ns;
};

struct User {
  uint64_t next_seq = 0;
  std::deque<InFlight> flight;  // oldest first
};

// One connection from the client: yamux with one stream, and either the
// control stream's messages (encrypted after the login) or the udp work
// connection's.
struct Conn {
  UniqueFd fd;
  std::vector<uint8_t> in = std::vector<uint8_t>(kReadRoom);
  size_t in_len = 0;
  uint32_t frame_left = 0;
  uint32_t frame_stream = 0;
  std::string stream_in;  // the stream's payload not yet taken
  size_t stream_off = 0;
  std::string out;        // bytes for the socket
  size_t out_off = 0;
  uint32_t stream = 0;
  int64_t send_window = kYamuxInitialWindow;  // what the client lets us send on the stream
  uint32_t taken = 0;                         // its bytes read since the last window update
  enum { kUnknown, kControl, kWork } kind = kUnknown;
  bool started = false;  // StartWorkConn sent
  bool gone = false;
  // The control stream's layer after the login.
  bool crypt = false;
  uint8_t key[kFrpCipherKeySize] = {};
  std::unique_ptr<CfbStream, CfbFree> wr, rd;
  size_t plain_at = 0;  // stream_in is decrypted up to here
};

class Burst {
 public:
  Burst(int echo_port, size_t size, int users, int secs, int per_write)
      : echo_port_(echo_port), size_(std::max<size_t>(size, 16)), secs_(secs), per_write_(per_write),
        users_(static_cast<size_t>(users)) {}

  int run(const char *host) {
    if (!listen_on()) return fail("cannot listen on 127.0.0.1");
    if (!start_host(host)) return fail("cannot start the host");
    const int rc = loop();
    stop_host();
    return rc;
  }

 private:
  int fail(const char *why) {
    fprintf(stderr, "udpburst: %s\n", why);
    return 1;
  }

  bool listen_on() {
    lfd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!lfd_.valid() || bind(lfd_.get(), reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        listen(lfd_.get(), 16) != 0 || getsockname(lfd_.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    return true;
  }

  bool start_host(const char *host) {
    char path[] = "/tmp/udpburst-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    char config[512];
    const int n = snprintf(config, sizeof config,
                           "{\"server_addr\":\"127.0.0.1\",\"server_port\":%d,\"token\":\"%s\",\"proxies\":"
                           "[{\"name\":\"u\",\"local_port\":%d,\"remote_port\":%d,\"proxy_type\":\"udp\"}]}",
                           port_, kToken, echo_port_, kPublicPort);
    const bool written = n > 0 && write(fd, config, static_cast<size_t>(n)) == n;
    close(fd);
    config_path_ = path;
    if (!written) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(host), path, nullptr};
    const int rc = posix_spawn(&host_, host, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }

  void stop_host() {
    if (host_ > 0) {
      kill(host_, SIGTERM);
      int status;
      waitpid(host_, &status, 0);
    }
    if (!config_path_.empty()) unlink(config_path_.c_str());
  }

  // ---- The connections ----

  void accept_all() {
    for (;;) {
      const int fd = accept4(lfd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd.reset(fd);
      conns_.push_back(std::move(c));
    }
  }

  // Reads what has come and acts on it; false when the connection ended.
  bool read_conn(Conn &c) {
    for (;;) {
      const ssize_t r = recv(c.fd.get(), c.in.data() + c.in_len, c.in.size() - c.in_len, 0);
      if (r == 0) return false;
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.in_len += static_cast<size_t>(r);
      if (!parse_frames(c)) return false;
      if (static_cast<size_t>(r) < kReadRoom / 2) return true;
    }
  }

  bool parse_frames(Conn &c) {
    size_t at = 0;
    while (at < c.in_len) {
      if (c.frame_left > 0) {
        const size_t take = std::min<size_t>(c.frame_left, c.in_len - at);
        if (c.frame_stream == c.stream) {
          c.stream_in.append(reinterpret_cast<char *>(c.in.data() + at), take);
          c.taken += static_cast<uint32_t>(take);
        }
        at += take;
        c.frame_left -= static_cast<uint32_t>(take);
        continue;
      }
      if (c.in_len - at < kYamuxHeaderSize) break;
      const yamux_header h = yamux_decode_header(c.in.data() + at);
      if (h.version != kYamuxVersion) return false;
      at += kYamuxHeaderSize;
      if (h.type == kYamuxTypePing) {
        if (h.flags & kYamuxFlagSyn) put_header(&c.out, kYamuxTypePing, kYamuxFlagAck, 0, h.length);
        continue;
      }
      if (h.type != kYamuxTypeData && h.type != kYamuxTypeWindowUpdate) continue;
      if ((h.flags & kYamuxFlagSyn) && c.stream == 0) {
        c.stream = h.stream_id;
        put_header(&c.out, kYamuxTypeWindowUpdate, kYamuxFlagAck, c.stream, 0);
      }
      if (h.flags & (kYamuxFlagFin | kYamuxFlagRst)) return false;
      if (h.type == kYamuxTypeData) {
        c.frame_left = h.length;
        c.frame_stream = h.stream_id;
      } else if (h.stream_id == c.stream) {
        c.send_window += h.length;
      }
    }
    memmove(c.in.data(), c.in.data() + at, c.in_len - at);
    c.in_len -= at;
    return take_messages(c);
  }

  // The stream's whole messages; once the login has switched the control
  // stream's layer on, the client's IV and then what it encrypted.
  bool take_messages(Conn &c) {
    for (;;) {
      if (c.crypt) {
        if (!c.rd) {
          if (c.stream_in.size() - c.stream_off < kFrpCipherIvSize) break;
          c.rd.reset(cfb_new(c.key, reinterpret_cast<const uint8_t *>(c.stream_in.data() + c.stream_off), false));
          if (!c.rd) return false;
          c.stream_off += kFrpCipherIvSize;
          c.plain_at = c.stream_off;
        }
        if (c.stream_in.size() > c.plain_at &&
            !cfb_update(c.rd.get(), reinterpret_cast<uint8_t *>(&c.stream_in[c.plain_at]),
                        c.stream_in.size() - c.plain_at))
          return false;
        c.plain_at = c.stream_in.size();
      }
      if (c.stream_in.size() - c.stream_off < kFrpMsgHeaderSize) break;
      const auto *p = reinterpret_cast<const uint8_t *>(c.stream_in.data() + c.stream_off);
      const uint64_t len = frp_decode_msg_len(p);
      if (len > kUdpMaxBodyIn) return false;
      if (c.stream_in.size() - c.stream_off < kFrpMsgHeaderSize + len) break;
      const char *body = reinterpret_cast<const char *>(p + kFrpMsgHeaderSize);
      if (!on_message(c, p[0], body, static_cast<size_t>(len))) return false;
      c.stream_off += kFrpMsgHeaderSize + static_cast<size_t>(len);
    }
    if (c.stream_off > 0 && (c.stream_off == c.stream_in.size() || c.stream_off > (1 << 20))) {
      c.stream_in.erase(0, c.stream_off);
      c.plain_at -= std::min(c.plain_at, c.stream_off);
      c.stream_off = 0;
    }
    return true;
  }

  // A message on the stream: plain, or encrypted once the control
  // stream's layer is on.
  void send_message(Conn &c, uint8_t type, const std::string &body) {
    std::string m;
    if (c.crypt && !c.wr) {
      uint8_t iv[kFrpCipherIvSize];
      frp_random_bytes(iv, sizeof iv);
      c.wr.reset(cfb_new(c.key, iv, true));
      m.append(reinterpret_cast<char *>(iv), sizeof iv);
    }
    std::string msg = message(type, body);
    if (c.wr) cfb_update(c.wr.get(), reinterpret_cast<uint8_t *>(msg.data()), msg.size());
    m += msg;
    put_header(&c.out, kYamuxTypeData, 0, c.stream, static_cast<uint32_t>(m.size()));
    c.out += m;
    c.send_window -= static_cast<int64_t>(m.size());
  }

  bool on_message(Conn &c, uint8_t type, const char *body, size_t len) {
    if (c.kind == Conn::kUnknown) {
      if (type == kFrpMsgLogin) {
        c.kind = Conn::kControl;
        send_message(c, kFrpMsgLoginResp, "{\"version\":\"0.68.1\",\"run_id\":\"burst\",\"error\":\"\"}");
        if (frp_derive_key(kToken, c.key) != 0) return false;
        c.crypt = true;  // what follows the login is the client's IV
        return true;
      }
      if (type == kFrpMsgNewWorkConn) {
        c.kind = Conn::kWork;
        send_message(c, kFrpMsgStartWorkConn,
                     "{\"proxy_name\":\"u\",\"src_addr\":\"127.0.0.1\",\"dst_addr\":\"127.0.0.1\","
                     "\"src_port\":1,\"dst_port\":" + std::to_string(kPublicPort) + ",\"error\":\"\"}");
        c.started = true;
        work_ = &c;
        return true;
      }
      return false;
    }
    if (c.kind == Conn::kControl) {
      if (type == kFrpMsgNewProxy) {
        send_message(c, kFrpMsgNewProxyResp, "{\"proxy_name\":\"u\",\"remote_addr\":\":" + std::to_string(kPublicPort) +
                                  "\",\"error\":\"\"}");
        send_message(c, kFrpMsgReqWorkConn, "{}");
      } else if (type == kFrpMsgPing) {
        send_message(c, kFrpMsgPong, "{}");
      }
      return true;
    }
    if (type == kFrpMsgUdpPacket) on_answer(body, len);
    return true;
  }

  // ---- The users ----

  void fill(uint8_t *d, uint64_t seq, int64_t t) const {
    memcpy(d, &seq, 8);
    memcpy(d + 8, &t, 8);
    for (size_t i = 16; i < size_; ++i) d[i] = static_cast<uint8_t>(seq * 31 + i);
  }

  void on_answer(const char *body, size_t len) {
    sockaddr_storage from{};
    socklen_t from_len = 0;
    size_t n = 0;
    if (!udp_packet_parse_plain(body, len, payload_.data(), payload_.size(), &n, &from, &from_len) ||
        from.ss_family != AF_INET || n != size_) {
      ++corrupt_;
      return;
    }
    const int port = ntohs(reinterpret_cast<sockaddr_in &>(from).sin_port);
    const size_t u = static_cast<size_t>(port - kFirstUserPort);
    if (port < kFirstUserPort || u >= users_.size()) {
      ++corrupt_;
      return;
    }
    uint64_t seq;
    int64_t t;
    memcpy(&seq, payload_.data(), 8);
    memcpy(&t, payload_.data() + 8, 8);
    want_.resize(size_);
    fill(want_.data(), seq, t);
    if (memcmp(want_.data(), payload_.data(), size_) != 0) {
      ++corrupt_;
      return;
    }
    User &us = users_[u];
    auto it = std::find_if(us.flight.begin(), us.flight.end(), [&](const InFlight &f) { return f.seq == seq; });
    if (it == us.flight.end()) return;  // counted lost already
    if (it != us.flight.begin()) ++reordered_;
    us.flight.erase(it);
    const int64_t now = now_ns();
    if (counting_) {
      ++answered_;
      rtts_.push_back(now - t);
    }
    if (sending_) due_.push_back(u);
  }

  // The next datagram of user u as a UdpPacket frame in the server's form.
  void frame_for(size_t u, std::string *out) {
    User &us = users_[u];
    const int64_t t = now_ns();
    const uint64_t seq = us.next_seq++;
    fill(payload_.data(), seq, t);
    std::string body = "{\"c\":\"";
    const size_t at = body.size();
    body.resize(at + base64_encoded_len(size_));
    base64_encode(payload_.data(), size_, &body[at]);
    body += "\",\"r\":{\"IP\":\"127.0.0.1\",\"Port\":" + std::to_string(kFirstUserPort + u) +
            ",\"Zone\":\"\"},\"l\":{\"IP\":\"127.0.0.1\",\"Port\":" + std::to_string(kPublicPort) +
            ",\"Zone\":\"\"}}";
    const std::string m = message(kFrpMsgUdpPacket, body);
    put_header(out, kYamuxTypeData, 0, work_->stream, static_cast<uint32_t>(m.size()));
    *out += m;
    work_->send_window -= static_cast<int64_t>(m.size());
    us.flight.push_back({seq, t});
    ++sent_;
  }

  // What is due goes out, PER_WRITE frames to a write, within the window.
  bool send_due() {
    Conn &c = *work_;
    const size_t frame_most = kYamuxHeaderSize + kFrpMsgHeaderSize + base64_encoded_len(size_) + 160;
    if (c.out.size() - c.out_off > kReadRoom) return true;  // the client is not reading: no more now
    while (!due_.empty() && c.send_window >= static_cast<int64_t>(frame_most)) {
      int k = 0;
      while (!due_.empty() && c.send_window >= static_cast<int64_t>(frame_most) && (per_write_ == 0 || k < per_write_)) {
        frame_for(due_.front(), &c.out);
        due_.pop_front();
        ++k;
      }
      if (!flush(c)) return false;
      if (c.out_off < c.out.size()) return true;  // the socket is full: the rest waits for it
    }
    return true;
  }

  bool flush(Conn &c) {
    if (c.taken >= kGrantStep) {
      put_header(&c.out, kYamuxTypeWindowUpdate, 0, c.stream, c.taken);
      c.taken = 0;
    }
    while (c.out_off < c.out.size()) {
      const ssize_t r = send(c.fd.get(), c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.out_off += static_cast<size_t>(r);
    }
    c.out.clear();
    c.out_off = 0;
    return true;
  }

  void sweep(int64_t now) {
    for (size_t u = 0; u < users_.size(); ++u) {
      User &us = users_[u];
      while (!us.flight.empty() && now - us.flight.front().sent_ns > kLostNs) {
        us.flight.pop_front();
        if (counting_) ++lost_;
        if (sending_) due_.push_back(u);
      }
    }
  }

  int loop() {
    const int64_t give_up = now_ns() + 30 * int64_t{1000000000};
    int64_t start = 0, count_from = 0, count_to = 0, last_sweep = 0;
    double cpu0 = 0, cpu1 = 0;
    std::vector<pollfd> fds;
    for (;;) {
      const int64_t now = now_ns();
      if (!work_ && now > give_up) return fail("no udp work connection within 30 s");
      if (work_ && start == 0) {
        start = now;
        count_from = start + kWarmNs;
        count_to = count_from + static_cast<int64_t>(secs_) * 1000000000;
        for (int k = 0; k < kWindow; ++k)
          for (size_t u = 0; u < users_.size(); ++u) due_.push_back(u);
      }
      if (start != 0 && !counting_ && sending_ && now >= count_from) {
        counting_ = true;
        cpu0 = cpu_seconds(host_);
      }
      if (counting_ && sending_ && now >= count_to) {
        sending_ = false;
        cpu1 = cpu_seconds(host_);
        due_.clear();
      }
      if (!sending_) {
        bool any = false;
        for (const User &u : users_) any = any || !u.flight.empty();
        if (!any || now >= count_to + kLostNs) break;
      }
      if (start != 0 && now - last_sweep > 100000000) {
        last_sweep = now;
        sweep(now);
      }
      if (work_ && sending_ && !send_due()) return fail("the work connection failed");
      fds.clear();
      fds.push_back({lfd_.get(), POLLIN, 0});
      for (auto &c : conns_) fds.push_back({c->fd.get(), static_cast<short>(POLLIN | (c->out_off < c->out.size() ? POLLOUT : 0)), 0});
      if (poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) return fail("poll failed");
      if (fds[0].revents & POLLIN) accept_all();
      for (size_t i = 1; i < fds.size() && i - 1 < conns_.size(); ++i) {
        Conn &c = *conns_[i - 1];
        if (!fds[i].revents) continue;
        if (!read_conn(c) || !flush(c)) {
          if (&c == work_) return fail("the client ended the work connection");
          c.gone = true;
        }
      }
      conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const std::unique_ptr<Conn> &c) { return c->gone; }),
                   conns_.end());
    }
    for (User &u : users_) lost_ += u.flight.size();
    const double secs = static_cast<double>(count_to - count_from) / 1e9;
    std::sort(rtts_.begin(), rtts_.end());
    auto pct = [&](double p) {
      return rtts_.empty() ? 0.0 : static_cast<double>(rtts_[static_cast<size_t>(p * (rtts_.size() - 1))]) / 1000.0;
    };
    printf("{\"size\":%zu,\"users\":%zu,\"per_write\":%d,\"answered\":%llu,\"lost\":%llu,\"reordered\":%llu,"
           "\"corrupt\":%llu,\"secs\":%.3f,\"per_sec\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,"
           "\"client_cpu_us_per_datagram\":%.2f,\"client_cpu_share\":%.3f}\n",
           size_, users_.size(), per_write_, static_cast<unsigned long long>(answered_),
           static_cast<unsigned long long>(lost_), static_cast<unsigned long long>(reordered_),
           static_cast<unsigned long long>(corrupt_), secs, static_cast<double>(answered_) / secs, pct(0.5), pct(0.99),
           answered_ ? (cpu1 - cpu0) / static_cast<double>(answered_) * 1e6 : 0.0, (cpu1 - cpu0) / secs);
    return answered_ > 0 && corrupt_ == 0 ? 0 : 1;
  }

  int echo_port_;
  size_t size_;
  int secs_;
  int per_write_;
  std::vector<User> users_;
  UniqueFd lfd_;
  int port_ = 0;
  pid_t host_ = -1;
  std::string config_path_;
  std::vector<std::unique_ptr<Conn>> conns_;
  Conn *work_ = nullptr;
  std::deque<size_t> due_;  // users whose next datagram is due
  std::vector<uint8_t> payload_ = std::vector<uint8_t>(kUdpMaxDatagram);
  std::vector<uint8_t> want_;
  bool counting_ = false, sending_ = true;
  uint64_t sent_ = 0, answered_ = 0, lost_ = 0, reordered_ = 0, corrupt_ = 0;
  std::vector<int64_t> rtts_;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: udpburst HOST ECHO_PORT SIZE USERS SECS [PER_WRITE]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int users = atoi(argv[4]), secs = atoi(argv[5]);
  if (users <= 0 || users > 10000 || secs <= 0) {
    fprintf(stderr, "udpburst: USERS 1..10000 and SECS > 0\n");
    return 2;
  }
  Burst b(atoi(argv[2]), static_cast<size_t>(atol(argv[3])), users, secs, argc == 7 ? atoi(argv[6]) : 0);
  return b.run(argv[1]);
}
