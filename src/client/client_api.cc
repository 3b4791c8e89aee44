// The client's C interface: opening and closing a client with its checks
// and defaults, the setters of its settings beyond the options, stop, and
// the status accessors other threads call.
#include <cstdlib>
#include <ctime>
#include <new>

#include "client/client.h"
#include "egress/proxy_header.h"
#include "qvutil.h"
#include "util/text.h"
#include "work/udp_work.h"
#include "work/work_conn.h"

namespace {

constexpr int32_t kDefaultServerPort = 7000;
constexpr int32_t kDefaultHeartbeatTimeout = 90;
constexpr const char *kDefaultProxyType = "tcp";
constexpr const char *kDefaultLocalIp = "127.0.0.1";
constexpr const char *kNullClientText = "null client";

// Copies src (or def when src is null) into dst, cut before a whole
// character when it is longer than dst holds.
template <size_t N>
void copy_text(char (&dst)[N], const char *src, const char *def = "") {
  const char *text = src ? src : def;
  copy_text_cut(dst, N, text, strlen(text));
}

// A copy of a guarded text in a buffer of the calling thread's own, one per
// text size, valid until the thread's next call for the same size.
template <size_t N>
const char *thread_copy(const GuardedText<N> &text) {
  thread_local std::array<char, N> copy;
  try {
    text.copy_to(copy);
  } catch (...) {
    copy[0] = '\0';
  }
  return copy.data();
}

bool blank(const char *s) { return !s || !*s; }

int64_t wall_clock_seconds() { return static_cast<int64_t>(time(nullptr)); }

// Stores a TLS setting: null or "" clears it; a text that does not fit is
// refused, since a cut path or name would name something else.
template <size_t N>
int32_t set_tls_text(qv_frp_client *c, char (&dst)[N], const char *value, const char *too_long) {
  if (blank(value)) {
    dst[0] = '\0';
    return QV_FRP_OK;
  }
  if (strlen(value) >= N) {
    try {
      c->last_error.set("%s", too_long);
    } catch (...) {  // a failing lock must not cross the C interface
    }
    return QV_FRP_EINVAL;
  }
  copy_text(dst, value);
  return QV_FRP_OK;
}

}  // namespace

extern "C" {

QV_API int32_t qv_frp_open(qv_frp_client **out, const qv_frp_options *opts) {
  if (!out || !opts || blank(opts->server_addr) || blank(opts->proxy_name) || opts->local_port <= 0)
    return QV_FRP_EINVAL;
  void *mem = calloc(1, sizeof(qv_frp_client));
  if (!mem) return QV_FRP_ENOMEM;
  auto *c = new (mem) qv_frp_client();

  copy_text(c->server_addr, opts->server_addr);
  c->server_port = opts->server_port > 0 ? opts->server_port : kDefaultServerPort;
  copy_text(c->token, opts->token);
  copy_text(c->user, opts->user);
  copy_text(c->proxy_name, opts->proxy_name);
  copy_text(c->proxy_type, opts->proxy_type, kDefaultProxyType);
  copy_text(c->local_ip, opts->local_ip, kDefaultLocalIp);
  c->local_port = opts->local_port;
  c->remote_port = opts->remote_port;
  copy_text(c->custom_domain, opts->custom_domain);
  copy_text(c->subdomain, opts->subdomain);
  c->heartbeat_interval = opts->heartbeat_interval;
  c->heartbeat_timeout = opts->heartbeat_timeout;
  c->pool_count = opts->pool_count;
  c->no_reconnect = opts->no_reconnect;
  c->verbose = opts->verbose;
  c->use_tls = opts->use_tls;

  c->sock = -1;
  c->visitor_fd = -1;
  c->tls_handshake_limit_ms = kTlsHandshakeLimitMs;
  c->pool_idle_limit_ms = kWorkPoolIdleLimitMs;
  c->max_work_conns = kDefaultMaxWorkConns;
  c->login_fail_exit = 1;
  c->sleep_ms = qv_sleep_ms;
  c->monotonic_ms = qv_monotonic_ms;
  c->wall_clock_s = wall_clock_seconds;
  *out = c;
  return QV_FRP_OK;
}

QV_API int32_t qv_frp_set_tls_ca_file(qv_frp_client *client, const char *path) {
  if (!client) return QV_FRP_EINVAL;
  return set_tls_text(client, client->tls_ca_file, path, "TLS CA file path too long");
}

QV_API int32_t qv_frp_set_tls_server_name(qv_frp_client *client, const char *name) {
  if (!client) return QV_FRP_EINVAL;
  return set_tls_text(client, client->tls_server_name, name, "TLS server name too long");
}

QV_API int32_t qv_frp_set_tls_client_cert(qv_frp_client *client, const char *cert_file, const char *key_file) {
  if (!client) return QV_FRP_EINVAL;
  auto refuse = [client](const char *text) {
    try {
      client->last_error.set("%s", text);
    } catch (...) {  // a failing lock must not cross the C interface
    }
    return QV_FRP_EINVAL;
  };
  if (blank(cert_file) != blank(key_file))
    return refuse(blank(cert_file) ? "tls_key_file is set without tls_cert_file"
                                   : "tls_cert_file is set without tls_key_file");
  if (!blank(cert_file) && strlen(cert_file) >= sizeof client->tls_cert_file)
    return refuse("TLS certificate file path too long");
  if (!blank(key_file) && strlen(key_file) >= sizeof client->tls_key_file)
    return refuse("TLS key file path too long");
  // Loaded now, so that a file that will not do is refused here, naming
  // it, and not at every connect; a refusal keeps the earlier setting.
  TlsIdentity *identity = nullptr;
  if (!blank(cert_file)) {
    char err[kTlsErrorCap] = "";
    identity = tls_identity_load(cert_file, key_file, err, sizeof err);
    if (!identity) return refuse(err);
  }
  tls_identity_free(client->tls_identity);
  client->tls_identity = identity;
  copy_text(client->tls_cert_file, cert_file);
  copy_text(client->tls_key_file, key_file);
  return QV_FRP_OK;
}

QV_API int32_t qv_frp_set_proxy_protocol(qv_frp_client *client, const char *version) {
  if (!client) return QV_FRP_EINVAL;
  const int v = proxy_protocol_version(version);
  if (v < 0) {
    try {
      client->last_error.set("proxy_protocol must be \"v1\", \"v2\" or empty");
    } catch (...) {  // a failing lock must not cross the C interface
    }
    return QV_FRP_EINVAL;
  }
  client->proxy_protocol = static_cast<uint8_t>(v);
  return QV_FRP_OK;
}

QV_API int32_t qv_frp_set_tcp_mux(qv_frp_client *client, int32_t on) {
  if (!client) return QV_FRP_EINVAL;
  client->tcp_mux = on != 0;
  return QV_FRP_OK;
}

QV_API int32_t qv_frp_set_max_work_conns(qv_frp_client *client, int32_t n) {
  if (!client) return QV_FRP_EINVAL;
  if (n < 1) {
    try {
      client->last_error.set("max_work_conns must be 1 or more");
    } catch (...) {  // a failing lock must not cross the C interface
    }
    return QV_FRP_EINVAL;
  }
  client->max_work_conns = n;
  return QV_FRP_OK;
}

QV_API int32_t qv_frp_set_login_fail_exit(qv_frp_client *client, int32_t on) {
  if (!client) return QV_FRP_EINVAL;
  client->login_fail_exit = on != 0;
  return QV_FRP_OK;
}

QV_API int32_t qv_frp_set_proxy_url(qv_frp_client *client, const char *url) {
  if (!client) return QV_FRP_EINVAL;
  proxy_url parsed;
  if (const char *why = parse_proxy_url(url, &parsed)) {
    try {
      client->last_error.set("%s", why);
    } catch (...) {  // a failing lock must not cross the C interface
    }
    return QV_FRP_EINVAL;
  }
  client->proxy = parsed;
  memset(&parsed, 0, sizeof parsed);
  client->proxy_dial.count = 0;
  return QV_FRP_OK;
}

QV_API void qv_frp_stop(qv_frp_client *client) {
  if (client) client->stop_requested.store(1);
}

QV_API void qv_frp_close(qv_frp_client **client) {
  if (!client || !*client) return;
  qv_frp_client *c = *client;
  c->stop_requested.store(1);
  disconnect(c);
  tls_identity_free(c->tls_identity);
  wipe_secrets(c->options);
  wipe_secrets(c->visitor);
  c->~qv_frp_client();
  free(c);
  *client = nullptr;
}

QV_API const char *qv_frp_run_id(qv_frp_client *client) {
  return client ? thread_copy(client->run_id) : nullptr;
}

QV_API const char *qv_frp_strerror(qv_frp_client *client) {
  return client ? thread_copy(client->last_error) : kNullClientText;
}

QV_API const char *qv_frp_remote_addr(qv_frp_client *client) {
  return client ? thread_copy(client->remote_addr) : nullptr;
}

QV_API int32_t qv_frp_state(qv_frp_client *client) {
  if (!client || !client->registered.load()) return 0;
  // A udp proxy carries nothing until a work connection relays for it.
  if (udp_proxy(client) && client->udp_links.load() == 0) return 0;
  int64_t timeout =
      client->heartbeat_timeout > 0 ? client->heartbeat_timeout : kDefaultHeartbeatTimeout;
  int64_t last = client->last_pong.load();
  if (last <= 0) return 1;
  return (client->monotonic_ms() - last) / 1000 <= timeout ? 1 : 0;
}

QV_API int32_t qv_frp_connect_count(qv_frp_client *client) {
  return client ? client->connect_count.load() : 0;
}

}  // extern "C"
