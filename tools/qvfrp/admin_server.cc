// The admin endpoint: settings from the configuration, the listening
// socket (a Unix socket file of mode 0600 or TCP), libmicrohttpd serving a
// thread per connection, and the queue that hands library calls to the
// thread of run's loop.
#include "admin_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "util/unique_fd.h"
#include "metrics.h"

namespace qvfrp {

using Fd = qvutil::UniqueFd;

namespace {

using namespace std::chrono_literals;

// How long a request waits for run's loop to take its call: a reload may
// wait up to 10 seconds for removed tunnels to stop.
constexpr auto kCallWait = 10s;
constexpr auto kReloadWait = 30s;
// Connections served at once (a thread each), and how long one may idle.
constexpr unsigned kMaxConnections = 100;
constexpr unsigned kIdleSeconds = 10;
constexpr size_t kThreadStack = 512 * 1024;

// Compares without stopping at the first difference.
bool same_secret(const std::string &a, const std::string &b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string &longer = a.size() >= b.size() ? a : b;
  for (size_t i = 0; i < longer.size(); ++i)
    diff |= static_cast<unsigned char>(i < a.size() ? a[i] : 0) ^ static_cast<unsigned char>(i < b.size() ? b[i] : 0);
  return diff == 0;
}

// A string member, or false with why when the key holds something else.
bool string_member(const rapidjson::Value &obj, const char *key, std::string *out, std::string *why) {
  auto m = obj.FindMember(key);
  if (m == obj.MemberEnd() || m->value.IsNull()) return true;
  if (!m->value.IsString()) {
    *why = std::string(key) + " must be a string";
    return false;
  }
  out->assign(m->value.GetString(), m->value.GetStringLength());
  return true;
}

// Calls handed from the server's threads to the one that runs run_pending.
class CallQueue {
 public:
  CallQueue() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool ready() const { return wake_.valid(); }
  int fd() const { return wake_.get(); }

  // Runs fn on the other thread and waits for it; false when the queue was
  // closed or the call did not run within timeout (it may still run later:
  // fn must own what it writes).
  bool call(std::function<void()> fn, std::chrono::milliseconds timeout) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(job);
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    done_.wait_for(lock, timeout, [&] { return job->done || closed_; });
    return job->done;
  }

  void run_pending() {
    uint64_t count;
    (void)!read(wake_.get(), &count, sizeof count);
    std::deque<std::shared_ptr<Job>> jobs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto &job : jobs) {
      job->fn();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->done = true;
      }
      done_.notify_all();
    }
  }

  // Fails every waiting and later call.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      jobs_.clear();
    }
    done_.notify_all();
  }

 private:
  struct Job {
    std::function<void()> fn;
    bool done = false;
  };
  Fd wake_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool closed_ = false;
};

// A Unix socket file this process made, removed at the end when it is
// still the same file.
struct SocketFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  ~SocketFile() {
    struct stat st;
    if (!path.empty() && lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) unlink(path.c_str());
  }
};

std::string errno_text(const std::string &what) { return what + ": " + strerror(errno); }

// Listens on a Unix socket of mode 0600 at path. A socket file nobody
// answers on is left from a run that crashed: it is replaced.
Fd listen_unix(const std::string &path, SocketFile *file, std::string *why) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *why = "admin socket " + path + ": the file exists and is not a socket";
      return {};
    }
    Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.data(), path.size());
    if (probe.valid() && connect(probe.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      *why = "admin socket " + path + ": another program answers on it (is qvfrp already running?)";
      return {};
    }
    if (errno != ECONNREFUSED) {
      *why = errno_text("admin socket " + path);
      return {};
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *why = errno_text("admin socket " + path + ": cannot remove the stale socket");
      return {};
    }
  }
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *why = errno_text("admin socket");
    return {};
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.data(), path.size());
  // The mode is set as the file is made; this runs before the tunnels'
  // threads exist, so the process-wide mask changes for nobody else.
  const mode_t old_mask = umask(0177);
  const int bound = bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
  const int bind_errno = errno;
  umask(old_mask);
  if (bound != 0) {
    errno = bind_errno;
    *why = errno_text("admin socket " + path);
    return {};
  }
  if (lstat(path.c_str(), &st) == 0) {
    file->path = path;
    file->dev = st.st_dev;
    file->ino = st.st_ino;
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(fd.get(), 64) != 0) {
    *why = errno_text("admin socket " + path);
    return {};
  }
  return fd;
}

