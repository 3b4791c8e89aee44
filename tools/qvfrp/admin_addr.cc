// Reading an admin address, telling whether a host is this machine's
// loopback only, and the Basic credentials.
#include "admin_addr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace qvfrp {

bool parse_admin_addr(const std::string &text, AdminAddr *out, std::string *why) {
  AdminAddr a;
  a.text = text;
  if (text.rfind("unix:", 0) == 0) {
    a.is_unix = true;
    a.path = text.substr(5);
    if (a.path.empty()) {
      *why = "admin address " + text + ": the socket path is empty";
      return false;
    }
    if (a.path.size() >= sizeof(sockaddr_un::sun_path)) {
      *why = "admin address " + text + ": the socket path is longer than " +
             std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
      return false;
    }
    if (a.path.find('\0') != std::string::npos) {
      *why = "admin address: the socket path holds a NUL byte";
      return false;
    }
    *out = a;
    return true;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *why = "admin address " + text + ": expected unix:PATH or HOST:PORT";
    return false;
  }
  a.host = text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  const std::string port = text.substr(colon + 1);
  if (a.host.empty() || (a.host.find(':') != std::string::npos && text.front() != '[')) {
    *why = "admin address " + text + ": expected unix:PATH or HOST:PORT ([ADDRESS]:PORT for IPv6)";
    return false;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    *why = "admin address " + text + ": the port must be a number from 0 to 65535";
    return false;
  }
  a.port = std::stoi(port);
  *out = a;
  return true;
}

std::string basic_token(const std::string &user, const std::string &pwd) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + pwd;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

bool is_loopback_host(const std::string &host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  bool all = true;
  for (addrinfo *ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
      all = all && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (ai->ai_family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
      const uint8_t *b = in6->sin6_addr.s6_addr;
      const bool v4_loopback = IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && b[12] == 127;
      all = all && (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || v4_loopback);
    } else {
      all = false;
    }
  }
  freeaddrinfo(list);
  return all;
}

}  // namespace qvfrp
