// One health check of the local service: its addresses from the session's
// list (or a lookup of its name that the check waits for by readiness),
// a non-blocking connect to each in turn, and for an http check the GET
// written as the socket takes it and the status line read as it comes.
// Every step returns at once; the time limit is looked at in each turn.
#include "work/health_probe.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "client/messages.h"
#include "work/work_dial.h"

namespace {

constexpr char kUserAgent[] = "quenvale-frp health check";
// Bytes of the status line a failure's text quotes.
constexpr size_t kQuotedStatusMax = 120;

bool http_check(const qv_frp_client *c) { return c->options.health.type == HealthCheckType::Http; }

int64_t limit_ms(const qv_frp_client *c) { return static_cast<int64_t>(c->options.health.timeout_s) * 1000; }

// The local service as a log line and the Host header name it: ip:port,
// an IPv6 address in brackets (without its scope).
std::string service_text(const qv_frp_client *c) {
  std::string host = c->local_ip;
  if (host.find(':') != std::string::npos) {
    host = "[" + host.substr(0, host.find('%')) + "]";
  }
  return host + ":" + std::to_string(c->local_port);
}

void close_socket(HealthProbe *p) {
  p->fd.reset();
  ++p->gen;
  p->ep_mask = 0;
}

ProbeResult fail(HealthProbe *p, std::string why) {
  close_socket(p);
  p->state = ProbeState::Idle;
  p->why = std::move(why);
  p->request.clear();
  p->answer.clear();
  return ProbeResult::Failed;
}

ProbeResult pass(HealthProbe *p) {
  close_socket(p);
  p->state = ProbeState::Idle;
  p->why.clear();
  p->request.clear();
  p->answer.clear();
  return ProbeResult::Passed;
}

std::string connect_failed(const qv_frp_client *c, int err) {
  std::string why = "connect to " + service_text(c) + " failed";
  if (err != 0) why += std::string(": ") + strerror(err);
  return why;
}

// Every address refused: as for a work connection, the name is looked up
// again next time, in case the service moved.
ProbeResult refused(qv_frp_client *c, HealthProbe *p, int err) {
  c->local_stale = 1;
  c->resolver.forget(c->local_ip, c->local_port);
  return fail(p, connect_failed(c, err));
}

std::string get_text(const qv_frp_client *c) { return "GET " + c->options.health.url; }

// The status line's verdict: 2xx passes; anything else fails quoting it.
ProbeResult judge(qv_frp_client *c, HealthProbe *p, size_t line_end) {
  std::string line = p->answer.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "HTTP/<version> <3 digits>[ <reason>]"
  const size_t sp = line.find(' ');
  const bool http = line.compare(0, 5, "HTTP/") == 0 && sp != std::string::npos && line.size() >= sp + 4 &&
                    isdigit(static_cast<unsigned char>(line[sp + 1])) &&
                    isdigit(static_cast<unsigned char>(line[sp + 2])) &&
                    isdigit(static_cast<unsigned char>(line[sp + 3])) &&
                    (line.size() == sp + 4 || line[sp + 4] == ' ');
  if (http && line[sp + 1] == '2') return pass(p);
  if (line.size() > kQuotedStatusMax) line.resize(kQuotedStatusMax);
  return fail(p, get_text(c) + (http ? ": answered " : ": not an HTTP answer: ") + printable(line));
}

ProbeResult read_answer(qv_frp_client *c, HealthProbe *p) {
  char buf[kProbeStatusLineMax];
  for (;;) {
    const size_t room = kProbeStatusLineMax - p->answer.size();
    const ssize_t n = recv(p->fd.get(), buf, room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ProbeResult::Running;
      return fail(p, get_text(c) + ": " + strerror(errno));
    }
    if (n == 0) return fail(p, get_text(c) + ": connection closed before an answer");
    const size_t from = p->answer.size();
    p->answer.append(buf, static_cast<size_t>(n));
    const size_t nl = p->answer.find('\n', from);
    if (nl != std::string::npos) return judge(c, p, nl);
    if (p->answer.size() >= kProbeStatusLineMax) return fail(p, get_text(c) + ": not an HTTP answer");
  }
}

ProbeResult send_request(qv_frp_client *c, HealthProbe *p) {
  while (p->sent < p->request.size()) {
    const ssize_t n = send(p->fd.get(), p->request.data() + p->sent, p->request.size() - p->sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ProbeResult::Running;
      return fail(p, get_text(c) + ": send failed: " + strerror(errno));
    }
    p->sent += static_cast<size_t>(n);
  }
  p->state = ProbeState::Reading;
  return ProbeResult::Running;
}

ProbeResult connected(qv_frp_client *c, HealthProbe *p) {
  if (!http_check(c)) return pass(p);
  p->request = get_text(c) + " HTTP/1.1\r\nHost: " + service_text(c) +
               "\r\nConnection: close\r\nUser-Agent: " + kUserAgent + "\r\nAccept: */*\r\n\r\n";
  p->sent = 0;
  p->answer.clear();
  p->state = ProbeState::Sending;
  return send_request(c, p);
}

ProbeResult start_connect(qv_frp_client *c, HealthProbe *p) {
  p->next_addr = 0;
  const int fd = connect_next(p->addrs, &p->next_addr);
  const int err = errno;
  p->fd.reset(fd);
  ++p->gen;
  p->ep_mask = 0;
  if (fd < 0) return refused(c, p, err);
  p->state = ProbeState::Connecting;
  return ProbeResult::Running;
}

ProbeResult unresolved(const qv_frp_client *c, HealthProbe *p, int error) {
  return fail(p, std::string("local address ") + c->local_ip + " does not resolve: " + gai_strerror(error));
}

ProbeResult timed_out(const qv_frp_client *c, HealthProbe *p) {
  const int s = c->options.health.timeout_s;
  char text[64];
  snprintf(text, sizeof text, " within %d s", s);
  switch (p->state) {
    case ProbeState::Lookup:
      return fail(p, std::string("no answer from the lookup of ") + c->local_ip + text);
    case ProbeState::Connecting:
      return fail(p, "connect to " + service_text(c) + ": no answer" + text);
    default:
      return fail(p, get_text(c) + ": no answer" + text);
  }
}

}  // namespace

