// What qvfrp shows of the running tunnels: the library's configuration
// echo and runtime status read into a plain model, drawn as a table or as
// one line per change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvfrp {

// A tunnel's traffic counters, and their rates per second since the
// previous status.
struct Traffic {
  uint64_t to_local = 0;    // bytes from users to the local service
  uint64_t from_local = 0;  // bytes from the local service back
  uint64_t open = 0;        // connections open now
  uint64_t served = 0;      // connections that ended
  uint64_t failed = 0;      // connections that failed
  std::string last_failure;
  double to_local_rate = 0;
  double from_local_rate = 0;
};

struct TunnelView {
  std::string name;
  std::string local;  // "ip:port"
  int remote_port = 0;
  std::string remote_addr;  // as the server named it; empty until registered
  bool connected = false;
  int reconnects = 0;
  std::string error;
  std::string health;  // "ok", "failed", or empty without a health check
  // A visitor: local is its bind address, target the secret proxy it
  // reaches ("user.name").
  bool visitor = false;
  std::string target;
  Traffic traffic;
  // Equal when the state a change line shows is the same (the counters
  // move with every byte and are not part of it).
  bool operator==(const TunnelView &o) const {
    return name == o.name && local == o.local && remote_port == o.remote_port &&
           remote_addr == o.remote_addr && connected == o.connected && reconnects == o.reconnects &&
           error == o.error && health == o.health && visitor == o.visitor && target == o.target;
  }
};

struct StatusView {
  std::string server;  // "host:port"
  std::string server_host;
  bool tls = false;
  bool tcp_mux = false;
  bool running = false;
  std::vector<TunnelView> tunnels;
};

// Sets the rates of now's tunnels from the counters of the same tunnels
// (by name) in before, taken seconds earlier.
void add_rates(StatusView *now, const StatusView &before, double seconds);

// Where users reach a tunnel: the server's address with the port it named
// (":6000" on host h reads "h:6000"), the address it named, or before that
// the port asked for ("auto" for 0).
std::string public_address(const StatusView &v, const TunnelView &t);

// A byte count for people: "512 B", "1.5 KiB", "3.0 MiB".
std::string human_bytes(double n);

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

// What a reload changed, from the configuration echoes before and after:
// "web unchanged, ssh changed, db removed, api added", or that the server
// settings changed and every tunnel started again.
std::string reload_summary(const char *old_echo, const char *new_echo);

// One line (with newline) for a tunnel whose state changed.
std::string change_line(const StatusView &v, const TunnelView &t);

}  // namespace qvfrp
