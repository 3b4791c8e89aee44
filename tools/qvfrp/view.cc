// Reading the library's two JSON texts into qvfrp's model and drawing it.
#include "view.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace qvfrp {

namespace {

using Value = rapidjson::Value;

std::string text_of(const Value &obj, const char *key) {
  auto m = obj.FindMember(key);
  return m != obj.MemberEnd() && m->value.IsString() ? std::string(m->value.GetString(), m->value.GetStringLength())
                                                     : std::string();
}

int int_of(const Value &obj, const char *key) {
  auto m = obj.FindMember(key);
  return m != obj.MemberEnd() && m->value.IsInt() ? m->value.GetInt() : 0;
}

bool parse(const char *text, rapidjson::Document *d) {
  d->Parse<rapidjson::kParseValidateEncodingFlag>(text ? text : "");
  return !d->HasParseError() && d->IsObject();
}

std::string public_port(int port) { return port > 0 ? std::to_string(port) : "auto"; }

std::string clock_now() {
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

}  // namespace

bool read_status(const char *config_echo, const char *runtime_status, StatusView *out) {
  rapidjson::Document echo, status;
  if (!parse(config_echo, &echo) || !parse(runtime_status, &status)) return false;
  *out = StatusView{};
  out->server = text_of(echo, "server_addr") + ":" + std::to_string(int_of(echo, "server_port"));
  auto tls = echo.FindMember("use_tls");
  out->tls = tls != echo.MemberEnd() && tls->value.IsBool() && tls->value.GetBool();
  out->running = int_of(status, "running") == 1;

  // The echo lists the proxies in slot order, as the status does; the echo
  // alone has the local address.
  auto echo_proxies = echo.FindMember("proxies");
  auto proxies = status.FindMember("proxies");
  if (proxies == status.MemberEnd() || !proxies->value.IsArray()) return false;
  rapidjson::SizeType i = 0;
  for (const Value &p : proxies->value.GetArray()) {
    if (!p.IsObject()) continue;
    TunnelView t;
    t.name = text_of(p, "name");
    t.local = "?:" + std::to_string(int_of(p, "local_port"));
    if (echo_proxies != echo.MemberEnd() && echo_proxies->value.IsArray() && i < echo_proxies->value.Size() &&
        echo_proxies->value[i].IsObject())
      t.local = text_of(echo_proxies->value[i], "local_ip") + ":" + std::to_string(int_of(p, "local_port"));
    t.remote_port = int_of(p, "remote_port");
    t.connected = int_of(p, "connected") == 1;
    t.reconnects = int_of(p, "reconnects");
    t.error = text_of(p, "error");
    out->tunnels.push_back(std::move(t));
    ++i;
  }
  return true;
}

std::string printable(const std::string &s) {
  std::string out = s;
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7f) {
      out[i] = ' ';
    } else if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      out.replace(i, 2, " ");  // C1 controls such as CSI, in their UTF-8 form
    }
  }
  return out;
}

std::string render_table(const StatusView &v, const std::string &version,
                         const std::vector<std::string> &log) {
  std::vector<std::vector<std::string>> rows = {{"NAME", "LOCAL", "PUBLIC", "CONNECTED", "RECONNECTS", "ERROR"}};
  for (const TunnelView &t : v.tunnels)
    rows.push_back({printable(t.name), printable(t.local), public_port(t.remote_port), t.connected ? "yes" : "no",
                    std::to_string(t.reconnects), printable(t.error)});
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto &r : rows)
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());

  std::string out = "qvfrp " + version + "  server " + printable(v.server) + "  TLS " + (v.tls ? "on" : "off") +
                    "  " + clock_now() + "\n\n";
  for (const auto &r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  if (!log.empty()) {
    out += "\nlog:\n";
    for (const std::string &l : log) out += "  " + printable(l) + "\n";
  }
  out += "\nCtrl-C stops the tunnels.\n";
  return out;
}

std::string change_line(const TunnelView &t) {
  std::string line = clock_now() + " " + printable(t.name) + " (" + printable(t.local) + " -> public " +
                     public_port(t.remote_port) + "): ";
  if (t.connected)
    line += "connected (registration " + std::to_string(t.reconnects) + ")";
  else
    line += "not connected";
  if (!t.error.empty()) line += ": " + printable(t.error);
  return line + "\n";
}

}  // namespace qvfrp
