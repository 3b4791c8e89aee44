// qvfrp: runs the tunnels of a JSON configuration file through the
// library's flat interface with a live status, or checks such a file
// without connecting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "quenvale_frp.h"
#include "view.h"

namespace {

// Exit codes, as --help and the README list them.
enum Exit : int {
  kExitOk = 0,        // run: stopped by a signal; check: accepted
  kExitEnded = 1,     // run: every tunnel ended by itself
  kExitUsage = 2,     // bad command line
  kExitConfig = 3,    // configuration unreadable or refused
  kExitStart = 4,     // a tunnel could not be started
};

constexpr char kHelp[] =
    "Usage: qvfrp run [-v] [--json] CONFIG.json   start the tunnels of CONFIG.json and show their status\n"
    "       qvfrp check CONFIG.json               say whether CONFIG.json would be accepted, without connecting\n"
    "       qvfrp --help | --version\n"
    "\n"
    "CONFIG.json (\"-\" reads standard input) is one JSON object, for example\n"
    "  {\"server_addr\": \"frp.example.org\", \"server_port\": 7000, \"token\": \"...\",\n"
    "   \"use_tls\": true, \"tls_trusted_ca_file\": \"/etc/ssl/my-ca.pem\",\n"
    "   \"proxies\": [{\"name\": \"web\", \"local_port\": 8080, \"remote_port\": 6000}]}\n"
    "with up to eight proxies (remote_port 0 lets the server choose). A proxy's\n"
    "\"proxy_protocol\": \"v1\" or \"v2\" starts each connection to the local service with a\n"
    "PROXY protocol header naming the user's address (for nginx, HAProxy). With\n"
    "  \"proxy_url\": \"http://[user:password@]host:port\" (HTTP CONNECT) or\n"
    "  \"socks5://[user:password@]host:port\" (SOCKS5)\n"
    "every connection to the server goes through that proxy; user and password may\n"
    "be percent-encoded, and the password is never printed. Further top-level keys:\n"
    "  \"tcp_mux\": true            work connections as streams of the control connection\n"
    "  \"max_work_conns\": N        the most work connections open at once (0: 1024)\n"
    "  \"pool_count\": N            work connections the server keeps ready\n"
    "  \"login_fail_exit\": false   retry a rejected login instead of ending (default true)\n"
    "  \"heartbeat_interval\": S, \"heartbeat_timeout\": S   seconds (0: 30 and 90)\n"
    "  \"tls_cert_file\": P, \"tls_key_file\": P   a client certificate and its key (PEM), for a\n"
    "                            server that asks for one (mutual TLS)\n"
    "\n"
    "Options:\n"
    "  -v, --verbose   run: print the session's debug log\n"
    "  --json          run: print the runtime status as one JSON line at each change\n"
    "  -h, --help      print this text\n"
    "  --version       print the library's version\n"
    "\n"
    "On a terminal, run shows a table refreshed each second: per tunnel its public\n"
    "address (the port the server chose for remote_port 0), bytes to and from the\n"
    "local service with their rates, connections open, served and failed. Otherwise\n"
    "it prints one line per change; --json lines carry the counters too. SIGHUP reads\n"
    "CONFIG.json again: unchanged tunnels keep their connections, removed ones stop,\n"
    "new and changed ones start, and it prints what changed or why it kept the\n"
    "running configuration. Ctrl-C or SIGTERM stops the tunnels; a second one quits\n"
    "at once.\n"
    "\n"
    "Exit codes:\n"
    "  0  run: stopped by Ctrl-C or SIGTERM; check: the configuration is accepted\n"
    "  1  run: every tunnel ended by itself (the server refused the login or a proxy)\n"
    "  2  usage error\n"
    "  3  the configuration could not be read or was refused\n"
    "  4  a tunnel could not be started (out of memory or threads)\n";

constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr int kTickMs = 1000;
constexpr size_t kLogLines = 8;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("qvfrp: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

bool read_all(int fd, std::string *out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxConfigBytes) {
      errno = EFBIG;
      return false;
    }
  }
}

