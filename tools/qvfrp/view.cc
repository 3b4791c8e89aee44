// Reading the library's two JSON texts into qvfrp's model and drawing it.
#include "view.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace qvfrp {

namespace {

using Value = rapidjson::Value;

// Like the three readers below, it gives a default when the member is missing or has another type,
// so a status lacking a field still displays. obj must be a JSON object, which FindMember
// requires.
std::string text_of(const Value &obj, const char *key) {
  auto m = obj.FindMember(key);
  return m != obj.MemberEnd() && m->value.IsString() ? std::string(m->value.GetString(), m->value.GetStringLength())
                                                     : std::string();
}

// A number with a fraction or outside the range of int counts as absent and gives 0, and so does
// true, which is not a number in JSON.
int int_of(const Value &obj, const char *key) {
  auto m = obj.FindMember(key);
  return m != obj.MemberEnd() && m->value.IsInt() ? m->value.GetInt() : 0;
}

// Negative numbers are not Uint64 values and give 0.
uint64_t count_of(const Value &obj, const char *key) {
  auto m = obj.FindMember(key);
  return m != obj.MemberEnd() && m->value.IsUint64() ? m->value.GetUint64() : 0;
}

bool flag_of(const Value &obj, const char *key) {
  auto m = obj.FindMember(key);
  return m != obj.MemberEnd() && m->value.IsBool() && m->value.GetBool();
}

// The top level has to be an object because the callers go straight on to FindMember. A null text
// is replaced first, as Parse would read through the pointer.
bool parse(const char *text, rapidjson::Document *d) {
  d->Parse<rapidjson::kParseValidateEncodingFlag>(text ? text : "");
  return !d->HasParseError() && d->IsObject();
}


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
  out->server_host = text_of(echo, "server_addr");
  out->server = out->server_host + ":" + std::to_string(int_of(echo, "server_port"));
  out->tls = flag_of(echo, "use_tls");
  out->tcp_mux = flag_of(echo, "tcp_mux");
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
    if (text_of(p, "type") == "visitor") {
      t.visitor = true;
      t.local = text_of(p, "bind_addr") + ":" + std::to_string(int_of(p, "bind_port"));
      auto visitors = echo.FindMember("visitors");
      if (visitors != echo.MemberEnd() && visitors->value.IsArray())
        for (const Value &v : visitors->value.GetArray()) {
          if (!v.IsObject() || text_of(v, "name") != t.name) continue;
          const std::string user = text_of(v, "server_user");
          t.target = (user.empty() ? "" : user + ".") + text_of(v, "server_name");
          break;
        }
    }
    t.remote_port = int_of(p, "remote_port");
    t.remote_addr = text_of(p, "remote_addr");
    t.connected = int_of(p, "connected") == 1;
    t.reconnects = int_of(p, "reconnects");
    t.error = text_of(p, "error");
    t.health = text_of(p, "health");
    t.traffic.to_local = count_of(p, "bytes_to_local");
    t.traffic.from_local = count_of(p, "bytes_from_local");
    t.traffic.open = count_of(p, "conns_open");
    t.traffic.served = count_of(p, "conns_served");
    t.traffic.failed = count_of(p, "conns_failed");
    t.traffic.last_failure = text_of(p, "last_failure");
    out->tunnels.push_back(std::move(t));
    ++i;
  }
  return true;
}

// Works on the difference of two totals: 1000 bytes before and 3048 now, 2 seconds apart, give
// 1024 per second. A tunnel without a namesake in before keeps its rates of 0, as on the first
// look.
void add_rates(StatusView *now, const StatusView &before, double seconds) {
  // Guards the divisions below against two looks at the same instant.
  if (seconds <= 0) return;
  for (TunnelView &t : now->tunnels)
    for (const TunnelView &b : before.tunnels) {
      // Matched by name because a reload can move a tunnel to another position.
      if (b.name != t.name) continue;
      // A tunnel started again counts from zero: no rate for that step.
      if (t.traffic.to_local >= b.traffic.to_local)
        t.traffic.to_local_rate = static_cast<double>(t.traffic.to_local - b.traffic.to_local) / seconds;
      // Tested separately for each direction; the counters are unsigned, so a smaller new value
      // would wrap to a huge difference.
      if (t.traffic.from_local >= b.traffic.from_local)
        t.traffic.from_local_rate = static_cast<double>(t.traffic.from_local - b.traffic.from_local) / seconds;
      break;
    }
}

std::string public_address(const StatusView &v, const TunnelView &t) {
  if (t.visitor) return "visitor of " + (t.target.empty() ? std::string("?") : t.target);
  if (!t.remote_addr.empty()) return t.remote_addr[0] == ':' ? v.server_host + t.remote_addr : t.remote_addr;
  return t.remote_port > 0 ? std::to_string(t.remote_port) : "auto";
}

