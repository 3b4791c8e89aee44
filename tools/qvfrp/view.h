// What qvfrp shows of the running tunnels: the library's configuration
// echo and runtime status read into a plain model, drawn as a table or as
// one line per change.
#pragma once

#include <string>
#include <vector>

namespace qvfrp {

struct TunnelView {
  std::string name;
  std::string local;  // "ip:port"
  int remote_port = 0;
  bool connected = false;
  int reconnects = 0;
  std::string error;
  bool operator==(const TunnelView &o) const = default;
};

struct StatusView {
  std::string server;  // "host:port"
  bool tls = false;
  bool running = false;
  std::vector<TunnelView> tunnels;
};

// Reads frp_get_config's and frp_runtime_status's texts; false when either
// is not the JSON object expected.
bool read_status(const char *config_echo, const char *runtime_status, StatusView *out);

// Text from the library or the server made safe for a terminal: control
// characters become spaces.
std::string printable(const std::string &s);

// The table for a terminal, with a trailing newline; log holds the latest
// lines of the session's log, shown under the table.
std::string render_table(const StatusView &v, const std::string &version,
                         const std::vector<std::string> &log);

// One line (with newline) for a tunnel whose state changed.
std::string change_line(const TunnelView &t);

}  // namespace qvfrp