// Listens on host:port (port 0: one the system chooses); where names the
// address bound.
Fd listen_tcp(const AdminAddr &addr, std::string *where, std::string *why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *list = nullptr;
  const std::string port = std::to_string(addr.port);
  if (int rc = getaddrinfo(addr.host.c_str(), port.c_str(), &hints, &list)) {
    *why = "admin address " + addr.text + ": " + gai_strerror(rc);
    return {};
  }
  Fd fd;
  int last_errno = 0;
  for (addrinfo *ai = list; ai && !fd.valid(); ai = ai->ai_next) {
    Fd s(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.valid()) continue;
    int one = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s.get(), ai->ai_addr, ai->ai_addrlen) == 0 && listen(s.get(), 64) == 0)
      fd = std::move(s);
    else
      last_errno = errno;
  }
  freeaddrinfo(list);
  if (!fd.valid()) {
    errno = last_errno;
    *why = errno_text("admin address " + addr.text);
    return {};
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &len);
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0)
    *where = (ss.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + serv;
  else
    *where = addr.text;
  return fd;
}

// What one request has seen so far.
struct RequestState {
  size_t body = 0;
};

struct Route {
  const char *path;
  const char *method;
};
constexpr Route kRoutes[] = {
    {"/api/status", "GET"},
    {"/api/config", "GET"},
    {"/api/reload", "POST"},
    {"/metrics", "GET"},
};

std::string reload_json(const ReloadOutcome &r) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("ok");
  w.Bool(r.kind == ReloadOutcome::kApplied);
  if (r.kind != ReloadOutcome::kApplied) {
    w.Key("error");
    w.String(r.error.c_str(), static_cast<rapidjson::SizeType>(r.error.size()));
  }
  if (r.kind != ReloadOutcome::kRefused) {
    w.Key("changes");
    w.String(r.changes.c_str(), static_cast<rapidjson::SizeType>(r.changes.size()));
  }
  w.EndObject();
  return std::string(sb.GetString()) + "\n";
}

}  // namespace

bool read_admin_settings(const std::string &config_text, const std::string &flag_addr, AdminSettings *out,
                         std::string *why) {
  rapidjson::Document doc;
  doc.Parse(config_text.c_str(), config_text.size());
  AdminSettings s;
  std::string addr;
  if (!doc.HasParseError() && doc.IsObject()) {
    if (!string_member(doc, "admin_addr", &addr, why) || !string_member(doc, "admin_user", &s.user, why) ||
        !string_member(doc, "admin_pwd", &s.pwd, why))
      return false;
  }
  if (s.user.empty() != s.pwd.empty()) {
    *why = "admin_user and admin_pwd go together: set both or neither";
    return false;
  }
  if (s.user.find(':') != std::string::npos) {
    *why = "admin_user must not hold a colon";
    return false;
  }
  if (!flag_addr.empty()) addr = flag_addr;
  if (!addr.empty()) {
    if (!parse_admin_addr(addr, &s.addr, why)) return false;
    if (!s.addr.is_unix && s.user.empty() && !is_loopback_host(s.addr.host)) {
      *why = "admin address " + addr + " is not a loopback address: set admin_user and admin_pwd to open it";
      return false;
    }
  }
  *out = s;
  return true;
}

class AdminServer::Impl {
 public:
  AdminSettings settings;
  AdminHooks hooks;
  CallQueue queue;
  SocketFile socket_file;
  std::string where;
  std::string expected_auth;  // the Authorization value, or empty: none asked
  MHD_Daemon *daemon = nullptr;

  ~Impl() {
    queue.close();
    if (daemon) MHD_stop_daemon(daemon);  // closes the listening socket too
  }

  static MHD_Result access(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                           const char *, size_t *upload_size, void **state) {
    try {
      return static_cast<Impl *>(cls)->serve(c, url, method, upload_size, state);
    } catch (...) {
      return MHD_NO;  // closes the connection
    }
  }

  static void completed(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
    delete static_cast<RequestState *>(*state);
    *state = nullptr;
  }

