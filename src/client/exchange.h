// One request and its reply on the control stream, as Login and NewProxy
// use it: send, read, check the reply's type, read its verdict.
#pragma once

#include <cstdint>
#include <string>

#include "client/client.h"

// What one exchange sends, expects and says when it fails.
struct ControlExchange {
  uint8_t type;             // message sent
  uint8_t reply_type;       // the reply that must follow it
  const char *reply_name;   // reply in the debug line "[frp] ← <name>: <body>"
  const char *send_failed;  // last_error texts
  const char *read_failed;
  const char *parse_failed;
  const char *rejected;  // a refusal reads "<rejected>: <server's error>"
  int rejected_code;
  const char *kept_member;  // the reply's member the caller keeps ("run_id", "remote_addr")
};

// Sends body and reads the reply. 0 when accepted (with *kept, when not
// null, the reply's first kept_member string or empty); rejected_code when
// its first "error" is a non-empty string; -4 wrong type or not JSON; the
// codec's code when sending or reading failed. Every failure writes
// last_error first.
int control_exchange(qv_frp_client *c, const ControlExchange &x, const std::string &body,
                     std::string *kept);