ProbeResult health_probe_start(qv_frp_client *c, HealthProbe *p, int64_t now_ms) {
  health_probe_stop(p);
  p->deadline_ms = now_ms + limit_ms(c);
  p->why.clear();
  if (c->local_dial.count > 0 && !c->local_stale) {
    p->addrs = c->local_dial;
    return start_connect(c, p);
  }
  ResolveAnswer a{};
  switch (c->resolver.lookup(c->local_ip, c->local_port, &p->lookup_ticket, &a)) {
    case ResolveStatus::Done:
      p->addrs = a.addrs;
      return start_connect(c, p);
    case ResolveStatus::Failed:
      return unresolved(c, p, a.error);
    case ResolveStatus::Pending:
      break;
  }
  p->state = ProbeState::Lookup;
  return ProbeResult::Running;
}

ProbeResult health_probe_step(qv_frp_client *c, HealthProbe *p, int64_t now_ms) {
  const short rev = p->revents;
  p->revents = 0;
  ProbeResult r = ProbeResult::Running;
  switch (p->state) {
    case ProbeState::Idle:
      return ProbeResult::Running;
    case ProbeState::Lookup: {
      ResolveAnswer a{};
      switch (c->resolver.result(c->local_ip, c->local_port, p->lookup_ticket, &a)) {
        case ResolveStatus::Pending:
          break;
        case ResolveStatus::Done:
          p->addrs = a.addrs;
          r = start_connect(c, p);
          break;
        case ResolveStatus::Failed:
          return unresolved(c, p, a.error);
      }
      break;
    }
    case ProbeState::Connecting: {
      int raw = p->fd.release();
      int err = 0;
      const uint32_t gen = p->gen;
      const Dial d = advance_dial(&raw, &p->gen, p->addrs, &p->next_addr, rev, &err);
      p->fd.reset(raw);
      if (p->gen != gen) p->ep_mask = 0;  // another socket: registered anew
      if (d == Dial::Connected) r = connected(c, p);
      if (d == Dial::Failed) return refused(c, p, err);
      break;
    }
    case ProbeState::Sending:
      if (rev & (POLLOUT | POLLERR | POLLHUP)) r = send_request(c, p);
      break;
    case ProbeState::Reading:
      if (rev & (POLLIN | POLLERR | POLLHUP)) r = read_answer(c, p);
      break;
  }
  if (r == ProbeResult::Running && now_ms >= p->deadline_ms) return timed_out(c, p);
  return r;
}

void health_probe_stop(HealthProbe *p) {
  close_socket(p);
  p->state = ProbeState::Idle;
  p->revents = 0;
  p->request.clear();
  p->answer.clear();
}

short health_probe_events(const HealthProbe &p) {
  switch (p.state) {
    case ProbeState::Connecting:
    case ProbeState::Sending:
      return POLLOUT;
    case ProbeState::Reading:
      return POLLIN;
    default:
      return 0;
  }
}
