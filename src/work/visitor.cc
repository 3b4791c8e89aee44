// Visitor connections: users accepted on the bind port, each carried to
// the secret proxy on a connection of its own to the server (or a stream
// of the control connection with tcp_mux).
#include "work/visitor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "client/messages.h"
#include "client/stats.h"
#include "net/listen.h"
#include "udp/udp_visitor.h"
#include "wire/codec.h"
#include "work/work_close.h"
#include "work/work_io.h"
#include "work/work_local.h"
#include "work/work_open.h"

namespace {

// Users taken per turn, so that a flood of connections leaves the rest of
// the session its turn.
constexpr int kAcceptsPerTurn = 64;
constexpr int64_t kUdpRetryMs = 1000;

// The answer accepted a sudp visitor's connection: its relay takes the
// bind port's datagrams from now on.
bool udp_visitor_start(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  auto relay = UdpVisitorRelay::make(c->visitor_fd, c->verbose != 0);
  if (!relay) {
    frp_debug(c, "[frp] sudp visitor: no relay (slot %d): out of memory or descriptors\n", slot);
    close_work_conn(c, slot);
    return false;
  }
  w.io->udp = relay.release();
  ++w.fd_gen;
  set_state(w, WorkState::Bridging);
  w.bridging = 1;
  w.deadline_ms = 0;
  c->udp_links.fetch_add(1);
  frp_debug(c, "[frp] sudp visitor: carrying datagrams of %s:%d (slot %d, stream %u)\n",
            c->visitor.bind_addr.c_str(), c->visitor.bind_port, slot, w.stream_id);
  return true;
}

}  // namespace

bool visitor_listen(qv_frp_client *c) {
  if (c->visitor_fd >= 0) return true;
  char why[256];
  const VisitorOptions &v = c->visitor;
  c->visitor_fd = net_listen(v.bind_addr.c_str(), v.bind_port, v.udp, why, sizeof why);
  if (c->visitor_fd >= 0) return true;
  c->last_error.set("%s", why);
  frp_log("[frp] visitor [%s]: %s\n", c->proxy_name, why);
  return false;
}

void visitor_unlisten(qv_frp_client *c) {
  if (c->visitor_fd >= 0) close(c->visitor_fd);
  c->visitor_fd = -1;
}

void visitor_accept(qv_frp_client *c) {
  if (c->visitor_fd < 0 || c->visitor.udp) return;
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = accept4(c->visitor_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: none left; anything else: the next readiness tries again
    }
    work_conn_open_visitor(c, fd);
  }
}

bool visitor_answered(qv_frp_client *c, int slot) {
  work_conn &w = c->work_conns[slot];
  WorkIo &io = *w.io;
  const char *body = reinterpret_cast<const char *>(io.msg + kFrpMsgHeaderSize);
  const size_t len = io.msg_len - kFrpMsgHeaderSize;
  io.msg[io.msg_len] = 0;
  if (c->verbose) frp_debug(c, "[frp] ← NewVisitorConnResp: %s\n", printable(body, len).c_str());
  std::string error;
  if (!parse_reply(body, len, &error, nullptr)) error = "the server's answer is not JSON";
  if (!error.empty()) {
    const std::string why = "visitor connection refused: " + printable(error);
    frp_log("[frp] visitor [%s]: %s\n", c->proxy_name, why.c_str());
    stats_conn_failed(c, why.c_str());
    close_work_conn(c, slot);  // the user's connection ends with it
    return false;
  }
  if (c->visitor.udp) return udp_visitor_start(c, slot);
  work_conn_bridging(c, slot);
  return true;
}

int visitor_keep(qv_frp_client *c, int64_t now_ms, int wait_ms) {
  if (!c->visitor.on || !c->visitor.udp || !c->registered.load() || c->work_conns.open > 0) return wait_ms;
  if (now_ms < c->visitor_retry_ms)
    return static_cast<int>(std::min<int64_t>(wait_ms, c->visitor_retry_ms - now_ms));
  c->visitor_retry_ms = now_ms + kUdpRetryMs;
  work_conn_open_visitor(c, -1);
  return std::min<int>(wait_ms, static_cast<int>(kUdpRetryMs));
}
