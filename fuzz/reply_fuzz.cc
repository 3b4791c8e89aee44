// Fuzzes the JSON replies the client reads: parse_reply on its own, and
// LoginResp and NewProxyResp as do_login and do_register_proxy receive them
// from a server on a socketpair. StartWorkConn goes through the same
// parse_reply inside work_conn_fuzz.
#include <cstdint>
#include <cstring>
#include <string>

#include "client/messages.h"
#include "client/session.h"
#include "fuzz_support.h"
#include "wire/codec.h"
#include "client/control_stream.h"

using namespace qvfuzz;

namespace {

void check_parse(const std::string &body) {
  std::string error = "stale", run_id = "stale";
  const bool ok = parse_reply(body.data(), body.size(), &error, &run_id);
  if (!ok) QV_FUZZ_CHECK(error.empty() && run_id.empty());
  // Without a run id to read the error is read the same way (a run id that
  // is no UTF-8 text refuses only a reply it is asked from).
  std::string error_only = "stale";
  const bool ok_without = parse_reply(body.data(), body.size(), &error_only, nullptr);
  if (ok) QV_FUZZ_CHECK(ok_without && error_only == error);
  if (ok) QV_FUZZ_CHECK(valid_utf8(run_id.data(), run_id.size()));
}

// One exchange against a server whose reply is (type, body).
void check_exchange(bool login, uint8_t type, const std::string &body, bool verbose) {
  Connected conn(verbose, true);
  qv_frp_client *c = conn.c;
  Pair &pair = conn.pair;
  if (!pair.send(yamux_data(c->control->id(), frp_msg(type, body)))) return;
  pair.end();

  const int rc = login ? do_login(c) : do_register_proxy(c);
  const char *err = c->last_error.c_str();
  QV_FUZZ_CHECK(terminated(err, decltype(c->last_error)::capacity()));
  if (login) {
    QV_FUZZ_CHECK(rc == QV_FRP_OK || rc == QV_FRP_ELOGIN || rc == QV_FRP_EPROTO || rc == QV_FRP_EIO);
    if (rc == QV_FRP_ELOGIN) QV_FUZZ_CHECK(strncmp(err, "login rejected: ", 16) == 0);
  } else {
    QV_FUZZ_CHECK(rc == QV_FRP_OK || rc == QV_FRP_EPROXY || rc == QV_FRP_EPROTO || rc == QV_FRP_EIO);
    if (rc == QV_FRP_EPROXY) QV_FUZZ_CHECK(strncmp(err, "proxy rejected: ", 16) == 0);
  }
  // The run id stays a whole UTF-8 text within its field, whatever came.
  const char *run_id = c->run_id.c_str();
  QV_FUZZ_CHECK(terminated(run_id, 64) && valid_utf8(run_id, strlen(run_id)));
  // Whatever the server assigned, the next Login and every NewWorkConn can
  // still be written.
  std::string next;
  QV_FUZZ_CHECK(login_body(c, 1700000000, kMaskedKey, &next));
  QV_FUZZ_CHECK(new_work_conn_body(run_id, 1700000000, kMaskedKey, &next));
  if (rc != QV_FRP_OK) QV_FUZZ_CHECK(err[0] != '\0');
  // The token travels only as a digest, and no text shows it.
  const std::string sent = pair.drain();
  QV_FUZZ_CHECK(sent.find(kToken) == std::string::npos);
  if (body.find(kToken) == std::string::npos) QV_FUZZ_CHECK(strstr(err, kToken) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quiet_logs();
  return 0;
}

// Input: a mode byte (parse only, LoginResp, NewProxyResp; bit 2 verbose),
// a type byte (with its high bit set its low seven bits are sent as the
// reply type, else the expected type is), then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  const uint8_t mode = in.byte();
  const uint8_t type_byte = in.byte();
  const std::string body = in.rest();
  if (body.size() > kFrpMaxBody) return 0;
  switch (mode % 3) {
    case 0:
      check_parse(body);
      break;
    case 1:
      check_exchange(true, type_byte & 0x80 ? type_byte & 0x7F : kFrpMsgLoginResp, body, mode & 4);
      break;
    default:
      check_exchange(false, type_byte & 0x80 ? type_byte & 0x7F : kFrpMsgNewProxyResp, body, mode & 4);
      break;
  }
  return 0;
}
