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
}

}  // namespace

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
  if (proxies && proxies->IsArray()) {
    int position = 0;
    for (const Value &p : proxies->GetArray()) {
      if (!p.IsObject()) continue;
      if (out->proxy_count == kMaxTunnels) break;
      read_proxy(p, ++position, &out->proxies[out->proxy_count++]);
    }
  } else {
    read_proxy(doc, 1, &out->proxies[0]);
    out->proxy_count = 1;
  }
  return nullptr;
}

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
    if (cfg.proxies[i].local_port <= 0) {
      snprintf(err, n, "proxy '%s': local_port is required", cfg.proxies[i].name);
      return false;
    }
    if (cfg.proxies[i].proxy_protocol_bad) {
      snprintf(err, n, "proxy '%s': proxy_protocol must be \"v1\", \"v2\" or empty",
               cfg.proxies[i].name);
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
