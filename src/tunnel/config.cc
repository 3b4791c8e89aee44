// Reading the flat interface's configuration text: keys match byte for
// byte, the first member with a key counts, and a value of the wrong kind
// gives the key's default.
#include "tunnel/config.h"

#include <rapidjson/document.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "egress/outbound_proxy.h"
#include "tunnel/json_text.h"
#include "util/bandwidth.h"
#include "util/text.h"

namespace qvtunnel {

namespace {

using Value = rapidjson::Value;

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

// The first member of obj whose key is exactly key (length included, so a
// key holding a NUL does not match its prefix), or null.
const Value *first_member(const Value &obj, const char *key) {
  size_t key_len = strlen(key);
  for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
    if (m->name.GetStringLength() == key_len && memcmp(m->name.GetString(), key, key_len) == 0)
      return &m->value;
  }
  return nullptr;
}

// A string key: its text when the value is a string, else def.
void read_text(const Value &obj, const char *key, char *dst, size_t n, const char *def,
               bool *too_long = nullptr) {
  const Value *v = first_member(obj, key);
  if (v && v->IsString()) {
    size_t len = strnlen(v->GetString(), v->GetStringLength());
    copy_text_cut(dst, n, v->GetString(), len);
    if (too_long) *too_long = len >= n;
  } else {
    copy_text_cut(dst, n, def, strlen(def));
    if (too_long) *too_long = false;
  }
}

// An integer key: a JSON integer's low 32 bits, or a string of digits;
// anything else gives def.
int32_t read_int(const Value &obj, const char *key, int32_t def) {
  const Value *v = first_member(obj, key);
  if (!v) return def;
  if (v->IsInt64()) return static_cast<int32_t>(static_cast<uint32_t>(v->GetInt64()));
  if (v->IsUint64()) return static_cast<int32_t>(static_cast<uint32_t>(v->GetUint64()));
  if (v->IsString()) return digits_to_int(v->GetString(), v->GetStringLength());
  return def;
}

// A flag key: a boolean, or an integer that is true when non-zero; anything
// else gives def (false unless the key is on by default).
bool read_flag(const Value &obj, const char *key, bool def = false) {
  const Value *v = first_member(obj, key);
  if (!v) return def;
  if (v->IsBool()) return v->GetBool();
  if (v->IsInt64()) return v->GetInt64() != 0;
  if (v->IsUint64()) return v->GetUint64() != 0;
  return def;
}

// True when every key and string of the document is UTF-8. The reader
// checks the raw bytes, but an escaped lone surrogate ("\udc00") decodes
// to bytes that are not; such a text counts as no JSON. Walks with a
// stack of its own, since the reader accepts any depth.
bool strings_are_utf8(const Value &root) {
  std::vector<const Value *> todo = {&root};
  while (!todo.empty()) {
    const Value *v = todo.back();
    todo.pop_back();
    if (v->IsString()) {
      if (!valid_utf8(v->GetString(), v->GetStringLength())) return false;
    } else if (v->IsObject()) {
      for (auto m = v->MemberBegin(); m != v->MemberEnd(); ++m) {
        if (!valid_utf8(m->name.GetString(), m->name.GetStringLength())) return false;
        todo.push_back(&m->value);
      }
    } else if (v->IsArray()) {
      for (const Value &e : v->GetArray()) todo.push_back(&e);
    }
  }
  return true;
}

// A text key whose value must fit whole; the first that does not is
// remembered in *long_ones.
void read_whole_text(const Value &obj, const char *key, char *dst, size_t n, long_texts *long_ones) {
  bool too_long = false;
  read_text(obj, key, dst, n, "", &too_long);
  if (too_long && !long_ones->any) {
    long_ones->any = true;
    copy_text_cut(long_ones->first, sizeof long_ones->first, key, strlen(key));
  }
  if (too_long) dst[0] = '\0';
}

bool add_text(text_list *list, const Value &v) {
  if (!v.IsString()) {
    list->not_texts = true;
    return false;
  }
  return list->add(v.GetString(), v.GetStringLength());
}

// An array of texts; absent or null gives an empty list.
void read_list(const Value &obj, const char *key, text_list *list) {
  *list = text_list{};
  const Value *v = first_member(obj, key);
  if (!v || v->IsNull()) return;
  if (!v->IsArray()) {
    list->not_texts = true;
    return;
  }
  for (const Value &e : v->GetArray())
    if (!add_text(list, e)) return;
}

// An object of texts, kept as name and value pairs in order (a repeated
// name counts once, with its first value, as keys do everywhere here).
void read_pairs(const Value &obj, const char *key, text_list *list) {
  *list = text_list{};
  const Value *v = first_member(obj, key);
  if (!v || v->IsNull()) return;
  if (!v->IsObject()) {
    list->not_texts = true;
    return;
  }
  for (auto m = v->MemberBegin(); m != v->MemberEnd(); ++m) {
    if (first_member(*v, m->name.GetString()) != &m->value) continue;
    if (!add_text(list, m->name) || !add_text(list, m->value)) return;
  }
}

void read_proxy(const Value &obj, int position, proxy_config *p) {
  char default_name[32];
  snprintf(default_name, sizeof default_name, "tunnel%d", position);
  read_text(obj, "proxy_name", p->name, sizeof p->name, default_name);
  const Value *name = first_member(obj, "name");
  if (name && name->IsString())
    copy_text_cut(p->name, sizeof p->name, name->GetString(),
              strnlen(name->GetString(), name->GetStringLength()));
  read_text(obj, "proxy_type", p->type, sizeof p->type, "tcp");
  read_text(obj, "local_ip", p->local_ip, sizeof p->local_ip, "127.0.0.1");
  read_text(obj, "custom_domain", p->custom_domain, sizeof p->custom_domain, "");
  read_text(obj, "subdomain", p->subdomain, sizeof p->subdomain, "");
  read_text(obj, "proxy_protocol", p->proxy_protocol, sizeof p->proxy_protocol, "",
            &p->proxy_protocol_bad);
  if (strcmp(p->proxy_protocol, "") != 0 && strcmp(p->proxy_protocol, "v1") != 0 &&
      strcmp(p->proxy_protocol, "v2") != 0)
    p->proxy_protocol_bad = true;
  p->local_port = read_int(obj, "local_port", 0);
  p->remote_port = read_int(obj, "remote_port", 0);

  p->use_encryption = read_flag(obj, "use_encryption");
  p->use_compression = read_flag(obj, "use_compression");
  long_texts *l = &p->too_long;
  *l = long_texts{};
  read_list(obj, "custom_domains", &p->custom_domains);
  read_list(obj, "locations", &p->locations);
  read_whole_text(obj, "host_header_rewrite", p->host_header_rewrite, sizeof p->host_header_rewrite, l);
  read_whole_text(obj, "http_user", p->http_user, sizeof p->http_user, l);
  read_whole_text(obj, "http_pwd", p->http_pwd, sizeof p->http_pwd, l);
  read_pairs(obj, "request_headers", &p->request_headers);
  read_whole_text(obj, "route_by_http_user", p->route_by_http_user, sizeof p->route_by_http_user, l);
  read_whole_text(obj, "group", p->group, sizeof p->group, l);
  read_whole_text(obj, "group_key", p->group_key, sizeof p->group_key, l);
  read_pairs(obj, "metas", &p->metas);
  read_whole_text(obj, "bandwidth_limit", p->bandwidth_limit, sizeof p->bandwidth_limit, l);
  read_whole_text(obj, "bandwidth_limit_mode", p->bandwidth_limit_mode, sizeof p->bandwidth_limit_mode, l);
  read_whole_text(obj, "secret_key", p->secret_key, sizeof p->secret_key, l);
  read_list(obj, "allow_users", &p->allow_users);
  read_text(obj, "health_check_type", p->health_check_type, sizeof p->health_check_type, "");
  read_text(obj, "health_check_url", p->health_check_url, sizeof p->health_check_url, "",
            &p->health_check_url_too_long);
  p->health_check_interval_s = read_int(obj, "health_check_interval_s", 0);
  p->health_check_timeout_s = read_int(obj, "health_check_timeout_s", 0);
  p->health_check_max_failed = read_int(obj, "health_check_max_failed", 0);
}

void read_visitor(const Value &obj, int position, proxy_config *p) {
  *p = proxy_config{};
  p->is_visitor = true;
  char default_name[32];
  snprintf(default_name, sizeof default_name, "visitor%d", position);
  read_text(obj, "name", p->name, sizeof p->name, default_name);
  read_text(obj, "type", p->type, sizeof p->type, "");
  long_texts *l = &p->too_long;
  read_whole_text(obj, "server_name", p->server_name, sizeof p->server_name, l);
  read_whole_text(obj, "server_user", p->server_user, sizeof p->server_user, l);
  read_whole_text(obj, "secret_key", p->secret_key, sizeof p->secret_key, l);
  read_whole_text(obj, "bind_addr", p->bind_addr, sizeof p->bind_addr, l);
  if (!p->bind_addr[0]) snprintf(p->bind_addr, sizeof p->bind_addr, "127.0.0.1");
  p->bind_port = read_int(obj, "bind_port", 0);
  p->use_encryption = read_flag(obj, "use_encryption");
  p->use_compression = read_flag(obj, "use_compression");
}

}  // namespace

