// The interop fixture: the loopback frp server (Go, hashicorp yamux) as a
// child process with its event log and control socket, a tunnel driven only
// through the public qv_frp_* interface (work connections on connections of
// their own or as streams of the control session), and users; the local
// services are the session tests' (tests/client/local_service.h).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/local_service.h"
#include "qv_frp.h"
#include "support/loopback_socket.h"
#include "support/test_support.h"
#include "util/unique_fd.h"

#ifndef QV_LOOPBACK_SERVER
#define QV_LOOPBACK_SERVER ""
#endif

// Skips the case when the loopback server was not built.
#define QV_NEED_LOOPBACK_SERVER()                                                              \
  do {                                                                                         \
    if (std::string(QV_LOOPBACK_SERVER).empty())                                               \
      GTEST_SKIP() << "loopback frp server not built: needs Go with the Debian packages "      \
                      "golang-github-hashicorp-yamux-dev, golang-golang-x-crypto-dev and "     \
                      "golang-github-golang-snappy-dev";                                      \
  } while (0)

namespace qvinterop {

using qvutil::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *kToken = "interop-token";

inline bool before(Clock::time_point deadline) { return Clock::now() < deadline; }

// ---- sockets ----

// Whole reads (false on EOF, error or time-out) and socket time-outs.
using qvloop::read_all;
using qvloop::set_timeouts;

// A TCP connection to 127.0.0.1:port with 30-second socket time-outs, or an
// invalid fd.
inline UniqueFd connect_local(int port) {
  UniqueFd fd(qvloop::dial(port, 30));
  if (!fd.valid()) return {};
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}


// Reads until EOF; eof tells whether it came (rather than an error).
inline std::string read_to_eof(int fd, bool *eof = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (eof) *eof = k == 0;
      return out;
    }
    out.append(buf, static_cast<size_t>(k));
  }
}

inline bool send_all(int fd, const std::string &s) { return qvtest::write_all(fd, s.data(), s.size()); }

// n bytes of the pattern stream seed from offset on.
inline std::string pattern(uint64_t offset, size_t n, uint8_t seed) {
  std::string s(n, '\0');
  qvtest::fill_pattern(reinterpret_cast<uint8_t *>(s.data()), n, offset, seed);
  return s;
}

// ---- the server's event log ----

// One event line, parsed.
struct Event {
  std::string line;
  std::shared_ptr<rapidjson::Document> doc;

  const rapidjson::Value &operator[](const char *key) const {
    static const rapidjson::Value null_value;
    auto it = doc->FindMember(key);
    return it == doc->MemberEnd() ? null_value : it->value;
  }
  std::string name() const { return str("event"); }
  std::string str(const char *key) const {
    const auto &v = (*this)[key];
    return v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : std::string();
  }
  int64_t num(const char *key) const {
    const auto &v = (*this)[key];
    return v.IsInt64() ? v.GetInt64() : -1;
  }
  bool flag(const char *key) const {
    const auto &v = (*this)[key];
    return v.IsBool() && v.GetBool();
  }
};

// ---- the loopback server process ----

class LoopbackServer {
 public:
  // Starts the server with -token kToken (unless args give one), an event
  // log and a control socket, plus args.
  explicit LoopbackServer(std::vector<std::string> args = {}) : args_(std::move(args)) { start(); }
  ~LoopbackServer() {
    if (::testing::Test::HasFailure()) dump();
    stop();
  }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  int control_port() const { return control_port_; }
  const std::string &events_file() const { return events_; }

  // Sends one control-socket command; returns the answer without its newline.
  std::string command(const std::string &line) {
    UniqueFd fd = connect_local(control_port_);
    set_timeouts(fd.get(), 10);
    if (!fd.valid() || !send_all(fd.get(), line + "\n")) return "error: control socket unreachable";
    std::string reply;
    char c;
    while (recv(fd.get(), &c, 1, 0) == 1 && c != '\n') reply += c;
    return reply;
  }

