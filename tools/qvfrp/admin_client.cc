// The client side of the admin endpoint: one request per connection
// ("Connection: close"), the answer read to its Content-Length or the end,
// and the two commands built on it.
#include "admin_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "util/unique_fd.h"
#include "quenvale_frp.h"
#include "view.h"

namespace qvfrp {

using Fd = qvutil::UniqueFd;

namespace {

constexpr int kConnectSeconds = 5;
// A reload may take up to half a minute on the other side.
constexpr int kAnswerSeconds = 40;
constexpr size_t kMaxAnswer = 8 << 20;

void set_timeouts(int fd) {
  timeval send{kConnectSeconds, 0}, recv{kAnswerSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &recv, sizeof recv);
}

Fd dial(const AdminAddr &a, std::string *why) {
  if (a.is_unix) {
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, a.path.data(), a.path.size());
    if (fd.valid()) set_timeouts(fd.get());
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      *why = strerror(errno);
      return {};
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *list = nullptr;
  if (int rc = getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &list)) {
    *why = gai_strerror(rc);
    return {};
  }
  Fd fd;
  *why = "no address";
  for (addrinfo *ai = list; ai && !fd.valid(); ai = ai->ai_next) {
    Fd s(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.valid()) continue;
    set_timeouts(s.get());
    if (connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0)
      fd = std::move(s);
    else
      *why = strerror(errno);
  }
  freeaddrinfo(list);
  return fd;
}

bool send_all(int fd, const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Splits an HTTP/1.1 answer; false when it is not one.
bool parse_answer(const std::string &raw, HttpAnswer *out) {
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return false;
  const size_t sp = raw.find(' ');
  if (sp == std::string::npos || sp > head_end) return false;
  out->status = atoi(raw.c_str() + sp + 1);
  if (out->status < 100 || out->status > 599) return false;
  long length = -1;
  bool chunked = false;
  size_t at = raw.find("\r\n") + 2;
  while (at < head_end) {
    size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    at = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (strcasecmp(name.c_str(), "Content-Length") == 0) length = atol(value.c_str());
    if (strcasecmp(name.c_str(), "Content-Type") == 0) out->content_type = value;
    if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) chunked = strcasestr(value.c_str(), "chunked") != nullptr;
  }
  out->body = raw.substr(head_end + 4);
  if (chunked) {  // the server sends lengths, but a proxy in between may not
    std::string body, rest = out->body;
    for (;;) {
      size_t eol = rest.find("\r\n");
      if (eol == std::string::npos) return false;
      unsigned long n = strtoul(rest.c_str(), nullptr, 16);
      if (n == 0) break;
      if (rest.size() < eol + 2 + n) return false;
      body += rest.substr(eol + 2, n);
      rest.erase(0, eol + 2 + n + 2);
    }
    out->body = body;
  } else if (length >= 0) {
    if (out->body.size() < static_cast<size_t>(length)) return false;
    out->body.resize(static_cast<size_t>(length));
  }
  return true;
}

void say(const std::string &line) { fprintf(stderr, "qvfrp: %s\n", printable(line).c_str()); }

// The answer's body when it is 2xx; otherwise says why and returns false.
bool fetch(const AdminClientOptions &o, const char *method, const char *path, HttpAnswer *a) {
  std::string why;
  if (!admin_request(o, method, path, a, &why)) {
    say(why);
    return false;
  }
  if (a->status == 401) {
    say(o.user.empty() ? "the admin endpoint at " + o.addr +
                             " asks for credentials: give --admin-user and the password in QVFRP_ADMIN_PWD"
                       : "the admin endpoint at " + o.addr + " refused the credentials of " + o.user);
    return false;
  }
  return true;
}

std::string first_line(const std::string &s) {
  std::string line = s.substr(0, s.find('\n'));
  return line.size() > 200 ? line.substr(0, 200) + "..." : line;
}

}  // namespace

