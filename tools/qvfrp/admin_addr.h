// What both sides of qvfrp's admin endpoint share: where it listens,
// "unix:PATH" (a Unix socket) or "HOST:PORT" (TCP; "[::1]:PORT" for an
// IPv6 address), and the form of its credentials.
#pragma once

#include <string>

namespace qvfrp {

// The service's socket, used when no address is given.
inline constexpr const char *kDefaultAdminAddr = "unix:/run/qvfrp/admin.sock";

struct AdminAddr {
  bool is_unix = false;
  std::string path;  // unix
  std::string host;  // TCP, without brackets
  int port = 0;
  std::string text;  // as given
};

// Reads text into out; false with the reason in why.
bool parse_admin_addr(const std::string &text, AdminAddr *out, std::string *why);

// The credentials of HTTP Basic authentication: base64 of "user:pwd".
std::string basic_token(const std::string &user, const std::string &pwd);

// True when every address the host resolves to is a loopback one.
bool is_loopback_host(const std::string &host);

}  // namespace qvfrp