std::string human_bytes(double n) {
  static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Stops at the last unit, so larger amounts stay in TiB: 1536 becomes "1.5 KiB", while 2048 TiB
  // reads "2048.0 TiB".
  while (n >= 1024 && u < 4) {
    n /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0)
    snprintf(buf, sizeof buf, "%.0f B", n);
  else
    snprintf(buf, sizeof buf, "%.1f %s", n, kUnits[u]);
  return buf;
}

// Takes the proxies out of both echoes, compares what is left as the server settings, then matches
// the proxies by name. Old tunnels web and db against new web and api give "web unchanged, api
// added, db removed".
std::string reload_summary(const char *old_echo, const char *new_echo) {
  rapidjson::Document before, after;
  if (!parse(old_echo, &before) || !parse(new_echo, &after)) return "the tunnels changed";
  // The returned list still lives in d's allocator, so before and after must outlast the lists
  // taken from them.
  auto proxies_of = [](rapidjson::Document &d) {
    Value list(rapidjson::kArrayType);
    auto m = d.FindMember("proxies");
    if (m != d.MemberEnd() && m->value.IsArray()) {
      list = m->value;  // moves the array out, leaving the head alone in d
      d.RemoveMember("proxies");
    }
    return list;
  };
  Value old_list = proxies_of(before), new_list = proxies_of(after);
  // RapidJSON compares objects by member name, so a different order of keys does not count as a
  // change.
  if (before != after) return "the server settings changed: every tunnel started again";
  std::string out;
  auto add = [&](const std::string &name, const char *what) {
    out += (out.empty() ? "" : ", ") + printable(name) + " " + what;
  };
  // Returns a pointer into list, or null when no proxy has the name; with duplicates the first one
  // counts.
  auto find = [](const Value &list, const std::string &name) -> const Value * {
    for (const Value &p : list.GetArray())
      if (p.IsObject() && text_of(p, "name") == name) return &p;
    return nullptr;
  };
  for (const Value &p : new_list.GetArray()) {
    if (!p.IsObject()) continue;
    const std::string name = text_of(p, "name");
    const Value *old = find(old_list, name);
    add(name, !old ? "added" : *old == p ? "unchanged" : "changed");
  }
  for (const Value &p : old_list.GetArray())
    if (p.IsObject() && !find(new_list, text_of(p, "name"))) add(text_of(p, "name"), "removed");
  return out.empty() ? "no tunnels" : out;
}

// Goes byte by byte. An escape sequence loses its ESC byte and the rest stays as visible text, and
// a newline becomes a space, so the result fits on one line. Other multi-byte characters pass
// unchanged, because a byte of 0x80 or above is touched only in a pair C2 80 to C2 9F.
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
  std::vector<std::vector<std::string>> rows = {{"NAME", "LOCAL", "PUBLIC", "CONNECTED", "HEALTH", "RECONNECTS",
                                                 "TO LOCAL", "FROM LOCAL", "OPEN", "SERVED", "FAILED", "ERROR"}};
  for (const TunnelView &t : v.tunnels) {
    const Traffic &x = t.traffic;
    std::string error = t.error;
    if (error.empty() && !x.last_failure.empty()) error = "last failed connection: " + x.last_failure;
    rows.push_back({printable(t.name), printable(t.local), printable(public_address(v, t)), t.connected ? "yes" : "no",
                    t.health.empty() ? "-" : printable(t.health), std::to_string(t.reconnects),
                    human_bytes(static_cast<double>(x.to_local)) + " (" + human_bytes(x.to_local_rate) + "/s)",
                    human_bytes(static_cast<double>(x.from_local)) + " (" + human_bytes(x.from_local_rate) + "/s)",
                    std::to_string(x.open), std::to_string(x.served), std::to_string(x.failed), printable(error)});
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto &r : rows)
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());

  std::string out = "qvfrp " + version + "  server " + printable(v.server) + "  TLS " + (v.tls ? "on" : "off") +
                    "  tcp_mux " + (v.tcp_mux ? "on" : "off") + "  " + clock_now() + "\n\n";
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

std::string change_line(const StatusView &v, const TunnelView &t) {
  std::string line = clock_now() + " " + printable(t.name) + " (" + printable(t.local) + " -> public " +
                     printable(public_address(v, t)) + "): ";
  if (t.connected)
    line += "connected (registration " + std::to_string(t.reconnects) + ")";
  else
    line += "not connected";
  if (!t.health.empty()) line += ", health " + printable(t.health);
  if (!t.error.empty()) line += ": " + printable(t.error);
  return line + "\n";
}

}  // namespace qvfrp
