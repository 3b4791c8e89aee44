// qvfrp: runs the tunnels of a JSON configuration file through the
// library's flat interface with a live status and an optional admin
// endpoint, checks such a file without connecting, or asks a running
// qvfrp for its status or a reload.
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
#include <memory>
#include <string>
#include <vector>

#include "admin_client.h"
#include "admin_server.h"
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
  kExitAdmin = 5,     // run: the admin endpoint could not be opened
};

constexpr char kHelp[] =
    "Usage: qvfrp run [-v] [--json] [--admin ADDR] CONFIG.json\n"
    "                                  start the tunnels of CONFIG.json and show their status\n"
    "       qvfrp check CONFIG.json    say whether CONFIG.json would be accepted, without connecting\n"
    "       qvfrp status [--json] [--admin ADDR] [--admin-user USER]\n"
    "                                  show the tunnels of a running qvfrp\n"
    "       qvfrp reload [--admin ADDR] [--admin-user USER]\n"
    "                                  have a running qvfrp read its CONFIG.json again\n"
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
    "  \"admin_addr\": ADDR         open the admin endpoint there (--admin wins)\n"
    "  \"admin_user\", \"admin_pwd\"  every admin request must carry them (HTTP Basic)\n"
    "\n"
    "Options:\n"
    "  -v, --verbose       run: print the session's debug log\n"
    "  --json              run: print the runtime status as one JSON line at each change;\n"
    "                      status: print the runtime status as JSON\n"
    "  --admin ADDR        run: serve the admin endpoint at ADDR; status, reload: ask the one\n"
    "                      at ADDR (default unix:/run/qvfrp/admin.sock, the service's)\n"
    "  --admin-user USER   status, reload: authenticate as USER, with the password taken\n"
    "                      from the environment variable QVFRP_ADMIN_PWD\n"
    "  -h, --help          print this text\n"
    "  --version           print the library's version\n"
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
    "ADDR is unix:PATH (a socket file of mode 0600, removed at exit) or HOST:PORT\n"
    "(TCP; other than loopback only with admin_user and admin_pwd). The endpoint\n"
    "speaks HTTP/1.1: GET /api/status (the runtime status), GET /api/config (the\n"
    "configuration, secrets hidden), POST /api/reload (as SIGHUP; {\"ok\": true} or\n"
    "{\"ok\": false, \"error\": ...} with status 400), GET /metrics (Prometheus).\n"
    "\n"
    "Exit codes:\n"
    "  0  run: stopped by Ctrl-C or SIGTERM; check: the configuration is accepted\n"
    "  1  run: every tunnel ended by itself (the server refused the login or a proxy)\n"
    "  2  usage error\n"
    "  3  the configuration could not be read or was refused\n"
    "  4  a tunnel could not be started (out of memory or threads)\n"
    "  5  run: the admin endpoint could not be opened (address in use, a live socket)\n"
    "  status, reload: 0 done, 1 no endpoint answered or it refused, 2 usage error\n";

// 1048576 bytes. A file of exactly this size passes, since read_all refuses only what is larger.
// The "larger than 1 MiB" message in load_config spells the limit out and has to follow it.
constexpr size_t kMaxConfigBytes = 1 << 20;
// Milliseconds from one look at the status to the next; between two looks, run sleeps in poll.
constexpr int kTickMs = 1000;
constexpr size_t kLogLines = 8;

// Declared apart from its definition because GCC takes the format attribute only on a declaration;
// with it the compiler checks each call's arguments against fmt.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Messages go to standard error, so standard output carries only status lines or JSON. While a
// LogCapture is active they land in its pipe and appear under the table, as the messages of reload
// do.
void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("qvfrp: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

// say(), and the same text kept in why when it is given.
void complain(std::string *why, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void complain(std::string *why, const char *fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  say("%s", text);
  if (why) *why = text;
}

// Appends everything up to end of file to out. On false, errno holds the reason, and out may
// already hold part of the input.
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
    // Tested after each chunk, so an endless input is given up after at most one buffer beyond the
    // limit instead of filling memory. load_config recognizes EFBIG and words that case itself.
    if (out->size() > kMaxConfigBytes) {
      errno = EFBIG;
      return false;
    }
  }
}