bool text_list::add(const char *s, size_t len) {
  len = strnlen(s, len);
  if (too_long || count == UINT8_MAX || len + 1 > kCap - used) {
    too_long = true;
    return false;
  }
  memcpy(data + used, s, len);
  data[used + len] = '\0';
  used = static_cast<uint16_t>(used + len + 1);
  ++count;
  return true;
}

size_t text_list::texts(const char **out, size_t max) const {
  size_t n = 0;
  for (size_t at = 0; at < used && n < max; at += strlen(data + at) + 1) out[n++] = data + at;
  return n;
}

bool text_list::operator==(const text_list &o) const {
  return used == o.used && count == o.count && memcmp(data, o.data, used) == 0;
}

int32_t digits_to_int(const char *s, size_t len) {
  size_t i = 0;
  while (i < len && isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < len && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t value = 0;
  constexpr int64_t kLimit = static_cast<int64_t>(INT32_MAX) + 1;
  for (; i < len && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > kLimit) value = kLimit;  // saturate; keeps the loop free of overflow
  }
  if (negative) return static_cast<int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

const char *read_config(const char *text, tunnel_config *out) {
  if (!text || !*text) return kErrNoText;
  rapidjson::Document doc;
  // With its length the reader stops at the end; on a bare C text its UTF-8
  // check takes a cut sequence's missing bytes from beyond the terminator.
  doc.Parse<kParseFlags>(text, strlen(text));
  if (doc.HasParseError() || !strings_are_utf8(doc)) return kErrNotJson;
  if (!doc.IsObject()) return kErrNotObject;

  *out = tunnel_config{};
  read_text(doc, "server_addr", out->server, sizeof out->server, "");
  read_text(doc, "token", out->token, sizeof out->token, "");
  read_text(doc, "user", out->user, sizeof out->user, "");
  out->server_port = read_int(doc, "server_port", kDefaultServerPort);
  out->use_tls = read_flag(doc, "use_tls");
  out->verbose = read_flag(doc, "verbose");
  out->tcp_mux = read_flag(doc, "tcp_mux");
  out->max_work_conns = read_int(doc, "max_work_conns", 0);
  out->pool_count = read_int(doc, "pool_count", 0);
  out->login_fail_exit = read_flag(doc, "login_fail_exit", true);
  out->heartbeat_interval = read_int(doc, "heartbeat_interval", 0);
  out->heartbeat_timeout = read_int(doc, "heartbeat_timeout", 0);
  read_text(doc, "tls_trusted_ca_file", out->tls_ca_file, sizeof out->tls_ca_file, "",
            &out->tls_ca_file_too_long);
  read_text(doc, "tls_server_name", out->tls_server_name, sizeof out->tls_server_name, "",
            &out->tls_server_name_too_long);
  read_text(doc, "tls_cert_file", out->tls_cert_file, sizeof out->tls_cert_file, "",
            &out->tls_cert_file_too_long);
  read_text(doc, "tls_key_file", out->tls_key_file, sizeof out->tls_key_file, "",
            &out->tls_key_file_too_long);
  read_text(doc, "proxy_url", out->proxy_url, sizeof out->proxy_url, "", &out->proxy_url_too_long);

  const Value *proxies = first_member(doc, "proxies");
  const Value *visitors = first_member(doc, "visitors");
  const bool has_visitors = visitors && visitors->IsArray();
  if (proxies && proxies->IsArray()) {
    int position = 0;
    for (const Value &p : proxies->GetArray()) {
      if (!p.IsObject()) continue;
      if (out->proxy_count == kMaxTunnels) break;
      read_proxy(p, ++position, &out->proxies[out->proxy_count++]);
    }
  } else if (!has_visitors || first_member(doc, "local_port")) {
    // The top level is the one proxy; beside visitors only when it says so.
    read_proxy(doc, 1, &out->proxies[0]);
    out->proxy_count = 1;
  }
  if (has_visitors) {
    int position = 0;
    for (const Value &v : visitors->GetArray()) {
      if (!v.IsObject()) continue;
      if (out->proxy_count == kMaxTunnels) break;
      read_visitor(v, ++position, &out->proxies[out->proxy_count++]);
    }
  }
  return nullptr;
}

namespace {

// The per-proxy options' own checks; the clients' setters check the rest
// (header names, the health check) when the tunnels are opened.
bool check_proxy_options(const proxy_config &p, char *err, size_t n) {
  struct {
    const text_list &list;
    const char *key;
    const char *kind;
  } lists[] = {{p.custom_domains, "custom_domains", "an array of texts"},
               {p.locations, "locations", "an array of texts"},
               {p.request_headers, "request_headers", "an object of texts"},
               {p.metas, "metas", "an object of texts"}};
  for (const auto &l : lists) {
    if (l.list.not_texts) {
      snprintf(err, n, "proxy '%s': %s must be %s", p.name, l.key, l.kind);
      return false;
    }
    if (l.list.too_long) {
      snprintf(err, n, "proxy '%s': %s is too long", p.name, l.key);
      return false;
    }
  }
  if (p.too_long.any) {
    snprintf(err, n, "proxy '%s': %s is too long", p.name, p.too_long.first);
    return false;
  }
  const bool secret = strcmp(p.type, "stcp") == 0 || strcmp(p.type, "sudp") == 0;
  if (secret && !p.secret_key[0]) {
    snprintf(err, n, "proxy '%s': secret_key is required for %s proxies", p.name, p.type);
    return false;
  }
  if (p.allow_users.not_texts || p.allow_users.too_long) {
    snprintf(err, n, "proxy '%s': allow_users %s", p.name,
             p.allow_users.not_texts ? "must be an array of texts" : "is too long");
    return false;
  }
  char why[160];
  int64_t bytes = 0;
  if (p.bandwidth_limit[0] && !parse_bandwidth_limit(p.bandwidth_limit, &bytes, why, sizeof why)) {
    snprintf(err, n, "proxy '%s': %s", p.name, why);
    return false;
  }
  BandwidthMode mode;
  if (!parse_bandwidth_mode(p.bandwidth_limit_mode, &mode, why, sizeof why)) {
    snprintf(err, n, "proxy '%s': %s", p.name, why);
    return false;
  }
  return true;
}

bool check_visitor(const proxy_config &v, char *err, size_t n) {
  const char *why = nullptr;
  if (strcmp(v.type, "stcp") != 0 && strcmp(v.type, "sudp") != 0)
    why = "type must be \"stcp\" or \"sudp\"";
  else if (v.too_long.any)
    why = "a text is too long";
  else if (!v.server_name[0])
    why = "server_name is required";
  else if (!v.secret_key[0])
    why = "secret_key is required";
  else if (v.bind_port <= 0 || v.bind_port > 65535)
    why = "bind_port is required (1 to 65535)";
  if (!why) return true;
  if (v.too_long.any)
    snprintf(err, n, "visitor '%s': %s is too long", v.name, v.too_long.first);
  else
    snprintf(err, n, "visitor '%s': %s", v.name, why);
  return false;
}

}  // namespace

bool check_config(const tunnel_config &cfg, char *err, size_t n) {
  if (!cfg.server[0]) {
    snprintf(err, n, "server_addr is required");
    return false;
  }
  if (cfg.proxy_count == 0) {
    snprintf(err, n, "no proxies defined");
    return false;
  }
  for (int i = 0; i < cfg.proxy_count; ++i) {
    if (cfg.proxies[i].is_visitor) {
      if (!check_visitor(cfg.proxies[i], err, n)) return false;
      continue;
    }
    if (cfg.proxies[i].local_port <= 0) {
      snprintf(err, n, "proxy '%s': local_port is required", cfg.proxies[i].name);
      return false;
    }
    if (cfg.proxies[i].proxy_protocol_bad) {
      snprintf(err, n, "proxy '%s': proxy_protocol must be \"v1\", \"v2\" or empty",
               cfg.proxies[i].name);
      return false;
    }
    if (!check_proxy_options(cfg.proxies[i], err, n)) return false;
    if (cfg.proxies[i].health_check_url_too_long) {
      snprintf(err, n, "proxy '%s': health_check_url is too long", cfg.proxies[i].name);
      return false;
    }
  }
  if (cfg.tls_ca_file_too_long) {
    snprintf(err, n, "tls_trusted_ca_file is too long");
    return false;
  }
  if (cfg.tls_server_name_too_long) {
    snprintf(err, n, "tls_server_name is too long");
    return false;
  }
  if (cfg.tls_cert_file_too_long) {
    snprintf(err, n, "tls_cert_file is too long");
    return false;
  }
  if (cfg.tls_key_file_too_long) {
    snprintf(err, n, "tls_key_file is too long");
    return false;
  }
  if (cfg.proxy_url_too_long) {
    snprintf(err, n, "proxy_url is too long");
    return false;
  }
  // The text names what is wrong without quoting the URL, which may hold a password.
  proxy_url proxy;
  if (const char *why = parse_proxy_url(cfg.proxy_url, &proxy)) {
    snprintf(err, n, "%s", why);
    return false;
  }
  return true;
}

}  // namespace qvtunnel
