// The proxy's options beyond those of qv_frp_options, set before the run:
// the work connections' layers, the routing members of an http or https
// proxy, load-balancing groups and metadata, the bandwidth limit and the
// local service's health check. Each is sent in NewProxy; encryption,
// compression, a client-side bandwidth limit and the health check are
// also carried out by the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bandwidth.h"

enum class HealthCheckType : uint8_t { None, Tcp, Http };

constexpr int32_t kHealthCheckDefaultIntervalS = 10;
constexpr int32_t kHealthCheckDefaultTimeoutS = 3;
constexpr int32_t kHealthCheckDefaultMaxFailed = 1;

// A check of the local service: a connect (tcp), or a GET of url that
// answers 2xx (http), every interval_s seconds, each within timeout_s;
// after max_failed failures in a row the proxy is withdrawn until a check
// passes again.
struct HealthCheck {
  HealthCheckType type = HealthCheckType::None;
  std::string url;  // http: an absolute path, such as "/healthz"
  int32_t interval_s = kHealthCheckDefaultIntervalS;
  int32_t timeout_s = kHealthCheckDefaultTimeoutS;
  int32_t max_failed = kHealthCheckDefaultMaxFailed;
};

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct ProxyOptions {
  bool use_encryption = false;
  bool use_compression = false;

  // http and https proxies. custom_domains follows the single
  // custom_domain of the options, which comes first when set.
  std::vector<std::string> custom_domains;
  std::vector<std::string> locations;
  std::string host_header_rewrite;
  std::string http_user;
  std::string http_pwd;  // a secret: never logged or shown
  TextPairs request_headers;  // sent as "headers"
  std::string route_by_http_user;

  std::string group;
  std::string group_key;  // a secret: never logged or shown
  TextPairs metas;

  // Bytes per second, 0 for none; the text as given (sent as it is).
  int64_t bandwidth_bytes = 0;
  std::string bandwidth_text;
  BandwidthMode bandwidth_mode = BandwidthMode::Client;
  bool bandwidth_mode_set = false;

  HealthCheck health;

  // stcp and sudp proxies: the secret visitors must know (a secret, sent as
  // "sk"), and the users allowed to visit ("*": everyone; none listed: only
  // the proxy's own user).
  std::string secret_key;
  std::vector<std::string> allow_users;
};

// A visitor: a client that registers no proxy and carries the connections
// (stcp) or datagrams (sudp) of its bind address to another client's
// secret proxy through the server.
struct VisitorOptions {
  bool on = false;
  bool udp = false;  // sudp
  std::string server_name;
  std::string server_user;  // empty: the proxy is the visitor's own user's
  std::string secret_key;   // a secret
  std::string bind_addr = "127.0.0.1";
  int32_t bind_port = 0;

  // The name the server registered the proxy under.
  std::string proxy_name() const { return server_user.empty() ? server_name : server_user + "." + server_name; }
};

// An stcp or sudp proxy: reached only by visitors that know its secret.
inline bool is_secret_proxy(const char *type) {
  return type[0] == 's' && (std::string_view(type) == "stcp" || std::string_view(type) == "sudp");
}

// Overwrites the secrets' bytes before the record goes.
void wipe_secrets(ProxyOptions &o);
void wipe_secrets(VisitorOptions &v);
