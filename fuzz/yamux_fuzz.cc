// Fuzzes the yamux layer with arbitrary server bytes on a socketpair: a
// script of session calls (stream opens, stream reads and writes, the
// control loop's frame intake), or the control loop itself. Checks flow
// control both ways and that a broken session stays broken.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/session.h"
#include "fuzz_support.h"
#include "wire/session.h"

using namespace qvfuzz;

namespace {

constexpr int kMaxOps = 24;

// What the server's bytes grant, frame by frame: window updates (with the
// acknowledgement) per stream id.
std::vector<std::pair<uint32_t, uint64_t>> granted_by(const std::string &wire) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  size_t at = 0;
  while (at + 12 <= wire.size()) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(wire[at + i]); };
    const uint8_t type = b(1);
    const uint32_t id = static_cast<uint32_t>(b(4)) << 24 | b(5) << 16 | b(6) << 8 | b(7);
    const uint32_t len = static_cast<uint32_t>(b(8)) << 24 | b(9) << 16 | b(10) << 8 | b(11);
    at += 12;
    if (type == 1) out.emplace_back(id, len);
    if (type == 0) at += len;
  }
  return out;
}

// The client never sends a stream more than the initial window plus what
// the server granted it, and writes only well-formed frames.
void check_sent(const std::string &sent, const std::string &wire) {
  const auto grants = granted_by(wire);
  size_t at = 0;
  std::vector<std::pair<uint32_t, uint64_t>> used;
  while (at + 12 <= sent.size()) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(sent[at + i]); };
    QV_FUZZ_CHECK(b(0) == 0 && b(1) <= 3);
    const uint8_t type = b(1);
    const uint32_t id = static_cast<uint32_t>(b(4)) << 24 | b(5) << 16 | b(6) << 8 | b(7);
    const uint32_t len = static_cast<uint32_t>(b(8)) << 24 | b(9) << 16 | b(10) << 8 | b(11);
    at += 12;
    if (type != 0) continue;
    at += len;
    bool found = false;
    for (auto &u : used)
      if (u.first == id) u.second += len, found = true;
    if (!found) used.emplace_back(id, len);
  }
  QV_FUZZ_CHECK(at == sent.size());  // no cut frame
  for (const auto &u : used) {
    uint64_t allowed = kYamuxInitialWindow;
    for (const auto &g : grants)
      if (g.first == u.first) allowed += g.second;
    QV_FUZZ_CHECK(u.second <= allowed);
  }
}

// Every stream holds at most one window: what the server may still send
// plus what has arrived and is not taken yet.
void check_streams(const yamux_session &s) {
  QV_FUZZ_CHECK(s.stream_count >= 0 && s.stream_count <= kYamuxMaxStreams);
  for (int i = 0; i < s.stream_count; ++i) {
    const yamux_stream &st = s.streams[i];
    QV_FUZZ_CHECK(st.recv_len <= st.recv_cap);
    QV_FUZZ_CHECK(st.recv_window >= 0);
    int64_t held = st.recv_len;
    if (s.pending_len > 0 && s.pending_stream == st.id) held += s.pending_len;
    QV_FUZZ_CHECK(held <= kYamuxInitialWindow);
    QV_FUZZ_CHECK(st.recv_window + held <= kYamuxInitialWindow);
  }
}

