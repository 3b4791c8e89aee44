// Writing the configuration echo and the runtime status. Unescaped, both
// always fit their buffers; when escaping makes a text too long, whole
// proxy entries are left out (and, in the echo's head, long values cut) so
// that the text stays valid JSON.
#include "tunnel/report.h"

#include "egress/outbound_proxy.h"
#include "tunnel/json_text.h"

namespace qvtunnel {

namespace {

// No further echo entry once the text leaves no more than this of the
// buffer.
constexpr size_t kEchoEntryRoom = 256;  // 3840 bytes of a 4096-byte buffer
// A status entry is added only while the text leaves at least this much of
// the buffer (3712 bytes of a 4096-byte one).
constexpr size_t kStatusEntryRoom = 384;
// Per-field cuts of the runtime status, in bytes before escaping.
constexpr size_t kStatusErrorChars = 128;
constexpr size_t kStatusLastErrorChars = 256;
// What each text value of the echo's head may take once escaped, on the
// second try after the head alone did not fit.
constexpr size_t kEchoHeadValueCut = 512;

void write_echo_head(JsonText &out, const tunnel_config &cfg, size_t value_cut) {
  out.raw("{\"server_addr\":");
  out.string(cfg.server, JsonText::kWhole, value_cut);
  out.raw(",\"server_port\":");
  out.number(cfg.server_port);
  out.raw(cfg.use_tls ? ",\"use_tls\":true" : ",\"use_tls\":false");
  out.raw(",\"user\":");
  out.string(cfg.user, JsonText::kWhole, value_cut);
  out.raw(cfg.token[0] ? ",\"token_set\":true" : ",\"token_set\":false");
  out.raw(",\"tls_trusted_ca_file\":");
  out.string(cfg.tls_ca_file, JsonText::kWhole, value_cut);
  out.raw(",\"tls_server_name\":");
  out.string(cfg.tls_server_name, JsonText::kWhole, value_cut);
  out.raw(",\"tls_cert_file\":");
  out.string(cfg.tls_cert_file, JsonText::kWhole, value_cut);
  out.raw(",\"tls_key_file\":");
  out.string(cfg.tls_key_file, JsonText::kWhole, value_cut);
  // Only when set, so that the echo stays as it was without a proxy. The
  // proxy's password is a secret like the token: the echo masks it.
  if (cfg.proxy_url[0]) {
    char proxy[sizeof cfg.proxy_url + 4];
    mask_proxy_url(cfg.proxy_url, proxy, sizeof proxy);
    out.raw(",\"proxy_url\":");
    out.string(proxy, JsonText::kWhole, value_cut);
  }
  out.raw(cfg.tcp_mux ? ",\"tcp_mux\":true" : ",\"tcp_mux\":false");
  out.raw(",\"max_work_conns\":");
  out.number(cfg.max_work_conns);
  out.raw(",\"pool_count\":");
  out.number(cfg.pool_count);
  out.raw(cfg.login_fail_exit ? ",\"login_fail_exit\":true" : ",\"login_fail_exit\":false");
  out.raw(",\"heartbeat_interval\":");
  out.number(cfg.heartbeat_interval);
  out.raw(",\"heartbeat_timeout\":");
  out.number(cfg.heartbeat_timeout);
  out.raw(",\"proxies\":[");
}

// ,"key":value for a text, a list or a map that is set; nothing otherwise.
void write_text(JsonText &out, const char *key, const char *value) {
  if (!value[0]) return;
  out.raw(",\"");
  out.raw(key);
  out.raw("\":");
  out.string(value);
}

void write_list(JsonText &out, const char *key, const text_list &list) {
  const char *texts[text_list::kCap / 2];
  const size_t n = list.texts(texts, sizeof texts / sizeof texts[0]);
  if (n == 0) return;
  out.raw(",\"");
  out.raw(key);
  out.raw("\":[");
  for (size_t i = 0; i < n; ++i) {
    if (i) out.raw(",");
    out.string(texts[i]);
  }
  out.raw("]");
}

void write_pairs(JsonText &out, const char *key, const text_list &list) {
  const char *texts[text_list::kCap / 2];
  const size_t n = list.texts(texts, sizeof texts / sizeof texts[0]) / 2;
  if (n == 0) return;
  out.raw(",\"");
  out.raw(key);
  out.raw("\":{");
  for (size_t i = 0; i < n; ++i) {
    if (i) out.raw(",");
    out.string(texts[2 * i]);
    out.raw(":");
    out.string(texts[2 * i + 1]);
  }
  out.raw("}");
}

void write_echo_entry(JsonText &out, const proxy_config &p, bool first) {
  out.raw(first ? "{\"name\":" : ",{\"name\":");
  out.string(p.name);
  out.raw(",\"type\":");
  out.string(p.type);
  out.raw(",\"local_ip\":");
  out.string(p.local_ip);
  out.raw(",\"local_port\":");
  out.number(p.local_port);
  out.raw(",\"remote_port\":");
  out.number(p.remote_port);
  out.raw(",\"proxy_protocol\":");
  out.string(p.proxy_protocol);
  out.raw(",\"custom_domain\":");
  out.string(p.custom_domain);
  out.raw(",\"subdomain\":");
  out.string(p.subdomain);
  // The options beyond these only when set, so that an entry without them
  // reads as before; secrets say only that they are set.
  if (p.use_encryption) out.raw(",\"use_encryption\":true");
  if (p.use_compression) out.raw(",\"use_compression\":true");
  write_list(out, "custom_domains", p.custom_domains);
  write_list(out, "locations", p.locations);
  write_text(out, "host_header_rewrite", p.host_header_rewrite);
  write_text(out, "http_user", p.http_user);
  if (p.http_pwd[0]) out.raw(",\"http_pwd_set\":true");
  write_pairs(out, "request_headers", p.request_headers);
  write_text(out, "route_by_http_user", p.route_by_http_user);
  write_text(out, "group", p.group);
  if (p.group_key[0]) out.raw(",\"group_key_set\":true");
  write_pairs(out, "metas", p.metas);
  write_text(out, "bandwidth_limit", p.bandwidth_limit);
  write_text(out, "bandwidth_limit_mode", p.bandwidth_limit_mode);
  if (p.secret_key[0]) out.raw(",\"secret_key_set\":true");
  write_list(out, "allow_users", p.allow_users);
  // Only with a check, so that the echo stays as it was without one.
  if (p.health_check_type[0]) {
    out.raw(",\"health_check_type\":");
    out.string(p.health_check_type);
    out.raw(",\"health_check_url\":");
    out.string(p.health_check_url);
    out.raw(",\"health_check_interval_s\":");
    out.number(p.health_check_interval_s);
    out.raw(",\"health_check_timeout_s\":");
    out.number(p.health_check_timeout_s);
    out.raw(",\"health_check_max_failed\":");
    out.number(p.health_check_max_failed);
  }
  out.raw("}");
}

void write_visitor_entry(JsonText &out, const proxy_config &v, bool first) {
  out.raw(first ? "{\"name\":" : ",{\"name\":");
  out.string(v.name);
  out.raw(",\"type\":");
  out.string(v.type);
  out.raw(",\"server_name\":");
  out.string(v.server_name);
  out.raw(",\"server_user\":");
  out.string(v.server_user);
  out.raw(v.secret_key[0] ? ",\"secret_key_set\":true" : ",\"secret_key_set\":false");
  out.raw(",\"bind_addr\":");
  out.string(v.bind_addr);
  out.raw(",\"bind_port\":");
  out.number(v.bind_port);
  out.raw(v.use_encryption ? ",\"use_encryption\":true" : ",\"use_encryption\":false");
  out.raw(v.use_compression ? ",\"use_compression\":true" : ",\"use_compression\":false");
  out.raw("}");
}

void write_status_entry(JsonText &out, const status_entry &e, bool first) {
  out.raw(first ? "{\"name\":" : ",{\"name\":");
  out.string(e.name);
  if (e.visitor) out.raw(",\"type\":\"visitor\"");
  out.raw(",\"connected\":");
  out.number(e.connected);
  if (e.visitor) {
    out.raw(",\"bind_addr\":");
    out.string(e.bind_addr ? e.bind_addr : "");
    out.raw(",\"bind_port\":");
    out.number(e.bind_port);
  } else {
    out.raw(",\"local_port\":");
    out.number(e.local_port);
    out.raw(",\"remote_port\":");
    out.number(e.remote_port);
  }
  out.raw(",\"reconnects\":");
  out.number(e.reconnects);
  out.raw(",\"error\":");
  out.string(e.error, kStatusErrorChars);
  if (!e.visitor) {
    out.raw(",\"remote_addr\":");
    out.string(e.remote_addr ? e.remote_addr : "", kStatusErrorChars);
  }
  out.raw(",\"bytes_to_local\":");
  out.number(static_cast<int64_t>(e.bytes_to_local));
  out.raw(",\"bytes_from_local\":");
  out.number(static_cast<int64_t>(e.bytes_from_local));
  out.raw(",\"conns_open\":");
  out.number(static_cast<int64_t>(e.conns_open));
  out.raw(",\"conns_served\":");
  out.number(static_cast<int64_t>(e.conns_served));
  out.raw(",\"conns_failed\":");
  out.number(static_cast<int64_t>(e.conns_failed));
  out.raw(",\"last_failure\":");
  out.string(e.last_failure ? e.last_failure : "", kStatusErrorChars);
  out.raw(",\"registered_at\":");
  out.number(e.registered_at);
  out.raw(",\"health\":");
  out.string(e.health ? e.health : "");
  out.raw("}");
}

}  // namespace

void write_config_echo(char *buf, size_t cap, const tunnel_config &cfg) {
  JsonText out(buf, cap);
  bool visitors = false;
  for (int i = 0; i < cfg.proxy_count; ++i) visitors = visitors || cfg.proxies[i].is_visitor;
  static constexpr char kVisitorsHead[] = "],\"visitors\":[";
  // Room for what closes the text: "]}", with the visitors' list before it.
  const size_t closing = 2 + (visitors ? sizeof kVisitorsHead - 1 : 0);
  out.reserve(closing);
  write_echo_head(out, cfg, JsonText::kWhole);
  if (out.failed()) {
    out.rewind(0);
    write_echo_head(out, cfg, kEchoHeadValueCut);
  }
  // The proxies, then the visitors in their list; entries that no longer
  // fit are left out.
  for (int pass = 0; pass < (visitors ? 2 : 1); ++pass) {
    if (pass == 1) {
      out.reserve(2);
      out.raw(kVisitorsHead);
    }
    bool first = true;
    for (int i = 0; i < cfg.proxy_count; ++i) {
      const proxy_config &p = cfg.proxies[i];
      if (p.is_visitor != (pass == 1)) continue;
      size_t mark = out.size();
      if (pass == 0)
        write_echo_entry(out, p, first);
      else
        write_visitor_entry(out, p, first);
      if (out.failed()) {
        out.rewind(mark);
        break;
      }
      first = false;
      if (out.size() + kEchoEntryRoom >= cap) break;
    }
  }
  out.reserve(0);
  out.raw("]}");
}

void write_runtime_status(char *buf, size_t cap, int32_t running, const status_entry *entries,
                          int count, bool started, const char *last_error) {
  JsonText out(buf, cap);
  out.raw("{\"running\":");
  out.number(running);
  out.raw(",\"proxies\":[");

  // Room for the closing part, whose length is known before the entries.
  static constexpr char kClosingHead[] = "],\"connected\":0,\"last_error\":";
  out.reserve(sizeof kClosingHead - 1 + JsonText::escaped_length(last_error, kStatusLastErrorChars) +
              3);  // two quotes and "}"

  int written = 0;
  bool all_connected = true;
  const size_t entry_limit = cap > kStatusEntryRoom ? cap - kStatusEntryRoom : 0;
  for (int i = 0; i < count && out.size() < entry_limit; ++i) {
    size_t mark = out.size();
    write_status_entry(out, entries[i], written == 0);
    if (out.failed()) {
      out.rewind(mark);
      break;
    }
    ++written;
    if (entries[i].connected != 1) all_connected = false;
  }

  out.reserve(0);
  out.raw(written > 0 && started && all_connected ? "],\"connected\":1" : "],\"connected\":0");
  out.raw(",\"last_error\":");
  out.string(last_error, kStatusLastErrorChars);
  out.raw("}");
}

}  // namespace qvtunnel