// Reads the configuration and applies frp_start's checks; prints why it
// was refused (with the position of a JSON syntax error), also into why.
int load_config(const std::string &path, std::string *text, std::string *why = nullptr) {
  int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    complain(why, "%s: %s", path.c_str(), strerror(errno));
    return kExitConfig;
  }
  bool ok = read_all(fd, text);
  int saved = errno;
  if (fd != STDIN_FILENO) close(fd);
  if (!ok) {
    complain(why, "%s: %s", path.c_str(), saved == EFBIG ? "larger than 1 MiB" : strerror(saved));
    return kExitConfig;
  }
  if (text->find('\0') != std::string::npos) {
    complain(why, "%s: invalid JSON config: the file holds a NUL byte", path.c_str());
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
    complain(why, "%s: invalid JSON config: line %zu, column %zu: %s", path.c_str(), line, column,
             rapidjson::GetParseError_En(doc.GetParseError()));
    return kExitConfig;
  }
  if (frp_check_config(text->c_str()) != 0) {
    complain(why, "%s: %s", path.c_str(), frp_last_error());
    return kExitConfig;
  }
  return kExitOk;
}

// The text with "verbose": true in place of any "verbose" member it had.
std::string with_verbose(const std::string &text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(text.c_str(),
                                                                                    text.size());
  // Text that is not a JSON object comes back unchanged, leaving the verdict on it to the library.
  if (doc.HasParseError() || !doc.IsObject()) return text;
  // RemoveMember drops one match per call, so the loop also clears duplicates; AddMember does not
  // look for an existing name and would otherwise leave two members called "verbose".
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
  // On false, standard error is as it was and nothing stays open. Both pipe ends are non-blocking:
  // the read end lets drain return once the pipe is empty, and at the write end a full pipe makes
  // a write fail instead of holding up the thread that logs.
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
    // Descriptor 2 is now the write end, so this copy is not needed, and the dup2 in stop can drop
    // the last one this process holds on purpose.
    close(p[1]);
    read_fd_ = p[0];
    return true;
  }
  // Puts standard error back; lines not yet shown are written there.
  void stop() {
    // saved_ is set only while capturing, so run can call stop on each way out, whether or not
    // start was called or succeeded.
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
  // Reads until the pipe is empty and splits the bytes into lines. A line may arrive in pieces: a
  // read ending in "ab" followed by one starting with "c" and a newline gives the single line
  // "abc".
  void drain() {
    char buf[8192];
    ssize_t n;
    while ((n = read(read_fd_, buf, sizeof buf)) > 0) {
      partial_.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
        // Drops the oldest line, so lines_ never holds more than kLogLines between calls.
        if (lines_.size() > kLogLines) lines_.pop_front();
      }
    }
  }
  std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

 private:
  // The real standard error while capturing, otherwise -1.
  int saved_ = -1;
  int read_fd_ = -1;
  // Bytes after the last newline, waiting for the rest of their line.
  std::string partial_;
  std::deque<std::string> lines_;
};

// Compares by position with the tunnels of the previous call and then replaces them. With last
// empty, as on the first call, each tunnel gets a line. The comparison leaves out the traffic
// counters, so bytes moving alone print nothing. After a reload that shifts positions, the shifted
// tunnels are printed again.
void print_changes(const qvfrp::StatusView &view, std::vector<qvfrp::TunnelView> *last) {
  for (size_t i = 0; i < view.tunnels.size(); ++i)
    if (i >= last->size() || view.tunnels[i] != (*last)[i])
      fputs(qvfrp::change_line(view, view.tunnels[i]).c_str(), stdout);
  *last = view.tunnels;
  fflush(stdout);
}

// SIGHUP or the admin endpoint's reload (by names which): the file read
// and checked again and the tunnels changed to it, or the old ones kept,
// with the reason.
qvfrp::ReloadOutcome reload(const std::string &path, bool verbose, const char *by) {
  qvfrp::ReloadOutcome out;
  if (path == "-") {
    out.error = "standard input cannot be read again";
    say("%s: %s; kept the running configuration", by, out.error.c_str());
    return out;
  }
  std::string text;
  if (load_config(path, &text, &out.error) != kExitOk) {  // it has said why
    say("%s: kept the running configuration", by);
    return out;
  }
  if (verbose) text = with_verbose(text);
  const std::string old_echo = frp_get_config();
  const int rc = frp_reload(text.c_str());
  const std::string new_echo = frp_get_config();
  if (rc != 0 && new_echo == old_echo) {
    out.error = path + ": " + frp_last_error();
    say("%s: %s; kept the running configuration", by, out.error.c_str());
    return out;
  }
  out.kind = rc == 0 ? qvfrp::ReloadOutcome::kApplied : qvfrp::ReloadOutcome::kPartly;
  out.changes = qvfrp::reload_summary(old_echo.c_str(), new_echo.c_str());
  say("%s: reloaded %s: %s", by, path.c_str(), out.changes.c_str());
  if (rc != 0) {
    out.error = path + ": " + frp_last_error();
    say("%s", out.error.c_str());
  }
  return out;
}