// One call of the script; its code.
int run_op(yamux_session *s, uint8_t op, uint8_t arg, const std::vector<uint32_t> &ids) {
  static uint8_t buf[1 << 16];
  const uint32_t id = ids.empty() || (arg & 0x80) ? (arg & 0x7f) : ids[arg % ids.size()];
  switch (op % 8) {
    case 0:
      return yamux_recv_data(s, id, buf, 1 + (arg & 0x7f) * 16u);
    case 1:
      yamux_take_buffered(s, id, buf, (arg & 0x7f) * 64u);
      return 0;
    case 2:
      memset(buf, 'u', sizeof buf);
      return yamux_send_data(s, id, buf, (arg & 0x7f) * 512u);
    case 3: {  // a header with what any wait does with it
      yamux_header h{};
      int rc = yamux_read_header(s, &h);
      if (rc != 0) return rc;
      rc = yamux_handle_control_frame(s, &h);
      if (rc < 0) return rc;
      if (rc == 0 && h.type == kYamuxTypeData) return yamux_put_aside(s, &h);
      return 0;
    }
    case 4: {  // a data frame left half read, as the control loop does
      yamux_header h{};
      int rc = yamux_read_header(s, &h);
      if (rc != 0) return rc;
      if (h.type != kYamuxTypeData) return yamux_handle_control_frame(s, &h) < 0 ? -6 : 0;
      s->pending_len = h.length;
      s->pending_stream = h.stream_id;
      return yamux_data_intake(s, &h);
    }
    case 5:
      return yamux_put_pending_aside(s);
    case 6:
      if (yamux_stream *st = yamux_find_stream(s, id)) return yamux_grant_window(s, st);
      return 0;
    default:
      return yamux_send_fin(s, id);
  }
}

void run_script(Input &in, uint8_t flags) {
  Connected conn(flags & 1, false);
  Pair &pair = conn.pair;
  yamux_session *s = &conn.c->session;

  const int opens = (flags >> 1) & 3;
  const bool acked = flags & 8;
  const int ops = in.byte() % (kMaxOps + 1);
  std::vector<uint8_t> script;
  for (int i = 0; i < 2 * ops; ++i) script.push_back(in.byte());
  std::string wire;
  if (acked)
    for (int i = 0; i < opens; ++i) wire += yamux_ack(1 + 2 * i);
  wire += in.rest();
  if (!pair.send(wire)) return;
  pair.end();

  std::vector<uint32_t> ids;
  for (int i = 0; i < opens; ++i) {
    uint32_t id = 0;
    if (yamux_open_stream(s, &id) == 0) ids.push_back(id);
  }
  for (int i = 0; i < ops; ++i) {
    const bool was_broken = s->broken;
    const uint8_t op = script[2 * i] % 8, arg = script[2 * i + 1];
    const int rc = run_op(s, op, arg, ids);
    QV_FUZZ_CHECK(rc == 0 || rc == -1 || rc == -4 || rc == -6 || rc == -10);
    // A broken session fails every call that must read or write at once
    // (a stream read may still be served from what was put aside).
    const bool must_io = op == 3 || op == 4 || op == 7 || (op == 2 && (arg & 0x7f) != 0);
    if (was_broken && must_io) QV_FUZZ_CHECK(rc == -6);
    // After a breach of the protocol (-4) or a failure other than a broken
    // connection the owner drops the session; nothing more is defined.
    if (rc != 0 && rc != -6) break;
    if (rc == 0) check_streams(*s);
  }
  check_sent(pair.drain(), wire);
}

// The control loop over a registered control stream (the layer off, so
// the input's messages are read as they are); ReqWorkConn dials nothing
// that answers.
void run_control_loop(Input &in, uint8_t flags) {
  Connected conn(flags & 1, true);
  qv_frp_client *c = conn.c;
  Pair &pair = conn.pair;
  c->server_dial.count = 1;
  dial_addr &a = c->server_dial.addrs[0];
  a.family = AF_UNIX;
  a.socktype = SOCK_STREAM;
  a.protocol = 0;
  a.len = sizeof(sa_family_t);  // unnamed: the connect is refused at once
  reinterpret_cast<sockaddr *>(&a.addr)->sa_family = AF_UNIX;
  const std::string wire = in.rest();
  if (!pair.send(wire)) return;
  pair.end();
  const int rc = control_loop(c);
  QV_FUZZ_CHECK(rc == QV_FRP_EIO || rc == QV_FRP_EPROTO);
  check_sent(pair.drain(), yamux_ack(1) + wire);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quiet_logs();
  return 0;
}

// Input: a flags byte (bit 0 verbose, bits 1-2 streams to open, bit 3 the
// harness acknowledges them, bit 4 the control loop instead of a script),
// for a script its length and two bytes per call, then the server's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.byte();
  if (flags & 16)
    run_control_loop(in, flags);
  else
    run_script(in, flags);
  return 0;
}