// Reads the configuration and applies frp_start's checks; prints why it
// was refused (with the position of a JSON syntax error).
int load_config(const std::string &path, std::string *text) {
  int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    say("%s: %s", path.c_str(), strerror(errno));
    return kExitConfig;
  }
  bool ok = read_all(fd, text);
  int saved = errno;
  if (fd != STDIN_FILENO) close(fd);
  if (!ok) {
    say("%s: %s", path.c_str(), saved == EFBIG ? "larger than 1 MiB" : strerror(saved));
    return kExitConfig;
  }
  if (text->find('\0') != std::string::npos) {
    say("%s: invalid JSON config: the file holds a NUL byte", path.c_str());
    return kExitConfig;
  }

  rapidjson::Document doc;
  // With the length, the UTF-8 check of a cut last sequence stops at the end.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(text->c_str(),
                                                                                    text->size());
  if (doc.HasParseError()) {
    size_t offset = doc.GetErrorOffset(), line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text->size(); ++i) {
      if ((*text)[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    say("%s: invalid JSON config: line %zu, column %zu: %s", path.c_str(), line, column,
        rapidjson::GetParseError_En(doc.GetParseError()));
    return kExitConfig;
  }
  if (frp_check_config(text->c_str()) != 0) {
    say("%s: %s", path.c_str(), frp_last_error());
    return kExitConfig;
  }
  return kExitOk;
}

// The text with "verbose": true in place of any "verbose" member it had.
std::string with_verbose(const std::string &text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(text.c_str(),
                                                                                    text.size());
  if (doc.HasParseError() || !doc.IsObject()) return text;
  while (doc.RemoveMember("verbose")) {
  }
  doc.AddMember("verbose", true, doc.GetAllocator());
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  doc.Accept(w);
  return sb.GetString();
}

// The session's log lines, taken from standard error while the table owns
// the terminal; the latest few are shown under it.
class LogCapture {
 public:
  bool start() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);  // room for bursts between two reads
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    if (saved_ < 0 || dup2(p[1], STDERR_FILENO) < 0) {
      close(p[0]);
      close(p[1]);
      if (saved_ >= 0) close(saved_);
      saved_ = -1;
      return false;
    }
    close(p[1]);
    read_fd_ = p[0];
    return true;
  }
  // Puts standard error back; lines not yet shown are written there.
  void stop() {
    if (saved_ < 0) return;
    drain();
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(read_fd_);
    saved_ = read_fd_ = -1;
    if (!partial_.empty()) fprintf(stderr, "%s\n", partial_.c_str());
  }
  int fd() const { return read_fd_; }
  void drain() {
    char buf[8192];
    ssize_t n;
    while ((n = read(read_fd_, buf, sizeof buf)) > 0) {
      partial_.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
        if (lines_.size() > kLogLines) lines_.pop_front();
      }
    }
  }
  std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

 private:
  int saved_ = -1;
  int read_fd_ = -1;
  std::string partial_;
  std::deque<std::string> lines_;
};

void print_changes(const qvfrp::StatusView &view, std::vector<qvfrp::TunnelView> *last) {
  for (size_t i = 0; i < view.tunnels.size(); ++i)
    if (i >= last->size() || view.tunnels[i] != (*last)[i])
      fputs(qvfrp::change_line(view, view.tunnels[i]).c_str(), stdout);
  *last = view.tunnels;
  fflush(stdout);
}

// SIGHUP: the file read and checked again and the tunnels changed to it,
// or the old ones kept, with the reason.
void reload(const std::string &path, bool verbose) {
  if (path == "-") {
    say("SIGHUP: standard input cannot be read again; kept the running configuration");
    return;
  }
  std::string text;
  if (load_config(path, &text) != kExitOk) {  // it has said why
    say("SIGHUP: kept the running configuration");
    return;
  }
  if (verbose) text = with_verbose(text);
  const std::string old_echo = frp_get_config();
  const int rc = frp_reload(text.c_str());
  const std::string new_echo = frp_get_config();
  if (rc != 0 && new_echo == old_echo) {
    say("SIGHUP: %s: %s; kept the running configuration", path.c_str(), frp_last_error());
    return;
  }
  say("SIGHUP: reloaded %s: %s", path.c_str(), qvfrp::reload_summary(old_echo.c_str(), new_echo.c_str()).c_str());
  if (rc != 0) say("%s: %s", path.c_str(), frp_last_error());
}