 private:
  MHD_Result serve(MHD_Connection *c, const char *url, const char *method, size_t *upload_size, void **state) {
    auto *req = static_cast<RequestState *>(*state);
    if (!req) {  // the head has come: refuse what can be refused before the body
      *state = req = new RequestState;
      if (!authorized(c))
        return respond(c, MHD_HTTP_UNAUTHORIZED, "text/plain", "authentication required\n",
                       {{"WWW-Authenticate", "Basic realm=\"qvfrp\", charset=\"UTF-8\""}});
      const Route *route = nullptr;
      for (const Route &r : kRoutes)
        if (strcmp(url, r.path) == 0) route = &r;
      if (!route) return respond(c, MHD_HTTP_NOT_FOUND, "text/plain", "not found\n");
      const bool get_route = strcmp(route->method, "GET") == 0;
      if (strcmp(method, route->method) != 0 && !(get_route && strcmp(method, "HEAD") == 0))
        return respond(c, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "method not allowed\n",
                       {{"Allow", get_route ? "GET, HEAD" : route->method}});
      const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length && strtoull(length, nullptr, 10) > kAdminRequestLimit)
        return respond(c, MHD_HTTP_CONTENT_TOO_LARGE, "text/plain", "request too large\n");
      return MHD_YES;
    }
    if (*upload_size > 0) {  // a body, read and dropped: no path takes one
      req->body += *upload_size;
      *upload_size = 0;
      return req->body > kAdminRequestLimit ? MHD_NO : MHD_YES;
    }
    if (strcmp(url, "/api/reload") == 0) return reload(c);
    auto text = std::make_shared<std::string>();
    const bool config = strcmp(url, "/api/config") == 0;
    std::function<std::string()> &hook = config ? hooks.config : hooks.status;
    if (!queue.call([text, &hook] { *text = hook(); }, kCallWait))
      return respond(c, MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain", "qvfrp is busy or stopping\n");
    if (strcmp(url, "/metrics") == 0) {
      std::string metrics;
      if (!metrics_text(text->c_str(), &metrics))
        return respond(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain", "no runtime status\n");
      return respond(c, MHD_HTTP_OK, kMetricsContentType, metrics);
    }
    return respond(c, MHD_HTTP_OK, "application/json", *text + "\n");
  }

  MHD_Result reload(MHD_Connection *c) {
    auto outcome = std::make_shared<ReloadOutcome>();
    if (!queue.call([outcome, this] { *outcome = hooks.reload(); }, kReloadWait))
      return respond(c, MHD_HTTP_SERVICE_UNAVAILABLE, "application/json",
                     "{\"ok\":false,\"error\":\"qvfrp is busy or stopping\"}\n");
    const unsigned status = outcome->kind == ReloadOutcome::kApplied  ? MHD_HTTP_OK
                            : outcome->kind == ReloadOutcome::kRefused ? MHD_HTTP_BAD_REQUEST
                                                                       : MHD_HTTP_INTERNAL_SERVER_ERROR;
    return respond(c, status, "application/json", reload_json(*outcome));
  }

  bool authorized(MHD_Connection *c) const {
    if (expected_auth.empty()) return true;
    const char *got = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!got || strncasecmp(got, "Basic ", 6) != 0) return false;
    std::string token = got + 6;
    while (!token.empty() && token.front() == ' ') token.erase(0, 1);
    return same_secret(token, expected_auth);
  }

  static MHD_Result respond(MHD_Connection *c, unsigned status, const char *type, const std::string &body,
                            std::initializer_list<std::pair<const char *, const char *>> headers = {}) {
    MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    for (const auto &h : headers) MHD_add_response_header(r, h.first, h.second);
    MHD_Result rc = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return rc;
  }
};

std::unique_ptr<AdminServer> AdminServer::start(const AdminSettings &settings, AdminHooks hooks, std::string *why) {
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->hooks = std::move(hooks);
  if (!impl->queue.ready()) {
    *why = errno_text("admin endpoint: eventfd");
    return nullptr;
  }
  if (!settings.user.empty()) impl->expected_auth = basic_token(settings.user, settings.pwd);
  Fd listener;
  if (settings.addr.is_unix) {
    listener = listen_unix(settings.addr.path, &impl->socket_file, why);
    impl->where = "unix:" + settings.addr.path;
  } else {
    listener = listen_tcp(settings.addr, &impl->where, why);
  }
  if (!listener.valid()) return nullptr;

  const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::access, impl.get(), MHD_OPTION_LISTEN_SOCKET, listener.get(),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kAdminRequestLimit, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_THREAD_STACK_SIZE, kThreadStack,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, nullptr, MHD_OPTION_END);
  if (!impl->daemon) {
    *why = "admin endpoint " + settings.addr.text + ": the HTTP server could not be started";
    return nullptr;
  }
  listener.release();  // the daemon owns it now
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(impl)));
}

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AdminServer::~AdminServer() = default;
int AdminServer::wake_fd() const { return impl_->queue.fd(); }
void AdminServer::run_pending() { impl_->queue.run_pending(); }
const std::string &AdminServer::where() const { return impl_->where; }

}  // namespace qvfrp
