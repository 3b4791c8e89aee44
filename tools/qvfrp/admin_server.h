// qvfrp run's admin endpoint: HTTP/1.1 (libmicrohttpd) on a Unix socket or
// a TCP address, serving the runtime status, the configuration echo, a
// reload and Prometheus metrics. Requests are answered on the server's own
// threads; everything that calls the library is handed to the thread of
// qvfrp run's loop (run_pending), so the frp_* functions are still called
// from that one thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "admin_addr.h"

namespace qvfrp {

// The most a request may carry: its head (request line and headers) and
// its body each.
inline constexpr size_t kAdminRequestLimit = 64 * 1024;

struct AdminSettings {
  AdminAddr addr;  // addr.text empty: no endpoint
  std::string user, pwd;  // both set: every request must carry them (Basic)
};

// The endpoint's settings from the configuration's "admin_addr",
// "admin_user" and "admin_pwd", with flag_addr (when not empty) in place of
// "admin_addr". false with why when a value is of the wrong type, only one
// of user and password is set, the address is unreadable, or a TCP address
// other than loopback has no credentials.
bool read_admin_settings(const std::string &config_text, const std::string &flag_addr, AdminSettings *out,
                         std::string *why);

// What a reload did.
struct ReloadOutcome {
  enum Kind { kApplied, kRefused, kPartly };
  Kind kind = kRefused;
  std::string changes;  // kApplied, kPartly: what changed
  std::string error;    // kRefused, kPartly: why not (all of it)
};

// What the endpoint asks of the program; each is called by run_pending.
struct AdminHooks {
  std::function<std::string()> status;  // frp_runtime_status's text
  std::function<std::string()> config;  // frp_get_config's text
  std::function<ReloadOutcome()> reload;
};

class AdminServer {
 public:
  // Opens the address (replacing a stale socket file, refusing a live one)
  // and starts serving; nullptr with why when it cannot.
  static std::unique_ptr<AdminServer> start(const AdminSettings &settings, AdminHooks hooks, std::string *why);
  // Stops serving: requests still waiting are answered 503, the socket
  // file is removed.
  ~AdminServer();
  AdminServer(const AdminServer &) = delete;
  AdminServer &operator=(const AdminServer &) = delete;

  // Readable while calls wait for run_pending.
  int wake_fd() const;
  // Runs the waiting calls on the calling thread.
  void run_pending();
  // Where it listens: "unix:PATH" or "HOST:PORT" with the port bound.
  const std::string &where() const;

  class Impl;

 private:
  explicit AdminServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvfrp
