// The setters of the proxy's options beyond qv_frp_options: each checks
// its value, keeps a copy in the client's record, and on a refusal leaves
// a text for qv_frp_strerror that never quotes a secret.
#include "client/proxy_options.h"

#include <cstring>
#include <new>

#include "client/client.h"
#include "net/address.h"
#include "qv_frp.h"
#include "tls/crypto.h"
#include "util/utf8.h"

void wipe_secrets(ProxyOptions &o) {
  secure_zero(o.http_pwd.data(), o.http_pwd.size());
  secure_zero(o.group_key.data(), o.group_key.size());
  secure_zero(o.secret_key.data(), o.secret_key.size());
  o.http_pwd.clear();
  o.group_key.clear();
  o.secret_key.clear();
}

void wipe_secrets(VisitorOptions &v) {
  secure_zero(v.secret_key.data(), v.secret_key.size());
  v.secret_key.clear();
}

namespace {

bool blank(const char *s) { return !s || !*s; }

bool utf8(const char *s) { return valid_utf8(s, strlen(s)); }

// Leaves text for qv_frp_strerror and returns QV_FRP_EINVAL.
int32_t refuse(qv_frp_client *c, const char *text) {
  try {
    c->last_error.set("%s", text);
  } catch (...) {  // a failing lock must not cross the C interface
  }
  return QV_FRP_EINVAL;
}

// Runs set, which may allocate, with no exception crossing the interface.
template <typename Set>
int32_t guarded(Set &&set) {
  try {
    return set();
  } catch (const std::bad_alloc &) {
    return QV_FRP_ENOMEM;
  }
}

int32_t set_text(qv_frp_client *c, std::string *dst, const char *value, const char *key) {
  if (blank(value)) {
    dst->clear();
    return QV_FRP_OK;
  }
  if (!utf8(value)) return refuse(c, (std::string(key) + " is not UTF-8").c_str());
  return guarded([&] {
    dst->assign(value);
    return QV_FRP_OK;
  });
}

// A secret's new value; the old one's bytes are overwritten first.
int32_t set_secret(qv_frp_client *c, std::string *dst, const char *value, const char *key) {
  secure_zero(dst->data(), dst->size());
  dst->clear();
  if (blank(value)) return QV_FRP_OK;
  if (!utf8(value)) return refuse(c, (std::string(key) + " is not UTF-8").c_str());
  return guarded([&] {
    dst->assign(value);
    return QV_FRP_OK;
  });
}

int32_t set_list(qv_frp_client *c, std::vector<std::string> *dst, const char *const *items, size_t count,
                 const char *key) {
  if (count > 0 && !items) return refuse(c, (std::string(key) + ": no list given").c_str());
  for (size_t i = 0; i < count; ++i)
    if (blank(items[i]) || !utf8(items[i]))
      return refuse(c, (std::string(key) + ": an entry is empty or not UTF-8").c_str());
  return guarded([&] {
    std::vector<std::string> list(items, items + count);
    dst->swap(list);
    return QV_FRP_OK;
  });
}

// An HTTP token (RFC 9110): a header name.
bool http_token(const char *s) {
  if (!*s) return false;
  for (; *s; ++s) {
    const unsigned char ch = static_cast<unsigned char>(*s);
    if (ch >= '0' && ch <= '9') continue;
    if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') continue;
    if (!strchr("!#$%&'*+-.^_`|~", ch)) return false;
  }
  return true;
}

// A header value the server can write as it is: no line break or NUL,
// which would end the header or smuggle another one in.
bool header_value(const char *s) { return !strpbrk(s, "\r\n") && utf8(s); }

int32_t set_pairs(qv_frp_client *c, TextPairs *dst, const char *const *keys, const char *const *values,
                  size_t count, const char *what, bool headers) {
  if (count > 0 && (!keys || !values)) return refuse(c, (std::string(what) + ": no list given").c_str());
  for (size_t i = 0; i < count; ++i) {
    if (blank(keys[i]) || !utf8(keys[i]) || (headers && !http_token(keys[i])))
      return refuse(c, (std::string(what) + (headers ? ": a header name is empty or not an HTTP token"
                                                     : ": a key is empty or not UTF-8"))
                           .c_str());
    const char *v = values[i] ? values[i] : "";
    if (headers ? !header_value(v) : !utf8(v))
      return refuse(c, (std::string(what) + (headers ? ": a header value holds a line break or is not UTF-8"
                                                     : ": a value is not UTF-8"))
                           .c_str());
  }
  return guarded([&] {
    TextPairs pairs;
    pairs.reserve(count);
    for (size_t i = 0; i < count; ++i) pairs.emplace_back(keys[i], values[i] ? values[i] : "");
    dst->swap(pairs);
    return QV_FRP_OK;
  });
}

}  // namespace

extern "C" {

QV_API int32_t qv_frp_set_use_encryption(qv_frp_client *client, int32_t on) {
  if (!client) return QV_FRP_EINVAL;
  client->options.use_encryption = on != 0;
  return QV_FRP_OK;
}

QV_API int32_t qv_frp_set_use_compression(qv_frp_client *client, int32_t on) {
  if (!client) return QV_FRP_EINVAL;
  client->options.use_compression = on != 0;
  return QV_FRP_OK;
}

QV_API int32_t qv_frp_set_custom_domains(qv_frp_client *client, const char *const *domains, size_t count) {
  if (!client) return QV_FRP_EINVAL;
  return set_list(client, &client->options.custom_domains, domains, count, "custom_domains");
}

QV_API int32_t qv_frp_set_locations(qv_frp_client *client, const char *const *locations, size_t count) {
  if (!client) return QV_FRP_EINVAL;
  return set_list(client, &client->options.locations, locations, count, "locations");
}

QV_API int32_t qv_frp_set_host_header_rewrite(qv_frp_client *client, const char *host) {
  if (!client) return QV_FRP_EINVAL;
  if (!blank(host) && !header_value(host))
    return refuse(client, "host_header_rewrite holds a line break or is not UTF-8");
  return set_text(client, &client->options.host_header_rewrite, host, "host_header_rewrite");
}

QV_API int32_t qv_frp_set_http_user(qv_frp_client *client, const char *user) {
  if (!client) return QV_FRP_EINVAL;
  return set_text(client, &client->options.http_user, user, "http_user");
}

QV_API int32_t qv_frp_set_http_pwd(qv_frp_client *client, const char *password) {
  if (!client) return QV_FRP_EINVAL;
  return set_secret(client, &client->options.http_pwd, password, "http_pwd");
}

QV_API int32_t qv_frp_set_request_headers(qv_frp_client *client, const char *const *names,
                                          const char *const *values, size_t count) {
  if (!client) return QV_FRP_EINVAL;
  return set_pairs(client, &client->options.request_headers, names, values, count, "request_headers", true);
}

QV_API int32_t qv_frp_set_route_by_http_user(qv_frp_client *client, const char *user) {
  if (!client) return QV_FRP_EINVAL;
  return set_text(client, &client->options.route_by_http_user, user, "route_by_http_user");
}

QV_API int32_t qv_frp_set_group(qv_frp_client *client, const char *group) {
  if (!client) return QV_FRP_EINVAL;
  return set_text(client, &client->options.group, group, "group");
}

QV_API int32_t qv_frp_set_group_key(qv_frp_client *client, const char *key) {
  if (!client) return QV_FRP_EINVAL;
  return set_secret(client, &client->options.group_key, key, "group_key");
}

QV_API int32_t qv_frp_set_metas(qv_frp_client *client, const char *const *keys, const char *const *values,
                                size_t count) {
  if (!client) return QV_FRP_EINVAL;
  return set_pairs(client, &client->options.metas, keys, values, count, "metas", false);
}

QV_API int32_t qv_frp_set_bandwidth_limit(qv_frp_client *client, const char *limit) {
  if (!client) return QV_FRP_EINVAL;
  ProxyOptions &o = client->options;
  if (blank(limit)) {
    o.bandwidth_bytes = 0;
    o.bandwidth_text.clear();
    return QV_FRP_OK;
  }
  char why[160];
  int64_t bytes = 0;
  if (!parse_bandwidth_limit(limit, &bytes, why, sizeof why)) return refuse(client, why);
  return guarded([&] {
    o.bandwidth_text.assign(limit);
    o.bandwidth_bytes = bytes;
    return QV_FRP_OK;
  });
}

QV_API int32_t qv_frp_set_bandwidth_limit_mode(qv_frp_client *client, const char *mode) {
  if (!client) return QV_FRP_EINVAL;
  char why[160];
  BandwidthMode m = BandwidthMode::Client;
  if (!parse_bandwidth_mode(mode, &m, why, sizeof why)) return refuse(client, why);
  client->options.bandwidth_mode = m;
  client->options.bandwidth_mode_set = !blank(mode);
  return QV_FRP_OK;
}

QV_API int32_t qv_frp_set_health_check(qv_frp_client *client, const qv_frp_health_check *check) {
  if (!client) return QV_FRP_EINVAL;
  if (!check || blank(check->type)) {
    client->options.health = HealthCheck{};
    return QV_FRP_OK;
  }
  HealthCheck h;
  if (strcmp(check->type, "tcp") == 0) {
    h.type = HealthCheckType::Tcp;
  } else if (strcmp(check->type, "http") == 0) {
    h.type = HealthCheckType::Http;
  } else {
    return refuse(client, "health_check_type must be \"tcp\" or \"http\"");
  }
  if (check->interval_s < 0) return refuse(client, "health_check_interval_s must not be negative");
  if (check->timeout_s < 0) return refuse(client, "health_check_timeout_s must not be negative");
  if (check->max_failed < 0) return refuse(client, "health_check_max_failed must not be negative");
  if (h.type == HealthCheckType::Http) {
    // A path of the local service: the request line takes it as it is.
    const char *url = check->url;
    if (blank(url) || url[0] != '/' || strpbrk(url, " \t\r\n") || !utf8(url))
      return refuse(client, "health_check_url must be a path starting with \"/\" (such as \"/health\")");
  }
  if (check->interval_s > 0) h.interval_s = check->interval_s;
  if (check->timeout_s > 0) h.timeout_s = check->timeout_s;
  if (check->max_failed > 0) h.max_failed = check->max_failed;
  return guarded([&] {
    if (h.type == HealthCheckType::Http) h.url.assign(check->url);
    client->options.health = std::move(h);
    return QV_FRP_OK;
  });
}

QV_API int32_t qv_frp_set_secret_key(qv_frp_client *client, const char *secret) {
  if (!client) return QV_FRP_EINVAL;
  return set_secret(client, &client->options.secret_key, secret, "secret_key");
}

QV_API int32_t qv_frp_set_allow_users(qv_frp_client *client, const char *const *users, size_t count) {
  if (!client) return QV_FRP_EINVAL;
  return set_list(client, &client->options.allow_users, users, count, "allow_users");
}

QV_API int32_t qv_frp_set_visitor(qv_frp_client *client, const qv_frp_visitor *visitor) {
  if (!client) return QV_FRP_EINVAL;
  if (!visitor) {
    wipe_secrets(client->visitor);
    client->visitor = VisitorOptions{};
    return QV_FRP_OK;
  }
  const bool stcp = visitor->type && strcmp(visitor->type, "stcp") == 0;
  const bool sudp = visitor->type && strcmp(visitor->type, "sudp") == 0;
  if (!stcp && !sudp) return refuse(client, "a visitor's type must be \"stcp\" or \"sudp\"");
  if (blank(visitor->server_name) || !utf8(visitor->server_name))
    return refuse(client, "a visitor needs server_name, the secret proxy's name");
  if (!blank(visitor->server_user) && !utf8(visitor->server_user))
    return refuse(client, "server_user is not UTF-8");
  if (blank(visitor->secret_key) || !utf8(visitor->secret_key))
    return refuse(client, "a visitor needs secret_key, the secret proxy's secret");
  if (visitor->bind_port <= 0 || visitor->bind_port > 65535)
    return refuse(client, "a visitor needs bind_port, from 1 to 65535");
  net_addr_list literal;
  if (!blank(visitor->bind_addr) && !net_parse_literal(visitor->bind_addr, visitor->bind_port, &literal))
    return refuse(client, "bind_addr must be an IP address, such as 127.0.0.1 or ::1");
  return guarded([&] {
    VisitorOptions v;
    v.on = true;
    v.udp = sudp;
    v.server_name = visitor->server_name;
    v.server_user = blank(visitor->server_user) ? "" : visitor->server_user;
    v.secret_key = visitor->secret_key;
    if (!blank(visitor->bind_addr)) v.bind_addr = visitor->bind_addr;
    v.bind_port = visitor->bind_port;
    wipe_secrets(client->visitor);
    client->visitor = std::move(v);
    return QV_FRP_OK;
  });
}

}  // extern "C"