int run(const std::string &path, bool verbose, bool json) {
  std::string text;
  if (int rc = load_config(path, &text)) return rc;
  if (verbose) text = with_verbose(text);

  // Signals reach this thread through a descriptor; the tunnel threads
  // inherit the blocked mask and never take them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t signals = stop_signals;
  sigaddset(&signals, SIGHUP);  // read the file again
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sig_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (sig_fd < 0) {
    say("signalfd: %s", strerror(errno));
    return kExitStart;
  }

  bool table = !json && isatty(STDOUT_FILENO) == 1;
  LogCapture log;
  bool capturing = table && isatty(STDERR_FILENO) == 1 && log.start();

  if (frp_start(text.c_str()) != 0) {
    std::string why = frp_last_error();
    frp_stop();
    log.stop();
    say("%s: %s", path.c_str(), why.c_str());
    close(sig_fd);
    return kExitStart;
  }

  qvfrp::StatusView view;
  std::vector<qvfrp::TunnelView> last;
  std::string last_json;
  if (!table && !json && qvfrp::read_status(frp_get_config(), frp_runtime_status(), &view)) {
    printf("qvfrp %s: %zu tunnel(s) through %s, TLS %s, tcp_mux %s\n", frp_version(), view.tunnels.size(),
           qvfrp::printable(view.server).c_str(), view.tls ? "on" : "off", view.tcp_mux ? "on" : "off");
    fflush(stdout);
  }

  using clock = std::chrono::steady_clock;
  auto next_tick = clock::now();
  qvfrp::StatusView before;  // the previous status and its time, for the rates
  auto before_time = next_tick;
  int stop_signal = 0;
  bool ended = false;
  while (!stop_signal && !ended) {
    auto now = clock::now();
    if (now >= next_tick) {
      std::string status = frp_runtime_status();
      bool have_view = qvfrp::read_status(frp_get_config(), status.c_str(), &view);
      if (have_view) {
        qvfrp::add_rates(&view, before, std::chrono::duration<double>(now - before_time).count());
        before = view;
        before_time = now;
      }
      if (json) {
        if (status != last_json) {
          printf("%s\n", status.c_str());
          fflush(stdout);
          last_json = status;
        }
      } else if (have_view && table) {
        std::string screen = "\033[H\033[2J" + qvfrp::render_table(view, frp_version(), log.lines());
        fputs(screen.c_str(), stdout);
        fflush(stdout);
      } else if (have_view) {
        print_changes(view, &last);
      }
      ended = frp_status() == 0;
      next_tick = now + std::chrono::milliseconds(kTickMs);
      continue;
    }
    int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count()) + 1;
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {capturing ? log.fd() : -1, POLLIN, 0}};
    if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) log.drain();
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sig_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGHUP) {
          reload(path, verbose);
          next_tick = clock::now();  // show the new tunnels at once
        } else {
          stop_signal = static_cast<int>(si.ssi_signo);
        }
      }
    }
  }

  if (ended) {
    log.stop();
    say("every tunnel has ended:");
    for (const qvfrp::TunnelView &t : view.tunnels)
      fprintf(stderr, "  %s: %s\n", qvfrp::printable(t.name).c_str(),
              t.error.empty() ? "ended" : qvfrp::printable(t.error).c_str());
    frp_stop();
    close(sig_fd);
    return kExitEnded;
  }

  // A second signal while the tunnels wind down ends the program at once.
  log.stop();
  say("%s: stopping the tunnels (again to quit at once)", strsignal(stop_signal));
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  close(sig_fd);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  frp_stop();
  say("stopped");
  return kExitOk;
}

int check(const std::string &path) {
  std::string text;
  if (int rc = load_config(path, &text)) return rc;
  printf("%s: the configuration would be accepted\n", path.c_str());
  return kExitOk;
}

int usage(const char *why) {
  say("%s", why);
  fputs(kHelp, stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  bool verbose = false, json = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      fputs(kHelp, stdout);
      return kExitOk;
    }
    if (a == "--version") {
      printf("qvfrp %s\n", frp_version());
      return kExitOk;
    }
    if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a == "--json") {
      json = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return usage("a command is required");
  if (args[0] != "run" && args[0] != "check") return usage(("unknown command " + args[0]).c_str());
  if (args.size() != 2) return usage((args[0] + " takes one CONFIG.json").c_str());
  return args[0] == "run" ? run(args[1], verbose, json) : check(args[1]);
}
