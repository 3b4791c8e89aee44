// The flat interface's JSON configuration: reading it into a plain record
// by the interface's rules, and the checks a start applies before it runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvtunnel {

constexpr int kMaxTunnels = 8;
constexpr int32_t kDefaultServerPort = 7000;

// A list of texts (or of name and value pairs) kept in a fixed record:
// the texts one after another, each with its NUL. A list whose texts do
// not fit, or that holds something other than texts, is refused.
struct text_list {
  static constexpr size_t kCap = 2048;
  char data[kCap];
  uint16_t used;  // bytes of data taken
  uint8_t count;  // texts (a pair counts two)
  bool too_long;
  bool not_texts;

  // Appends one text; false (and too_long) when it does not fit.
  bool add(const char *s, size_t len);
  // The texts in order, as pointers into data.
  size_t texts(const char **out, size_t max) const;
  bool operator==(const text_list &o) const;
};

// A text setting whose value did not fit its field: a cut one would name
// something else (a domain, a password), so it is refused.
struct long_texts {
  bool any;
  char first[32];  // the key of the first one
};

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

  bool use_encryption;
  bool use_compression;
  // http and https proxies.
  text_list custom_domains;
  text_list locations;
  char host_header_rewrite[256];
  char http_user[128];
  char http_pwd[256];  // a secret: the echo says only whether it is set
  text_list request_headers;  // name, value, name, value...
  char route_by_http_user[128];
  char group[128];
  char group_key[256];  // a secret
  text_list metas;      // key, value, ...
  char bandwidth_limit[32];
  char bandwidth_limit_mode[16];
  // stcp and sudp proxies, and visitors.
  char secret_key[256];  // a secret
  text_list allow_users;
  long_texts too_long;

  // A visitor (from "visitors"): type is its "type", name its "name"; it
  // reaches server_user.server_name through bind_addr:bind_port.
  bool is_visitor;
  char server_name[128];
  char server_user[128];
  char bind_addr[64];
  int32_t bind_port;
  // The local service's health check (qv_frp_set_health_check, which
  // refuses bad values); an empty type: none, the other four ignored.
  char health_check_type[16];
  char health_check_url[512];
  int32_t health_check_interval_s;  // 0: the client's defaults
  int32_t health_check_timeout_s;
  int32_t health_check_max_failed;
  bool health_check_url_too_long;  // a cut path would ask for another page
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
  // The proxies, then the visitors: eight tunnels in all.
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
