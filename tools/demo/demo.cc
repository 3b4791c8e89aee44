// The demo behind `make demo`: a loopback frp server, a small local HTTP
// service and qvfrp running a tunnel between them; real requests through the
// public port, printed beside the runtime status; then everything it
// started is stopped and its files removed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sets both the number of GETs sent in step 5 and the lowest conns_served the status must reach
// afterwards. Since request() opens a new connection per call, 3 requests mean at least 3 served
// connections.
constexpr int kRequests = 3;
// Budget for one wait_for() call, not for the whole run: each wait starts its own 20 seconds.
constexpr auto kStepTimeout = std::chrono::seconds(20);

// Declared apart from its definition because GCC takes the format attribute only on a declaration
// in this position. It makes the compiler check each call's arguments against fmt, with fmt as
// argument 1 and the values from argument 2.
void step(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void step(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("demo: ", stdout);
  vprintf(fmt, ap);
  fputc('\n', stdout);
  // Flushed per line so that progress shows at once even when standard output is a pipe or a file.
  fflush(stdout);
  va_end(ap);
}

// ---- what the demo started, undone on every way out ----

std::atomic<pid_t> g_children[2] = {-1, -1};  // loopback server, qvfrp
// Empty until mkdtemp() succeeds and again after cleanup(); empty means there is no directory to
// remove.
std::string g_dir;

// nftw() callback. A non-zero result from remove() ends the walk, so the first entry that can't be
// removed leaves the rest in place.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// The atomic exchange hands the pid to one caller only, so the signal thread and a failing main
// thread can't both kill and reap the same child. The slot is empty from then on, and a repeated
// call does nothing.
void stop_child(int i, int sig) {
  pid_t pid = g_children[i].exchange(-1);
  // This check must come before kill(): a pid of -1 would signal every process the user may
  // signal, and 0 the demo's own process group.
  if (pid <= 0) return;
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
}

// Can be called in any state: empty slots and an empty g_dir are skipped. The children go first so
// that they no longer write into the directory while it is being removed.
void cleanup() {
  stop_child(1, SIGKILL);
  stop_child(0, SIGKILL);
  // FTW_DEPTH visits the contents before their directory, which must be empty before remove() can
  // delete it. FTW_PHYS keeps the walk from following symbolic links out of the tree.
  if (!g_dir.empty()) nftw(g_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  g_dir.clear();
}

// exit() doesn't unwind main's stack, so the service objects' destructors don't run and their
// threads end with the process. That is why the children and files are dealt with here explicitly.
[[noreturn]] void fail(const std::string &why) {
  fprintf(stderr, "demo: FAILED: %s\n", why.c_str());
  cleanup();
  exit(1);
}

// Starts argv with standard output into out_path and standard error into
// err_path; the child dies with the demo.
pid_t spawn(const std::vector<std::string> &args, const std::string &out_path, const std::string &err_path) {
  // The pointers refer to the strings in args, which outlive the fork. The array is built before
  // fork() because other threads may be running by then, and the child of a threaded process
  // should not allocate memory before execv().
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // Taken before the fork so that the child can compare it with its actual parent.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the demo died between fork() and prctl(), the death signal would never arrive. A changed
    // parent pid reveals that case, and the child leaves at once.
    if (getppid() != parent) _exit(127);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // dup2() clears close-on-exec on the copies, so descriptors 1 and 2 survive execv() while the
    // originals close by themselves.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // main blocks the stop signals, and a signal mask is inherited through fork and exec. Without
    // this reset the SIGTERM from terminate() would stay pending in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv() fails. _exit() avoids flushing stdio buffers copied from the
    // parent and running its exit handlers a second time.
    _exit(127);
  }
  if (pid < 0) fail(std::string("fork: ") + strerror(errno));
  return pid;
}

// A file that can't be opened reads as empty, so pollers can call this before the child has
// created its output.
std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Only lines ended by a newline are returned. With "a\nb" the result is just "a", so a line the
// child is still writing is never parsed half done.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  return out;
}

