// Fixtures for qvfrp's admin endpoint: raw HTTP/1.1 requests over a Unix
// socket or TCP (any bytes, so oversized and malformed ones too), and a
// running `qvfrp run --admin` with a loopback server, an echo service and
// its configuration file.
#pragma once

#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interop/loopback.h"
#include "qvfrp_process.h"
#include "support/test_support.h"
#include "tunnel_fixture.h"

namespace qvadmin {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;  // 0: no answer (the connection closed or failed)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A connection to "unix:PATH", "HOST:PORT" or "[ADDR]:PORT"; -1 on failure.
inline int dial(const std::string &where) {
  if (where.rfind("unix:", 0) == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = where.substr(5);
    memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    qvloop::set_timeouts(fd, 30);
    return fd;
  }
  size_t colon = where.rfind(':');
  std::string host = where.substr(0, colon), port = where.substr(colon + 1);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *list = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd >= 0) qvloop::set_timeouts(fd, 30);
  return fd;
}

// Sends raw (as far as the server takes it) and reads the answer to the
// end of the connection.
inline HttpReply http(const std::string &where, const std::string &raw) {
  HttpReply r;
  int fd = dial(where);
  if (fd < 0) return r;
  size_t off = 0;
  while (off < raw.size()) {
    ssize_t n = send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // refused midway: read what it answered
    off += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t head_end = in.find("\r\n\r\n");
  if (in.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) return r;
  r.status = atoi(in.c_str() + in.find(' ') + 1);
  size_t at = in.find("\r\n") + 2;
  while (at < head_end) {
    size_t eol = in.find("\r\n", at);
    std::string line = in.substr(at, eol - at);
    at = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
  }
  r.body = in.substr(head_end + 4);
  return r;
}

// METHOD path with the given header lines ("Name: value") and body.
inline std::string request(const std::string &method, const std::string &path,
                           const std::vector<std::string> &headers = {}, const std::string &body = "") {
  std::string raw = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const std::string &h : headers) raw += h + "\r\n";
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}

inline HttpReply get(const std::string &where, const std::string &path, const std::vector<std::string> &headers = {}) {
  return http(where, request("GET", path, headers));
}
inline HttpReply post(const std::string &where, const std::string &path,
                      const std::vector<std::string> &headers = {}) {
  return http(where, request("POST", path, headers));
}

// "Authorization: Basic ..." for user and password, encoded by OpenSSL.
inline std::string basic(const std::string &user, const std::string &pwd) {
  const std::string in = user + ":" + pwd;
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return "Authorization: Basic " + out;
}

// A proxy of the configuration files the fixture writes.
struct ProxySpec {
  std::string name;
  int local_port;
};

// The configuration text for server with the given proxies and extra
// top-level members (JSON text, without the leading comma).
inline std::string config_text(const qvinterop::LoopbackServer &server, const std::vector<ProxySpec> &proxies,
                               const std::string &extra = "") {
  std::string text = "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(server.port()) +
                     ",\"token\":\"" + qvinterop::kToken + "\"" + (extra.empty() ? "" : "," + extra) +
                     ",\"proxies\":[";
  for (size_t i = 0; i < proxies.size(); ++i)
    text += std::string(i ? "," : "") + "{\"name\":\"" + proxies[i].name +
            "\",\"local_port\":" + std::to_string(proxies[i].local_port) + "}";
  return text + "]}";
}

// The address the endpoint said it listens on, from qvfrp's standard
// error; empty when it did not say so within timeout.
inline std::string endpoint_of(qvtest::QvfrpProcess &q, std::chrono::milliseconds timeout = 10s) {
  const std::string mark = "admin endpoint at ";
  std::string where;
  qvtest::wait_until(
      [&] {
        std::string err = q.err();
        size_t at = err.find(mark);
        if (at == std::string::npos) return false;
        size_t end = err.find('\n', at);
        if (end == std::string::npos) return false;
        where = err.substr(at + mark.size(), end - at - mark.size());
        return true;
      },
      static_cast<int>(timeout.count()));
  return where;
}

// `qvfrp run CONFIG --admin ADDR` with one proxy "web" to an echo service,
// registered and its endpoint open. admin is "unix" (a socket in the
// case's folder), "tcp" (127.0.0.1, a port the system chooses) or an
// address; extra goes into the file's top level.
struct AdminRun {
  qvinterop::LoopbackServer server;
  qvinterop::LocalService service{qvinterop::LocalService::echo()};
  qvtest::TempDir dir;
  std::string config;
  std::string where;
  std::unique_ptr<qvtest::QvfrpProcess> q;

  explicit AdminRun(const std::string &admin, const std::string &extra = "") {
    config = dir.file("tunnels.json");
    qvtest::write_file(config, config_text(server, {{"web", service.port()}}, extra));
    std::string addr = admin == "unix" ? "unix:" + dir.file("admin.sock") : admin == "tcp" ? "127.0.0.1:0" : admin;
    q = std::make_unique<qvtest::QvfrpProcess>(std::vector<std::string>{"run", config, "--admin", addr}, dir);
    where = endpoint_of(*q);
    EXPECT_FALSE(where.empty()) << q->err();
    EXPECT_TRUE(server.wait_event("new_proxy", 1, 20s));
  }
  void rewrite(const std::vector<ProxySpec> &proxies, const std::string &extra = "") {
    qvtest::write_file(config, config_text(server, proxies, extra));
  }
  // SIGTERM and the exit code.
  int stop() {
    q->signal(SIGTERM);
    return q->wait(10s);
  }
};

}  // namespace qvadmin