bool admin_request(const AdminClientOptions &o, const char *method, const char *path, HttpAnswer *out,
                   std::string *why) {
  AdminAddr addr;
  if (!parse_admin_addr(o.addr, &addr, why)) return false;
  std::string reason;
  Fd fd = dial(addr, &reason);
  if (!fd.valid()) {
    *why = "cannot reach the admin endpoint at " + o.addr + ": " + reason + " (is qvfrp run --admin " + o.addr +
           " running?)";
    return false;
  }
  std::string req = std::string(method) + " " + path + " HTTP/1.1\r\nHost: " +
                    (addr.is_unix ? std::string("localhost") : addr.host) +
                    "\r\nConnection: close\r\nContent-Length: 0\r\nUser-Agent: qvfrp\r\n";
  if (!o.user.empty()) req += "Authorization: Basic " + basic_token(o.user, o.pwd) + "\r\n";
  req += "\r\n";
  if (!send_all(fd.get(), req)) {
    *why = "the admin endpoint at " + o.addr + " closed the connection: " + strerror(errno);
    return false;
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "no answer from the admin endpoint at " + o.addr + ": " +
             (errno == EAGAIN ? std::string("timed out") : std::string(strerror(errno)));
      return false;
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (raw.size() > kMaxAnswer) {
      *why = "the answer of the admin endpoint at " + o.addr + " is too large";
      return false;
    }
  }
  if (!parse_answer(raw, out)) {
    *why = "the admin endpoint at " + o.addr + " gave no HTTP answer";
    return false;
  }
  return true;
}

int status_command(const AdminClientOptions &o, bool json) {
  HttpAnswer status, config;
  if (!fetch(o, "GET", "/api/status", &status)) return 1;
  if (status.status != 200) {
    say("the admin endpoint answered " + std::to_string(status.status) + ": " + first_line(status.body));
    return 1;
  }
  if (json) {
    fputs(status.body.c_str(), stdout);
    if (status.body.empty() || status.body.back() != '\n') fputc('\n', stdout);
    return 0;
  }
  if (!fetch(o, "GET", "/api/config", &config)) return 1;
  StatusView before, now;
  if (config.status != 200 || !read_status(config.body.c_str(), status.body.c_str(), &before)) {
    say("the admin endpoint's status cannot be read");
    return 1;
  }
  // A second look a second later gives the rates the table shows.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!fetch(o, "GET", "/api/status", &status)) return 1;
  if (status.status != 200 || !read_status(config.body.c_str(), status.body.c_str(), &now)) {
    say("the admin endpoint's status cannot be read");
    return 1;
  }
  add_rates(&now, before, 1.0);
  std::string table = render_table(now, frp_version(), {});
  // The last line is for the terminal that runs the tunnels.
  static const std::string kRunHint = "\nCtrl-C stops the tunnels.\n";
  if (table.size() >= kRunHint.size() && table.compare(table.size() - kRunHint.size(), kRunHint.size(), kRunHint) == 0)
    table.erase(table.size() - kRunHint.size() + 1);
  fputs(table.c_str(), stdout);
  return 0;
}

int reload_command(const AdminClientOptions &o) {
  HttpAnswer a;
  if (!fetch(o, "POST", "/api/reload", &a)) return 1;
  rapidjson::Document d;
  d.Parse(a.body.c_str(), a.body.size());
  if (d.HasParseError() || !d.IsObject() || !d.HasMember("ok") || !d["ok"].IsBool()) {
    say("the admin endpoint answered " + std::to_string(a.status) + ": " + first_line(a.body));
    return 1;
  }
  auto text = [&](const char *key) {
    return d.HasMember(key) && d[key].IsString() ? std::string(d[key].GetString(), d[key].GetStringLength())
                                                 : std::string();
  };
  if (d["ok"].GetBool()) {
    printf("reloaded: %s\n", printable(text("changes")).c_str());
    return 0;
  }
  say("reload failed: " + text("error"));
  return 1;
}

}  // namespace qvfrp