// Waits until found() gives a non-empty text, or fails with what.
template <typename F>
std::string wait_for(const char *what, F found) {
  auto deadline = Clock::now() + kStepTimeout;
  // The deadline is checked between calls to found(), so a slow found() can overrun it. The empty
  // string means "not yet"; callers with nothing to return give a dummy such as "y".
  while (Clock::now() < deadline) {
    std::string s = found();
    if (!s.empty()) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fail(std::string("timed out waiting for ") + what);
}

// Sends SIGTERM and waits up to 5 s for the exit; returns the exit code.
int terminate(int i, const char *name) {
  // The slot is read but kept filled while waiting. On a time-out, fail() runs cleanup(), which
  // still finds the pid there and sends SIGKILL.
  pid_t pid = g_children[i].load();
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) fail(std::string(name) + " did not exit within 5 s of SIGTERM");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Cleared once the child is reaped, since the kernel may then reuse the pid and cleanup() must
  // not signal a stranger.
  g_children[i] = -1;
  // Death by a signal is mapped as a shell does it: SIGTERM, 15, gives 143. A child that doesn't
  // handle SIGTERM therefore counts as a failure in main, which expects 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- the local service: a few lines of HTTP on 127.0.0.1 ----

class LocalService {
 public:
  LocalService() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind() picks a free port and getsockname() reads it back into the same
    // structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      fail(std::string("local service: ") + strerror(errno));
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses fd_ and port_ without a lock and both must be final by
    // then.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: raise the flag, wait for the thread, then close. Closing first could let
  // the thread poll a descriptor number already reused for something else.
  ~LocalService() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  // Handles one connection at a time, so later clients wait in the listen backlog.
  void serve() {
    int served = 0;
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit is what lets the loop notice done_ when no client comes.
      if (poll(&p, 1, 100) != 1) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Keeps a client that connects and sends nothing from holding up the loop and the
      // destructor's join for longer than 5 seconds per receive.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[1024];
      ssize_t n;
      // Searches everything received so far, so a blank line split across two reads is still
      // found. The loop also ends when the client closes or times out, and a reply is sent even
      // then.
      while (request.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0)
        request.append(buf, static_cast<size_t>(n));
      std::string first = request.substr(0, request.find("\r\n"));
      std::string body = "hello from the local service on port " + std::to_string(port_) + " (request " +
                         std::to_string(++served) + ": " + first + ")\n";
      std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A UDP service on 127.0.0.1 behind the udp proxy: answers each datagram.
class UdpService {
 public:
  // Same scheme as LocalService, without listen(): port 0 for a free port, the thread started
  // last.
  UdpService() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      fail(std::string("udp service: ") + strerror(errno));
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpService() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    char buf[2048];
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      sockaddr_storage from{};
      // Reset on every pass because recvfrom() overwrites it with the sender's actual address
      // length, which sendto() then needs.
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      // Only errors are skipped; an empty datagram has n == 0 and still gets an answer.
      if (n < 0) continue;
      std::string reply = "the local UDP service on port " + std::to_string(port_) + " got \"" +
                          std::string(buf, static_cast<size_t>(n)) + "\"";
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// One datagram to the public UDP port and its answer (empty after 5 s).
std::string datagram(int port, const std::string &text) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // connect() on a UDP socket sends nothing. It fixes the destination for send() and makes recv()
  // accept datagrams from that address only.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[2048];
    if (poll(&p, 1, 5000) == 1) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  return answer;
}

// One HTTP request through the public port; the whole answer.
std::string request(int port, const std::string &path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  // Limits each recv(), not the whole exchange. On a time-out the loop below ends and the caller
  // gets whatever had arrived.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) close(fd);
  return answer;
}

// Turns 12 random bytes into 24 hex digits, padded so that 0x0a becomes "0a". Hex needs no
// escaping when main pastes the token into the JSON configuration.
std::string random_token() {
  unsigned char b[12] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, b, sizeof b) != static_cast<ssize_t>(sizeof b)) fail("cannot read /dev/urandom");
  close(fd);
  std::string hex;
  char two[3];
  for (unsigned char c : b) {
    snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

// The first JSON object on a line of text that has member key, parsed.
bool find_json(const std::string &text, const char *key, rapidjson::Document *out) {
  // Lines that are not JSON objects or lack the key are passed over. Each try parses into *out
  // again, so its content is meaningful only when the result is true.
  for (const std::string &l : lines_of(text)) {
    out->Parse(l.c_str());
    if (!out->HasParseError() && out->IsObject() && out->HasMember(key)) return true;
  }
  return false;
}

// Ctrl-C, SIGTERM or SIGHUP: stop the children, remove the files, exit.
void watch_signals(sigset_t set) {
  int sig = 0;
  sigwait(&set, &sig);
  fprintf(stderr, "\ndemo: %s: stopping what the demo started\n", strsignal(sig));
  cleanup();
  // 130 is 128 + 2, the shell's code for SIGINT, used for all three signals. _exit() skips static
  // destructors, as the main thread may still be using those objects.
  _exit(130);
}

}  // namespace

int main() {
  const std::string server_bin = QV_DEMO_LOOPBACK_SERVER;
  const std::string qvfrp_bin = QV_DEMO_QVFRP;
  if (server_bin.empty() || access(server_bin.c_str(), X_OK) != 0) {
    fprintf(stderr,
            "demo: cannot run: the loopback frp server (tools/loopback-server) is not built. It is\n"
            "written in Go and builds only when the Debian packages golang-go,\n"
            "golang-github-hashicorp-yamux-dev, golang-golang-x-crypto-dev and\n"
            "golang-github-golang-snappy-dev are installed\n"
            "(`make deps` installs them); then run `make demo` again.\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  char dir_template[] = "/tmp/qvfrp-demo.XXXXXX";
  const char *tmpdir = getenv("TMPDIR");
  std::string base = tmpdir && *tmpdir ? std::string(tmpdir) + "/qvfrp-demo.XXXXXX" : dir_template;
  std::vector<char> templ(base.begin(), base.end());
  templ.push_back('\0');
  if (!mkdtemp(templ.data())) fail(std::string("mkdtemp: ") + strerror(errno));
  g_dir = templ.data();
  std::thread(watch_signals, stop_signals).detach();
  auto path = [](const char *name) { return g_dir + "/" + name; };
  auto t0 = Clock::now();

  // 1. The frp server.
  const std::string token = random_token();
  step("1/6 starting the loopback frp server on 127.0.0.1 (a free port, a random token)");
  g_children[0] = spawn({server_bin, "-addr", "127.0.0.1:0", "-token", token, "-events", path("events.jsonl")},
                        path("server.out"), path("server.err"));
  rapidjson::Document first;
  wait_for("the server's port", [&] { return find_json(read_file(path("server.out")), "port", &first) ? "y" : ""; });
  int server_port = first["port"].GetInt();
  step("    the frp server listens on 127.0.0.1:%d", server_port);

  // 2. The service the tunnel makes public.
  LocalService service;
  UdpService udp_service;
  step("2/6 started a small HTTP service on 127.0.0.1:%d (it answers every request with a greeting)\n"
       "    and a UDP service on 127.0.0.1:%d (it answers every datagram)",
       service.port(), udp_service.port());

  // 3. The configuration.
  std::string config = "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(server_port) +
                       ",\"token\":\"" + token + "\",\"proxies\":[{\"name\":\"demo-web\",\"proxy_type\":\"tcp\"," +
                       "\"local_ip\":\"127.0.0.1\",\"local_port\":" + std::to_string(service.port()) +
                       ",\"remote_port\":0},{\"name\":\"demo-udp\",\"proxy_type\":\"udp\"," +
                       "\"local_ip\":\"127.0.0.1\",\"local_port\":" + std::to_string(udp_service.port()) +
                       ",\"remote_port\":0}]}";
  {
    FILE *f = fopen(path("tunnel.json").c_str(), "we");
    if (!f || fputs(config.c_str(), f) < 0 || fclose(f) != 0) fail("cannot write the configuration");
  }
  std::string shown = config;
  shown.replace(shown.find(token), token.size(), "<random>");
  step("3/6 wrote the tunnel configuration (remote_port 0: the server picks the public port):\n      %s",
       shown.c_str());

  // 4. The tunnel.
  step("4/6 running: qvfrp run --json tunnel.json");
  g_children[1] = spawn({qvfrp_bin, "run", "--json", path("tunnel.json")}, path("qvfrp.out"), path("qvfrp.err"));
  auto latest_status = [&] {
    std::vector<std::string> lines = lines_of(read_file(path("qvfrp.out")));
    return lines.empty() ? std::string() : lines.back();
  };
  // Connected, with the public addresses the server chose ("remote_addr":
  // ":PORT") in the runtime status, one per proxy.
  int public_port = 0, public_udp_port = 0;
  wait_for("the tunnels to connect", [&]() -> std::string {
    int status = 0;
    if (waitpid(g_children[1], &status, WNOHANG) != 0) {
      g_children[1] = -1;
      fail("qvfrp ended early:\n" + read_file(path("qvfrp.err")));
    }
    rapidjson::Document s;
    std::string line = latest_status();
    s.Parse(line.c_str());
    if (s.HasParseError() || !s.IsObject() || !s.HasMember("connected") || !s["connected"].IsInt() ||
        s["connected"].GetInt() != 1 || !s.HasMember("proxies") || !s["proxies"].IsArray())
      return "";
    int web = 0, udp = 0;
    for (const auto &p : s["proxies"].GetArray()) {
      if (!p.IsObject() || !p.HasMember("name") || !p["name"].IsString() || !p.HasMember("remote_addr") ||
          !p["remote_addr"].IsString())
        continue;
      const char *addr = p["remote_addr"].GetString();
      const int port = addr[0] == ':' ? atoi(addr + 1) : 0;
      if (std::string(p["name"].GetString()) == "demo-web") web = port;
      if (std::string(p["name"].GetString()) == "demo-udp") udp = port;
    }
    if (web <= 0 || udp <= 0) return "";
    public_port = web;
    public_udp_port = udp;
    return line;
  });
  step("    the tunnels are connected; the server made them public on 127.0.0.1:%d (TCP) and :%d (UDP)",
       public_port, public_udp_port);

  // 5. Real traffic.
  step("5/6 sending %d HTTP requests to the public port 127.0.0.1:%d", kRequests, public_port);
  for (int i = 1; i <= kRequests; ++i) {
    std::string target = "/hello/" + std::to_string(i);
    std::string answer = request(public_port, target);
    size_t body_at = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.0 200 OK", 0) != 0 || body_at == std::string::npos)
      fail("request " + std::to_string(i) + " got no answer through the tunnel: \"" + answer + "\"");
    std::string body = answer.substr(body_at + 4);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    printf("      GET %-9s -> %s\n", target.c_str(), body.c_str());
  }
  const std::string udp_answer = datagram(public_udp_port, "hello over UDP");
  if (udp_answer.empty()) fail("the datagram got no answer through the udp tunnel");
  printf("      UDP \"hello over UDP\" -> %s\n", udp_answer.c_str());
  // qvfrp prints the status again within a second, with the requests counted.
  std::string counted = wait_for("the requests to show in the status", [&]() -> std::string {
    rapidjson::Document s;
    std::string line = latest_status();
    s.Parse(line.c_str());
    bool served = !s.HasParseError() && s.IsObject() && s.HasMember("proxies") && s["proxies"].IsArray() &&
                  !s["proxies"].Empty() && s["proxies"][0].IsObject() && s["proxies"][0].HasMember("conns_served") &&
                  s["proxies"][0]["conns_served"].IsInt() && s["proxies"][0]["conns_served"].GetInt() >= kRequests;
    return served ? line : "";
  });
  printf("      runtime status: %s\n", counted.c_str());
  fflush(stdout);

  // 6. Stop what was started.
  step("6/6 stopping qvfrp (SIGTERM) and the frp server");
  int qvfrp_code = terminate(1, "qvfrp");
  if (qvfrp_code != 0) fail("qvfrp exited with " + std::to_string(qvfrp_code) + ":\n" + read_file(path("qvfrp.err")));
  int server_code = terminate(0, "the loopback server");
  if (server_code != 0) fail("the loopback server exited with " + std::to_string(server_code));
  cleanup();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  step("done in %.1f s: qvfrp and the server exited 0, the temporary files are removed", took);
  return 0;
}
