// The flat interface's JSON configuration: reading it into a plain record
// by the interface's rules, and the checks a start applies before it runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvtunnel {

constexpr int kMaxTunnels = 8;
constexpr int32_t kDefaultServerPort = 7000;

// One proxy as a tunnel slot holds it.
struct proxy_config {
  char name[128];
  char type[32];
  char local_ip[64];
  int32_t local_port;
  int32_t remote_port;
  char custom_domain[256];
  char subdomain[128];
  char proxy_protocol[8];  // "v1", "v2" or empty; anything else is refused
  bool proxy_protocol_bad;
};

// The whole configuration text: the server settings and up to eight proxies.
struct tunnel_config {
  char server[256];
  int32_t server_port = kDefaultServerPort;
  char token[256];
  char user[128];
  bool use_tls;
  bool verbose;
  char tls_ca_file[4096];      // empty: the system CA bundle
  char tls_server_name[256];   // empty: server_addr
  bool tls_ca_file_too_long;   // the text did not fit: a cut path names another file
  bool tls_server_name_too_long;
  char tls_cert_file[4096];    // the client certificate (PEM); empty: none
  char tls_key_file[4096];     // its private key (PEM)
  bool tls_cert_file_too_long;
  bool tls_key_file_too_long;
  char proxy_url[1024];        // empty: the server is reached directly
  bool proxy_url_too_long;
  // Settings every tunnel's client gets (0: the client's default).
  bool tcp_mux;
  int32_t max_work_conns;      // positive: qv_frp_set_max_work_conns
  int32_t pool_count;
  bool login_fail_exit = true;  // a rejected login ends the tunnel
  int32_t heartbeat_interval;
  int32_t heartbeat_timeout;
  int proxy_count;
  proxy_config proxies[kMaxTunnels];
};

// Texts of the refusals, as frp_last_error shows them.
constexpr const char kErrNoText[] = "config_json is required";
constexpr const char kErrNotJson[] = "invalid JSON config";
constexpr const char kErrNotObject[] = "JSON config must be an object";

// Reads text into *out. On success (nullptr) *out is replaced entirely; on
// failure the refusal text comes back and *out is left as it was.
const char *read_config(const char *text, tunnel_config *out);

// The checks of a start in their order; writes the first failure into err
// (NUL-terminated, cut to n) and returns false, or returns true.
bool check_config(const tunnel_config &cfg, char *err, size_t n);

// The conversions of every key, exposed for the tests. An integer key's
// value from a string: optional blanks and sign, then decimal digits up to
// the first other character; out-of-range values stop at the int32 limits.
int32_t digits_to_int(const char *s, size_t len);


}  // namespace qvtunnel
