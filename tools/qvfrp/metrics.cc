// Prometheus metrics from the runtime status: each family with its HELP
// and TYPE lines, then one sample per proxy (visitors included, their
// name as the proxy label).
#include "metrics.h"

#include <rapidjson/document.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace qvfrp {

namespace {

using Value = rapidjson::Value;

// One proxy's numbers as the status gives them.
struct ProxySample {
  std::string name;
  uint64_t connected = 0, to_local = 0, from_local = 0, open = 0, served = 0, failed = 0, reconnects = 0;
  std::string health;  // "ok", "failed", or empty: no check
};

uint64_t count_of(const Value &obj, const char *key) {
  auto m = obj.FindMember(key);
  if (m == obj.MemberEnd()) return 0;
  if (m->value.IsUint64()) return m->value.GetUint64();
  return 0;
}

std::string text_of(const Value &obj, const char *key) {
  auto m = obj.FindMember(key);
  return m != obj.MemberEnd() && m->value.IsString() ? std::string(m->value.GetString(), m->value.GetStringLength())
                                                     : std::string();
}

void family(std::string *out, const char *name, const char *type, const char *help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void sample(std::string *out, const char *name, const std::string &proxy, const char *extra_label,
            const char *extra_value, uint64_t value) {
  char number[32];
  snprintf(number, sizeof number, "%" PRIu64, value);
  *out += name;
  *out += "{proxy=\"" + escape_label_value(proxy) + "\"";
  if (extra_label) *out += std::string(",") + extra_label + "=\"" + extra_value + "\"";
  *out += "} ";
  *out += number;
  *out += '\n';
}

}  // namespace

std::string escape_label_value(const std::string &value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

bool metrics_text(const char *runtime_status, std::string *out) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(runtime_status ? runtime_status : "");
  if (d.HasParseError() || !d.IsObject()) return false;
  auto proxies = d.FindMember("proxies");
  if (proxies == d.MemberEnd() || !proxies->value.IsArray()) return false;

  std::vector<ProxySample> all;
  for (const Value &p : proxies->value.GetArray()) {
    if (!p.IsObject()) continue;
    ProxySample s;
    s.name = text_of(p, "name");
    s.connected = count_of(p, "connected") ? 1 : 0;
    s.to_local = count_of(p, "bytes_to_local");
    s.from_local = count_of(p, "bytes_from_local");
    s.open = count_of(p, "conns_open");
    s.served = count_of(p, "conns_served");
    s.failed = count_of(p, "conns_failed");
    // The status counts every registration; the first is no reconnect.
    const uint64_t registrations = count_of(p, "reconnects");
    s.reconnects = registrations > 0 ? registrations - 1 : 0;
    s.health = text_of(p, "health");
    all.push_back(std::move(s));
  }

  std::string text;
  family(&text, "qvfrp_up", "gauge", "1 while qvfrp runs its tunnels.");
  text += "qvfrp_up 1\n";
  family(&text, "qvfrp_proxy_connected", "gauge", "1 while the proxy or visitor is connected to the server.");
  for (const ProxySample &s : all) sample(&text, "qvfrp_proxy_connected", s.name, nullptr, nullptr, s.connected);
  family(&text, "qvfrp_proxy_bytes_total", "counter",
         "Bytes carried from users to the local service (to_local) and back (from_local).");
  for (const ProxySample &s : all) {
    sample(&text, "qvfrp_proxy_bytes_total", s.name, "direction", "to_local", s.to_local);
    sample(&text, "qvfrp_proxy_bytes_total", s.name, "direction", "from_local", s.from_local);
  }
  family(&text, "qvfrp_proxy_connections_open", "gauge", "User connections open now.");
  for (const ProxySample &s : all) sample(&text, "qvfrp_proxy_connections_open", s.name, nullptr, nullptr, s.open);
  family(&text, "qvfrp_proxy_connections_total", "counter", "User connections that ended: served or failed.");
  for (const ProxySample &s : all) {
    sample(&text, "qvfrp_proxy_connections_total", s.name, "result", "served", s.served);
    sample(&text, "qvfrp_proxy_connections_total", s.name, "result", "failed", s.failed);
  }
  family(&text, "qvfrp_proxy_reconnects_total", "counter",
         "Registrations with the server after the first one (reconnects).");
  for (const ProxySample &s : all)
    sample(&text, "qvfrp_proxy_reconnects_total", s.name, nullptr, nullptr, s.reconnects);
  family(&text, "qvfrp_proxy_health", "gauge", "1 while the proxy's health check passes, 0 after it failed.");
  for (const ProxySample &s : all)
    if (s.health == "ok" || s.health == "failed")
      sample(&text, "qvfrp_proxy_health", s.name, nullptr, nullptr, s.health == "ok" ? 1 : 0);
  *out = std::move(text);
  return true;
}

}  // namespace qvfrp