int run(const std::string &path, bool verbose, bool json, const std::string &admin_flag) {
  std::string text;
  if (int rc = load_config(path, &text)) return rc;
  qvfrp::AdminSettings admin_settings;
  std::string why;
  if (!qvfrp::read_admin_settings(text, admin_flag, &admin_settings, &why)) {
    say("%s: %s", path.c_str(), why.c_str());
    return kExitConfig;
  }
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

  using clock = std::chrono::steady_clock;
  auto next_tick = clock::now();
  // The admin endpoint, opened before the tunnels' threads exist (they and
  // its own threads keep the signals blocked); what it asks of the library
  // runs on this thread between the loop's waits.
  std::unique_ptr<qvfrp::AdminServer> admin;
  if (!admin_settings.addr.text.empty()) {
    qvfrp::AdminHooks hooks;
    hooks.status = [] { return std::string(frp_runtime_status()); };
    hooks.config = [] { return std::string(frp_get_config()); };
    hooks.reload = [&] {
      qvfrp::ReloadOutcome r = reload(path, verbose, "admin reload");
      next_tick = clock::now();  // show the new tunnels at once
      return r;
    };
    admin = qvfrp::AdminServer::start(admin_settings, std::move(hooks), &why);
    if (!admin) {
      say("%s", why.c_str());
      close(sig_fd);
      return kExitAdmin;
    }
    say("admin endpoint at %s", admin->where().c_str());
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
    pollfd fds[3] = {{sig_fd, POLLIN, 0},
                     {capturing ? log.fd() : -1, POLLIN, 0},
                     {admin ? admin->wake_fd() : -1, POLLIN, 0}};
    if (poll(fds, 3, wait_ms) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) log.drain();
    if (fds[2].revents & POLLIN) admin->run_pending();
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sig_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGHUP) {
          reload(path, verbose, "SIGHUP");
          next_tick = clock::now();  // show the new tunnels at once
        } else {
          stop_signal = static_cast<int>(si.ssi_signo);
        }
      }
    }
  }

  admin.reset();  // waiting requests are answered before the tunnels go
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

// Uses the same load_config as run, so both refuse a file for the same reasons; the reason is
// already printed when it returns non-zero.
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
  std::string admin_addr, admin_user;
  bool admin_given = false, user_given = false;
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
    // An option with a value: "--name VALUE" or "--name=VALUE".
    auto value_of = [&](const char *name, std::string *out, bool *given) {
      const std::string n = name;
      if (a == n) {
        if (i + 1 >= argc) return false;
        *out = argv[++i];
      } else if (a.rfind(n + "=", 0) == 0) {
        *out = a.substr(n.size() + 1);
      } else {
        return false;
      }
      *given = true;
      return true;
    };
    if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a == "--json") {
      json = true;
    } else if (value_of("--admin", &admin_addr, &admin_given) ||
               value_of("--admin-user", &admin_user, &user_given)) {
      continue;
    } else if (a == "--admin" || a == "--admin-user") {
      return usage((a + " needs a value").c_str());
    } else if (a.size() > 1 && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return usage("a command is required");
  const std::string &command = args[0];
  if (command == "status" || command == "reload") {
    if (args.size() != 1) return usage((command + " takes no CONFIG.json").c_str());
    if (verbose) return usage((command + " takes no -v").c_str());
    if (json && command == "reload") return usage("reload takes no --json");
    qvfrp::AdminClientOptions o;
    if (admin_given) o.addr = admin_addr;
    qvfrp::AdminAddr parsed;
    std::string why;
    if (!qvfrp::parse_admin_addr(o.addr, &parsed, &why)) return usage(why.c_str());
    if (user_given) {
      if (admin_user.empty()) return usage("--admin-user needs a name");
      const char *pwd = getenv("QVFRP_ADMIN_PWD");
      if (!pwd)
        return usage("--admin-user takes the password from the environment variable QVFRP_ADMIN_PWD, which is not set");
      o.user = admin_user;
      o.pwd = pwd;
    }
    signal(SIGPIPE, SIG_IGN);
    return command == "status" ? qvfrp::status_command(o, json) : qvfrp::reload_command(o);
  }
  if (command != "run" && command != "check") return usage(("unknown command " + command).c_str());
  if (args.size() != 2) return usage((command + " takes one CONFIG.json").c_str());
  if (user_given)
    return usage((command + " takes no --admin-user: the admin credentials are set in CONFIG.json").c_str());
  if (command == "check") {
    if (admin_given) return usage("check takes no --admin");
    return check(args[1]);
  }
  if (admin_given) {
    qvfrp::AdminAddr parsed;
    std::string why;
    if (!qvfrp::parse_admin_addr(admin_addr, &parsed, &why)) return usage(why.c_str());
  }
  return run(args[1], verbose, json, admin_addr);
}
