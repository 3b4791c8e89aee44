// Login: the run id made up once per client, the Login message with its
// privilege key, and the LoginResp that accepts or refuses it.
#include <cstdio>
#include <string>

#include "client/exchange.h"
#include "client/messages.h"
#include "client/session.h"
#include "wire/auth_key.h"
#include "wire/cipher.h"
#include "wire/codec.h"
#include "util/text.h"

namespace {

constexpr ControlExchange kLogin = {
    kFrpMsgLogin,
    kFrpMsgLoginResp,
    "LoginResp",
    "failed to send login message",
    "failed to read login response",
    "failed to parse login response JSON",
    "login rejected",
    QV_FRP_ELOGIN,
    "run_id",
};

constexpr size_t kRunIdBytes = 8;
constexpr size_t kRunIdMax = decltype(qv_frp_client::run_id)::capacity() - 1;

// 8 random bytes as 16 lowercase hexadecimal digits.
void make_up_run_id(qv_frp_client *c) {
  uint8_t raw[kRunIdBytes];
  frp_random_bytes(raw, sizeof raw);
  char hex[2 * kRunIdBytes + 1];
  for (size_t i = 0; i < kRunIdBytes; ++i) snprintf(hex + 2 * i, 3, "%02x", raw[i]);
  c->run_id.set("%s", hex);
}

// Length of id cut to the run id's capacity, without splitting a UTF-8
// sequence (a cut one would make every later Login body unwritable).
size_t run_id_cut(const std::string &id) { return utf8_prefix_len(id.data(), id.size(), kRunIdMax); }

}  // namespace

int do_login(qv_frp_client *c) {
  const int64_t now = c->wall_clock_s();
  char key[kAuthKeySize];
  compute_auth_key(c->token, now, key);
  if (!c->run_id.c_str()[0]) make_up_run_id(c);

  std::string body;
  if (!login_body(c, now, key, &body)) {
    c->last_error.set("JSON encode failed for login");
    return QV_FRP_ENOMEM;
  }
  if (c->verbose) {
    std::string shown;
    if (login_body(c, now, kMaskedKey, &shown)) frp_debug(c, "[frp] → Login: %s\n", shown.c_str());
  }

  std::string run_id;
  int rc = control_exchange(c, kLogin, body, &run_id);
  if (rc != QV_FRP_OK) return rc;
  // parse_reply leaves run_id empty both for an empty string and for none
  // at all; only a non-empty one replaces ours.
  if (!run_id.empty()) c->run_id.set("%.*s", static_cast<int>(run_id_cut(run_id)), run_id.c_str());
  return QV_FRP_OK;
}