  // Every complete event line so far.
  std::vector<Event> events() const {
    std::vector<Event> out;
    std::string text = qvtest::read_file(events_);
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      Event e{text.substr(at, nl - at), std::make_shared<rapidjson::Document>()};
      e.doc->Parse(e.line.c_str());
      if (e.doc->HasParseError() || !e.doc->IsObject()) {
        ADD_FAILURE() << "event line is not a JSON object: " << e.line;
        continue;
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  std::vector<Event> events(const std::string &name) const {
    std::vector<Event> out;
    for (auto &e : events())
      if (e.name() == name) out.push_back(e);
    return out;
  }

  // Waits up to timeout for the n-th (from 1) event named name that also
  // passes pred; fails the test and returns false without one.
  bool wait_event(const std::string &name, int n = 1, std::chrono::milliseconds timeout = 20s,
                  Event *out = nullptr, const std::function<bool(const Event &)> &pred = {}) const {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      int seen = 0;
      for (auto &e : events(name)) {
        if (pred && !pred(e)) continue;
        if (++seen == n) {
          if (out) *out = e;
          return true;
        }
      }
      if (!before(deadline)) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no event \"" << name << "\" #" << n << " within " << timeout.count() << " ms";
    return false;
  }

  // The public port of the latest registered proxy, or 0.
  int proxy_port() const {
    auto list = events("new_proxy");
    return list.empty() ? 0 : static_cast<int>(list.back().num("remote_port"));
  }

  // SIGTERM, then waits for the exit; returns the exit status (-1 for a
  // signal or when it had to be killed).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0, code = -1;
    auto deadline = Clock::now() + 10s;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (r < 0 || !before(deadline)) {
        ADD_FAILURE() << "loopback server did not exit within 10 s of SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    stdout_.reset();
    return code;
  }

  // Starts the server again with the same arguments (after stop()).
  void restart(std::vector<std::string> extra = {}) {
    for (auto &a : extra) args_.push_back(a);
    start();
  }

  // Prints the tail of the event log and the server's standard error.
  void dump() const {
    std::string ev = qvtest::read_file(events_), err = qvtest::read_file(dir_.file("stderr.txt"));
    auto tail = [](const std::string &s) { return s.size() > 6000 ? "..." + s.substr(s.size() - 6000) : s; };
    std::fprintf(stderr, "---- loopback server events ----\n%s---- loopback server stderr ----\n%s\n",
                 tail(ev).c_str(), tail(err).c_str());
  }

 private:
  void start() {
    events_ = dir_.file("events.jsonl");
    std::vector<std::string> argv = {QV_LOOPBACK_SERVER, "-events", events_, "-control", "127.0.0.1:0"};
    bool has_token = false;
    for (auto &a : args_) has_token |= a == "-token";
    if (!has_token) argv.insert(argv.end(), {"-token", kToken});
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string err_path = dir_.file("stderr.txt");

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      // The server goes with this test process, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out[1], 1);
      if (err >= 0) dup2(err, 2);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_.reset(out[0]);
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return;
    }
    pid_ = pid;
    // First line: {"port":N,"control_port":M}.
    std::string line;
    auto deadline = Clock::now() + 20s;
    while (line.find('\n') == std::string::npos && before(deadline)) {
      pollfd p{stdout_.get(), POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[256];
      ssize_t k = read(stdout_.get(), buf, sizeof buf);
      if (k <= 0) break;
      line.append(buf, static_cast<size_t>(k));
    }
    rapidjson::Document d;
    d.Parse(line.c_str(), line.find('\n') == std::string::npos ? line.size() : line.find('\n'));
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("port") || !d["port"].IsInt()) {
      ADD_FAILURE() << "loopback server's first line is not {\"port\":N,...}: \"" << line << "\"";
      dump();
      return;
    }
    port_ = d["port"].GetInt();
    control_port_ = d["control_port"].GetInt();
  }

  std::vector<std::string> args_;
  qvtest::TempDir dir_;
  std::string events_;
  UniqueFd stdout_;
  pid_t pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;
};

// ---- a tunnel through the public client interface ----

// The work-connection mode that new TunnelOptions start with: false, each
// work connection on a server connection of its own; true, each one a
// stream of the control connection's session (qv_frp_set_tcp_mux). Cases
// of a MuxModes suite set it for their run.
inline std::atomic<bool> &default_tcp_mux() {
  static std::atomic<bool> on{false};
  return on;
}

struct TunnelOptions {
  std::string server_addr = "127.0.0.1";
  int server_port = 0;
  std::string token = kToken;
  std::string user;
  std::string proxy_name = "interop";
  std::string proxy_type = "tcp";
  int local_port = 0;
  int remote_port = 0;
  int heartbeat_interval = 0;
  int heartbeat_timeout = 0;
  int pool_count = 0;
  bool no_reconnect = false;
  bool use_tls = false;
  std::string ca_file;      // qv_frp_set_tls_ca_file when not empty
  std::string server_name;  // qv_frp_set_tls_server_name when not empty
  std::string cert_file, key_file;  // qv_frp_set_tls_client_cert when not empty
  std::string proxy_protocol;  // qv_frp_set_proxy_protocol when not empty
  bool tcp_mux = default_tcp_mux().load();  // qv_frp_set_tcp_mux
  int max_work_conns = 0;                   // qv_frp_set_max_work_conns when above 0
  bool use_encryption = false;              // qv_frp_set_use_encryption when set
  bool use_compression = false;             // qv_frp_set_use_compression when set
  bool verbose = false;                     // the session's debug lines (also QV_INTEROP_VERBOSE=1)
  std::function<void(qv_frp_client *)> setup;  // further setters, before the run
  std::string bandwidth;       // qv_frp_set_bandwidth_limit when not empty ("256KB")
  std::string bandwidth_mode;  // qv_frp_set_bandwidth_limit_mode when not empty
};

// TLS for a case: the server's CA is made in a temporary folder of the
// case; plain cases leave it empty.
struct TlsSetup {
  qvtest::TempDir dir;
  bool on;
  std::vector<std::string> server_args() const {
    return on ? std::vector<std::string>{"-tls-dir", dir.path()} : std::vector<std::string>{};
  }
  void apply(TunnelOptions &o) const {
    if (!on) return;
    o.use_tls = true;
    o.ca_file = dir.file("ca.pem");
    o.server_name = "localhost";
  }
};

class Tunnel {
 public:
  explicit Tunnel(const TunnelOptions &o) {
    qv_frp_options opts{};
    opts.server_addr = o.server_addr.c_str();
    opts.server_port = o.server_port;
    opts.token = o.token.c_str();
    opts.user = o.user.empty() ? nullptr : o.user.c_str();
    opts.proxy_name = o.proxy_name.c_str();
    opts.proxy_type = o.proxy_type.c_str();
    opts.local_ip = "127.0.0.1";
    opts.local_port = o.local_port;
    opts.remote_port = o.remote_port;
    opts.heartbeat_interval = o.heartbeat_interval;
    opts.heartbeat_timeout = o.heartbeat_timeout;
    opts.pool_count = o.pool_count;
    opts.no_reconnect = o.no_reconnect;
    opts.use_tls = o.use_tls;
    // QV_INTEROP_VERBOSE=1 shows the session's debug lines when a case fails.
    const char *verbose = getenv("QV_INTEROP_VERBOSE");
    opts.verbose = o.verbose || (verbose && *verbose == '1');
    if (qv_frp_open(&client_, &opts) != 0) {
      ADD_FAILURE() << "qv_frp_open failed";
      return;
    }
    if (!o.ca_file.empty()) {
      EXPECT_EQ(qv_frp_set_tls_ca_file(client_, o.ca_file.c_str()), 0);
    }
    if (!o.server_name.empty()) {
      EXPECT_EQ(qv_frp_set_tls_server_name(client_, o.server_name.c_str()), 0);
    }
    if (!o.cert_file.empty()) {
      EXPECT_EQ(qv_frp_set_tls_client_cert(client_, o.cert_file.c_str(), o.key_file.c_str()), 0)
          << qv_frp_strerror(client_);
    }
    if (!o.proxy_protocol.empty()) {
      EXPECT_EQ(qv_frp_set_proxy_protocol(client_, o.proxy_protocol.c_str()), 0);
    }
    EXPECT_EQ(qv_frp_set_tcp_mux(client_, o.tcp_mux ? 1 : 0), 0);
    if (o.max_work_conns > 0) {
      EXPECT_EQ(qv_frp_set_max_work_conns(client_, o.max_work_conns), 0);
    }
    if (o.use_encryption) {
      EXPECT_EQ(qv_frp_set_use_encryption(client_, 1), 0);
    }
    if (o.use_compression) {
      EXPECT_EQ(qv_frp_set_use_compression(client_, 1), 0);
    }
    if (o.setup) o.setup(client_);
    if (!o.bandwidth.empty()) {
      EXPECT_EQ(qv_frp_set_bandwidth_limit(client_, o.bandwidth.c_str()), 0);
    }
    if (!o.bandwidth_mode.empty()) {
      EXPECT_EQ(qv_frp_set_bandwidth_limit_mode(client_, o.bandwidth_mode.c_str()), 0);
    }
    std::promise<int> done;
    result_ = done.get_future().share();
    thread_ = std::thread([c = client_, p = std::move(done)]() mutable { p.set_value(qv_frp_run(c)); });
  }
  ~Tunnel() {
    if (!client_) return;
    qv_frp_stop(client_);
    if (result_.wait_for(15s) != std::future_status::ready) {
      // Closing a running client is not allowed: leave it to the process end.
      ADD_FAILURE() << "qv_frp_run did not return within 15 s of qv_frp_stop";
      thread_.detach();
      return;
    }
    thread_.join();
    qv_frp_close(&client_);
  }
  Tunnel(const Tunnel &) = delete;
  Tunnel &operator=(const Tunnel &) = delete;

  qv_frp_client *get() const { return client_; }
  int connect_count() const { return qv_frp_connect_count(client_); }
  bool connected() const { return qv_frp_state(client_) == 1; }
  std::string error() const { return qv_frp_strerror(client_); }
  std::string run_id() const {
    const char *r = qv_frp_run_id(client_);
    return r ? r : "";
  }

  // Waits until the proxy has been registered count times and is up.
  bool wait_registered(int count = 1, std::chrono::milliseconds timeout = 20s) const {
    auto deadline = Clock::now() + timeout;
    while (before(deadline)) {
      if (connect_count() >= count && connected()) return true;
      if (finished()) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "tunnel not registered " << count << " time(s) within " << timeout.count()
                  << " ms; connect_count " << connect_count() << ", last error: \"" << error() << "\"";
    return false;
  }

  bool finished() const { return result_.valid() && result_.wait_for(0s) == std::future_status::ready; }

  // qv_frp_run's result once it returned within timeout, else nothing.
  std::optional<int> wait_result(std::chrono::milliseconds timeout) const {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  qv_frp_client *client_ = nullptr;
  std::thread thread_;
  std::shared_future<int> result_;
};

// ---- users ----

using qvtest::LocalService;
using qvtest::Sha256;

// Echo: every byte back; the peer's end of input ends the answer too.
inline void echo_handler(int fd) { LocalService::echo()(fd); }

// One echo round trip of n pattern bytes over a new user connection.
inline ::testing::AssertionResult round_trip(int port, size_t n = 4096, uint8_t seed = 1) {
  UniqueFd user = connect_local(port);
  if (!user.valid()) return ::testing::AssertionFailure() << "user cannot connect to port " << port;
  std::string data = pattern(0, n, seed), back(n, '\0');
  if (!send_all(user.get(), data)) return ::testing::AssertionFailure() << "user send failed";
  if (!read_all(user.get(), back.data(), n))
    return ::testing::AssertionFailure() << "echo of " << n << " bytes did not come back";
  if (back != data) return ::testing::AssertionFailure() << "echo came back changed";
  return ::testing::AssertionSuccess();
}

// What a tunnel left when qv_frp_run returned by itself.
struct Ended {
  std::optional<int> code;  // nothing: still running after 30 s
  std::string error;
  int connect_count = 0;
};

// Runs a tunnel to server (and an echo service) until qv_frp_run returns.
inline Ended run_to_end(const LoopbackServer &server, TunnelOptions o) {
  LocalService service(LocalService::echo());
  o.server_port = server.port();
  o.local_port = service.port();
  Tunnel tunnel(o);
  Ended e;
  e.code = tunnel.wait_result(30s);
  e.error = tunnel.error();
  e.connect_count = tunnel.connect_count();
  return e;
}

// Fails the case unless every NewWorkConn the server received came the way
// the mode asks for: on a connection that carries a Login (tcp_mux) or on
// one of its own.
inline void expect_work_conns_placed(const LoopbackServer &server, bool tcp_mux) {
  std::vector<int64_t> control_conns;  // of the current server process: ids restart with it
  int misplaced = 0;
  std::string first;
  for (auto &e : server.events()) {
    if (e.name() == "shutdown") control_conns.clear();
    if (e.name() == "login") control_conns.push_back(e.num("conn"));
    if (e.name() != "new_work_conn") continue;
    bool on_control = std::find(control_conns.begin(), control_conns.end(), e.num("conn")) != control_conns.end();
    if (on_control != tcp_mux && misplaced++ == 0) first = e.line;
  }
  EXPECT_EQ(misplaced, 0) << (tcp_mux ? "tcp_mux is on, but work connections came on connections of their own"
                                      : "tcp_mux is off, but work connections came as streams of a control connection")
                          << "; the first: " << first;
}

// A fresh server, a local service and a tunnel to it, registered.
// Members go in reverse order, so the client stops before its peers. At
// the end of the case the work connections are checked to have come the
// way the tunnel's mode asks for.
struct Rig {
  LoopbackServer server;
  LocalService service;
  std::unique_ptr<Tunnel> tunnel;
  int port = 0;  // the proxy's public port, 0 when registration failed
  bool tcp_mux = false;

  Rig(std::vector<std::string> server_args, LocalService::Handler handler,
      const std::function<void(TunnelOptions &)> &tweak = {})
      : server(std::move(server_args)), service(std::move(handler)) {
    TunnelOptions o;
    o.server_port = server.port();
    o.local_port = service.port();
    if (tweak) tweak(o);
    tcp_mux = o.tcp_mux;
    tunnel = std::make_unique<Tunnel>(o);
    if (tunnel->wait_registered()) port = server.proxy_port();
  }
  ~Rig() {
    if (server.running()) expect_work_conns_placed(server, tcp_mux);
  }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;
};

// ---- both work-connection modes ----

inline const char *mux_mode_name(bool tcp_mux) { return tcp_mux ? "TcpMux" : "OwnConns"; }

// A suite whose cases run once with work connections on connections of
// their own and once as streams of the control session: derive the suite's
// fixture from it, write TEST_P and instantiate with QV_MUX_MODES(Suite).
class MuxModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { default_tcp_mux() = GetParam(); }
  void TearDown() override { default_tcp_mux() = false; }
  bool mux() const { return GetParam(); }
};

#define QV_MUX_MODES(Suite)                                                             \
  INSTANTIATE_TEST_SUITE_P(Modes, Suite, ::testing::Bool(),                             \
                           [](const ::testing::TestParamInfo<bool> &info) {             \
                             return std::string(::qvinterop::mux_mode_name(info.param)); \
                           })

// The same for a suite that already has a table of cases P: its cases run
// in both modes (the parameter is (P, tcp_mux); param() is the case).
template <typename P>
class MuxModesWith : public ::testing::TestWithParam<std::tuple<P, bool>> {
 protected:
  void SetUp() override { default_tcp_mux() = std::get<1>(this->GetParam()); }
  void TearDown() override { default_tcp_mux() = false; }
  const P &param() const { return std::get<0>(this->GetParam()); }
  bool mux() const { return std::get<1>(this->GetParam()); }
};

// The name of a (case, mode) parameter from the case's name.
template <typename P, typename Name>
std::string mux_case_name(const ::testing::TestParamInfo<std::tuple<P, bool>> &info, Name name) {
  return std::string(name(std::get<0>(info.param))) + "_" + mux_mode_name(std::get<1>(info.param));
}

}  // namespace qvinterop
