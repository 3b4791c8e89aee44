// The flat interface frp_*: eight tunnel slots, one client and one thread
// per started tunnel, and the version, error and status texts.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "quenvale_frp.h"
#include "qv_frp.h"
#include "net/listen.h"
#include "tunnel/config.h"
#include "tunnel/report.h"
#include "tunnel/tunnel_api.h"
#include "util/text.h"

namespace qvtunnel {
namespace {

constexpr char kVersion[] = "0.68.1";
constexpr int kStopWaitSeconds = 10;

// What one started tunnel shares with its thread. The slot and the thread
// each hold a reference; whichever lets go last closes the client and frees
// the record, so a thread that frp_stop had to detach cleans up after
// itself and never touches a slot that a later start has filled.
struct tunnel_run {
  qv_frp_client *client = nullptr;
  std::atomic<bool> running{false};  // until the thread has left qv_frp_run
  char error[256] = {};              // written by the thread before running is cleared
  std::atomic<int> refs{2};
};

void release(tunnel_run *run) {
  if (run->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  qv_frp_close(&run->client);
  delete run;
}

struct tunnel {
  bool defined;
  proxy_config proxy;
  tunnel_run *run;  // null when no client is open
  char error[256];  // set by frp_start when the tunnel could not start
  pthread_t thread;
  bool thread_started;  // created, and neither joined nor detached
};

tunnel g_tunnels[kMaxTunnels];
char g_dll_err[512];
bool g_dll_running;
tunnel_config g_cfg;
// Eight entries with every option set at length may not all fit: the
// echo then leaves the last ones out.
char g_json_buf[32768];
// Eight entries with their counters, public addresses and texts at full
// length fit here unescaped.
char g_status_buf[16384];

std::atomic<session_driver> g_driver{qv_frp_run};

void set_dll_err(const char *text) { copy_text_cut(g_dll_err, sizeof g_dll_err, text, strlen(text)); }

void *dll_run_thread(void *arg) {
  auto *run = static_cast<tunnel_run *>(arg);
  int32_t rc = g_driver.load()(run->client);
  if (rc != QV_FRP_OK && rc != QV_FRP_ESTOPPED) {
    const char *why = qv_frp_strerror(run->client);
    copy_text_cut(run->error, sizeof run->error, why, strlen(why));
  }
  run->running.store(false, std::memory_order_release);
  release(run);
  return nullptr;
}

// The slot's error text: its own, else the one its thread left when it ended.
const char *slot_error(const tunnel &t) {
  if (t.error[0]) return t.error;
  if (t.run && !t.run->running.load(std::memory_order_acquire)) return t.run->error;
  return "";
}

qv_frp_options client_options(const tunnel_config &cfg, const proxy_config &p) {
  qv_frp_options o = {};
  o.server_addr = cfg.server;
  o.server_port = cfg.server_port;
  o.token = cfg.token[0] ? cfg.token : nullptr;
  o.user = cfg.user[0] ? cfg.user : nullptr;
  o.proxy_name = p.name;
  o.proxy_type = p.type;
  o.local_ip = p.local_ip;
  o.local_port = p.local_port;
  o.remote_port = p.remote_port;
  o.custom_domain = p.custom_domain[0] ? p.custom_domain : nullptr;
  o.subdomain = p.subdomain[0] ? p.subdomain : nullptr;
  o.heartbeat_interval = cfg.heartbeat_interval;
  o.heartbeat_timeout = cfg.heartbeat_timeout;
  o.pool_count = cfg.pool_count;
  o.use_tls = cfg.use_tls ? 1 : 0;
  o.verbose = cfg.verbose ? 1 : 0;
  if (p.is_visitor) {
    // A visitor's client carries its name; it registers no proxy.
    o.local_ip = p.bind_addr;
    o.local_port = p.bind_port;
    o.remote_port = 0;
  }
  return o;
}

// A visitor's settings through the client's setter.
bool apply_visitor(qv_frp_client *c, const proxy_config &p) {
  qv_frp_visitor v = {};
  v.type = p.type;
  v.server_name = p.server_name;
  v.server_user = p.server_user;
  v.secret_key = p.secret_key;
  v.bind_addr = p.bind_addr;
  v.bind_port = p.bind_port;
  return qv_frp_set_visitor(c, &v) == QV_FRP_OK && qv_frp_set_use_encryption(c, p.use_encryption) == QV_FRP_OK &&
         qv_frp_set_use_compression(c, p.use_compression) == QV_FRP_OK;
}

// The proxy's options beyond qv_frp_options through the client's setters;
// false when one refuses (its text in qv_frp_strerror).
bool apply_proxy_options(qv_frp_client *c, const proxy_config &p) {
  if (p.is_visitor) return apply_visitor(c, p);
  const char *items[text_list::kCap / 2];
  const char *names[text_list::kCap / 4], *values[text_list::kCap / 4];
  auto pairs = [&](const text_list &l) {
    size_t n = l.texts(items, sizeof items / sizeof items[0]) / 2;
    for (size_t i = 0; i < n; ++i) {
      names[i] = items[2 * i];
      values[i] = items[2 * i + 1];
    }
    return n;
  };
  size_t n = 0;
  if (qv_frp_set_use_encryption(c, p.use_encryption ? 1 : 0) != QV_FRP_OK ||
      qv_frp_set_use_compression(c, p.use_compression ? 1 : 0) != QV_FRP_OK)
    return false;
  n = p.custom_domains.texts(items, sizeof items / sizeof items[0]);
  if (qv_frp_set_custom_domains(c, items, n) != QV_FRP_OK) return false;
  n = p.locations.texts(items, sizeof items / sizeof items[0]);
  if (qv_frp_set_locations(c, items, n) != QV_FRP_OK) return false;
  n = pairs(p.request_headers);
  if (qv_frp_set_request_headers(c, names, values, n) != QV_FRP_OK) return false;
  n = pairs(p.metas);
  if (qv_frp_set_metas(c, names, values, n) != QV_FRP_OK) return false;
  n = p.allow_users.texts(items, sizeof items / sizeof items[0]);
  if (qv_frp_set_allow_users(c, items, n) != QV_FRP_OK || qv_frp_set_secret_key(c, p.secret_key) != QV_FRP_OK)
    return false;
  return qv_frp_set_host_header_rewrite(c, p.host_header_rewrite) == QV_FRP_OK &&
         qv_frp_set_http_user(c, p.http_user) == QV_FRP_OK && qv_frp_set_http_pwd(c, p.http_pwd) == QV_FRP_OK &&
         qv_frp_set_route_by_http_user(c, p.route_by_http_user) == QV_FRP_OK &&
         qv_frp_set_group(c, p.group) == QV_FRP_OK && qv_frp_set_group_key(c, p.group_key) == QV_FRP_OK &&
         qv_frp_set_bandwidth_limit(c, p.bandwidth_limit) == QV_FRP_OK &&
         qv_frp_set_bandwidth_limit_mode(c, p.bandwidth_limit_mode) == QV_FRP_OK;
}

// The proxy's health check; false when the client refuses a value.
bool apply_health_check(qv_frp_client *c, const proxy_config &p) {
  const qv_frp_health_check h = {p.health_check_type, p.health_check_url, p.health_check_interval_s,
                                 p.health_check_timeout_s, p.health_check_max_failed};
  return qv_frp_set_health_check(c, &h) == QV_FRP_OK;
}

// Opens the client of one proxy with the TLS settings applied; on failure
// writes the slot's error text and returns null.
qv_frp_client *open_client(const tunnel_config &cfg, const proxy_config &p, char *err, size_t n) {
  qv_frp_options o = client_options(cfg, p);
  qv_frp_client *c = nullptr;
  int32_t rc = qv_frp_open(&c, &o);
  if (rc != QV_FRP_OK) {
    snprintf(err, n, "failed to create FRP client (rc=%d)", rc);
    return nullptr;
  }
  if (qv_frp_set_tls_ca_file(c, cfg.tls_ca_file) != QV_FRP_OK ||
      qv_frp_set_tls_server_name(c, cfg.tls_server_name) != QV_FRP_OK ||
      qv_frp_set_tls_client_cert(c, cfg.tls_cert_file, cfg.tls_key_file) != QV_FRP_OK ||
      qv_frp_set_proxy_protocol(c, p.proxy_protocol) != QV_FRP_OK ||
      qv_frp_set_proxy_url(c, cfg.proxy_url) != QV_FRP_OK ||
      qv_frp_set_tcp_mux(c, cfg.tcp_mux ? 1 : 0) != QV_FRP_OK ||
      (cfg.max_work_conns > 0 && qv_frp_set_max_work_conns(c, cfg.max_work_conns) != QV_FRP_OK) ||
      qv_frp_set_login_fail_exit(c, cfg.login_fail_exit ? 1 : 0) != QV_FRP_OK ||
      !apply_proxy_options(c, p) || !apply_health_check(c, p)) {
    snprintf(err, n, "%s", qv_frp_strerror(c));
    qv_frp_close(&c);
    return nullptr;
  }
  return c;
}

void clear_slots() {
  for (tunnel &t : g_tunnels) {
    if (t.run) release(t.run);
    memset(static_cast<void *>(&t), 0, sizeof t);
  }
}

void slot_failed(tunnel &t) {
  char text[sizeof g_dll_err];
  snprintf(text, sizeof text, "%s '%s': %s", t.proxy.is_visitor ? "visitor" : "proxy", t.proxy.name, t.error);
  set_dll_err(text);
}

// Opens the slot's client and starts its thread; false (with the slot's
// error and g_dll_err written) when either fails.
bool launch(tunnel &t) {
  auto *run = new (std::nothrow) tunnel_run;
  if (!run) {
    snprintf(t.error, sizeof t.error, "failed to create FRP client (rc=%d)", QV_FRP_ENOMEM);
    slot_failed(t);
    return false;
  }
  run->client = open_client(g_cfg, t.proxy, t.error, sizeof t.error);
  if (!run->client) {
    delete run;
    slot_failed(t);
    return false;
  }
  run->running.store(true);
  if (pthread_create(&t.thread, nullptr, dll_run_thread, run) != 0) {
    qv_frp_close(&run->client);
    delete run;
    snprintf(t.error, sizeof t.error, "failed to create thread");
    slot_failed(t);
    return false;
  }
  t.run = run;
  t.thread_started = true;
  return true;
}

// A deadline kStopWaitSeconds from now on the real-time clock, which the
// timed join measures against.
timespec stop_deadline() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += kStopWaitSeconds;
  return ts;
}

// Opens and closes each proxy's client with every setting applied, the
// checks that need no connection; false with g_dll_err written at the
// first refusal, so that a start with a bad setting starts nothing.
bool clients_accept(const tunnel_config &cfg) {
  for (int i = 0; i < cfg.proxy_count; ++i) {
    char error[256];
    qv_frp_client *c = open_client(cfg, cfg.proxies[i], error, sizeof error);
    if (!c) {
      char text[sizeof g_dll_err];
      snprintf(text, sizeof text, "%s '%s': %s", cfg.proxies[i].is_visitor ? "visitor" : "proxy",
               cfg.proxies[i].name, error);
      set_dll_err(text);
      return false;
    }
    qv_frp_close(&c);
  }
  return true;
}

// True when the visitor's bind address can be listened on now; else the
// reason in err. The visitor's own session binds it again when it starts.
bool bindable(const proxy_config &v, char *err, size_t n) {
  const int fd = net_listen(v.bind_addr, v.bind_port, strcmp(v.type, "sudp") == 0, err, n);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Every visitor's bind address free, so that a start with one in use
// starts nothing; false with g_dll_err written.
bool visitors_bindable(const tunnel_config &cfg) {
  for (int i = 0; i < cfg.proxy_count; ++i) {
    const proxy_config &v = cfg.proxies[i];
    char why[256];
    if (!v.is_visitor || bindable(v, why, sizeof why)) continue;
    char text[sizeof g_dll_err];
    snprintf(text, sizeof text, "visitor '%s': %s", v.name, why);
    set_dll_err(text);
    return false;
  }
  return true;
}

int32_t start(const char *config_json) {
  if (g_dll_running) {
    set_dll_err("tunnel already running");
    return -1;
  }
  if (const char *refused = read_config(config_json, &g_cfg)) {
    set_dll_err(refused);
    return -1;
  }
  clear_slots();
  for (int i = 0; i < g_cfg.proxy_count; ++i) {
    g_tunnels[i].defined = true;
    g_tunnels[i].proxy = g_cfg.proxies[i];
  }
  if (!check_config(g_cfg, g_dll_err, sizeof g_dll_err) || !clients_accept(g_cfg) || !visitors_bindable(g_cfg))
    return -1;

  write_config_echo(g_json_buf, sizeof g_json_buf, g_cfg);
  g_dll_err[0] = '\0';
  g_dll_running = true;

  int failed = 0;
  for (int i = 0; i < g_cfg.proxy_count; ++i)
    if (!launch(g_tunnels[i])) ++failed;
  if (failed == g_cfg.proxy_count) g_dll_running = false;
  return failed ? -1 : 0;
}

// Reads config_json into *cfg and runs every check of frp_start that needs
// no connection, opening the clients included; false with g_dll_err
// written when any refuses. *cfg is only written on success of the read.
bool accept_config(const char *config_json, tunnel_config *cfg) {
  if (const char *refused = read_config(config_json, cfg)) {
    set_dll_err(refused);
    return false;
  }
  return check_config(*cfg, g_dll_err, sizeof g_dll_err) && clients_accept(*cfg);
}

int32_t check(const char *config_json) {
  static tunnel_config cfg;  // too large for a host's thread stack
  return accept_config(config_json, &cfg) ? 0 : -1;
}

// The settings every client of a configuration shares; a change of any
// restarts every tunnel.
bool same_server_settings(const tunnel_config &a, const tunnel_config &b) {
  return strcmp(a.server, b.server) == 0 && a.server_port == b.server_port &&
         strcmp(a.token, b.token) == 0 && strcmp(a.user, b.user) == 0 && a.use_tls == b.use_tls &&
         a.verbose == b.verbose && strcmp(a.tls_ca_file, b.tls_ca_file) == 0 &&
         strcmp(a.tls_server_name, b.tls_server_name) == 0 &&
         strcmp(a.tls_cert_file, b.tls_cert_file) == 0 && strcmp(a.tls_key_file, b.tls_key_file) == 0 &&
         strcmp(a.proxy_url, b.proxy_url) == 0 && a.tcp_mux == b.tcp_mux &&
         a.max_work_conns == b.max_work_conns && a.pool_count == b.pool_count &&
         a.login_fail_exit == b.login_fail_exit && a.heartbeat_interval == b.heartbeat_interval &&
         a.heartbeat_timeout == b.heartbeat_timeout;
}

bool same_health_check(const proxy_config &a, const proxy_config &b) {
  return strcmp(a.health_check_type, b.health_check_type) == 0 &&
         strcmp(a.health_check_url, b.health_check_url) == 0 &&
         a.health_check_interval_s == b.health_check_interval_s &&
         a.health_check_timeout_s == b.health_check_timeout_s &&
         a.health_check_max_failed == b.health_check_max_failed;
}

bool same_proxy(const proxy_config &a, const proxy_config &b) {
  return strcmp(a.name, b.name) == 0 && strcmp(a.type, b.type) == 0 &&
         strcmp(a.local_ip, b.local_ip) == 0 && a.local_port == b.local_port &&
         a.remote_port == b.remote_port && strcmp(a.custom_domain, b.custom_domain) == 0 &&
         strcmp(a.subdomain, b.subdomain) == 0 && strcmp(a.proxy_protocol, b.proxy_protocol) == 0 &&
         a.use_encryption == b.use_encryption && a.use_compression == b.use_compression &&
         a.custom_domains == b.custom_domains && a.locations == b.locations &&
         strcmp(a.host_header_rewrite, b.host_header_rewrite) == 0 && strcmp(a.http_user, b.http_user) == 0 &&
         strcmp(a.http_pwd, b.http_pwd) == 0 && a.request_headers == b.request_headers &&
         strcmp(a.route_by_http_user, b.route_by_http_user) == 0 && strcmp(a.group, b.group) == 0 &&
         strcmp(a.group_key, b.group_key) == 0 && a.metas == b.metas &&
         strcmp(a.bandwidth_limit, b.bandwidth_limit) == 0 &&
         strcmp(a.bandwidth_limit_mode, b.bandwidth_limit_mode) == 0 &&
         strcmp(a.secret_key, b.secret_key) == 0 && a.allow_users == b.allow_users &&
         a.is_visitor == b.is_visitor && strcmp(a.server_name, b.server_name) == 0 &&
         strcmp(a.server_user, b.server_user) == 0 && strcmp(a.bind_addr, b.bind_addr) == 0 &&
         a.bind_port == b.bind_port &&
         same_health_check(a, b);
}

// Stops the given slots' tunnels together and waits for their threads up
// to kStopWaitSeconds in all (detaching those still busy, which then end
// on their own), then empties the slots.
void stop_slots(tunnel *slots[], int n) {
  for (int i = 0; i < n; ++i)
    if (slots[i]->run) qv_frp_stop(slots[i]->run->client);
  timespec deadline = stop_deadline();
  for (int i = 0; i < n; ++i) {
    tunnel &t = *slots[i];
    if (t.thread_started && pthread_timedjoin_np(t.thread, nullptr, &deadline) != 0)
      pthread_detach(t.thread);
    t.thread_started = false;
    if (t.run) release(t.run);
    memset(static_cast<void *>(&t), 0, sizeof t);
  }
}

int32_t reload(const char *config_json) {
  static tunnel_config cfg;  // too large for a host's thread stack
  if (!g_dll_running) {
    set_dll_err("no tunnels started");
    return -1;
  }
  if (!accept_config(config_json, &cfg)) return -1;

  // A running tunnel is kept when its proxy and the server settings are
  // unchanged; it is matched by name, in order.
  const bool same_server = same_server_settings(g_cfg, cfg);
  int kept_from[kMaxTunnels];
  bool taken[kMaxTunnels] = {};
  for (int i = 0; i < cfg.proxy_count; ++i) {
    kept_from[i] = -1;
    for (int j = 0; same_server && j < kMaxTunnels; ++j) {
      const tunnel &old = g_tunnels[j];
      if (taken[j] || !old.defined || !old.run || !old.run->running.load(std::memory_order_acquire) ||
          !same_proxy(old.proxy, cfg.proxies[i]))
        continue;
      taken[j] = true;
      kept_from[i] = j;
      break;
    }
  }
  tunnel *gone[kMaxTunnels];
  int gone_count = 0;
  for (int j = 0; j < kMaxTunnels; ++j)
    if (g_tunnels[j].defined && !taken[j]) gone[gone_count++] = &g_tunnels[j];
  stop_slots(gone, gone_count);

  // The new table in the new order: kept tunnels moved over with their
  // threads, the others launched.
  static tunnel fresh[kMaxTunnels];
  memset(static_cast<void *>(fresh), 0, sizeof fresh);
  for (int i = 0; i < cfg.proxy_count; ++i) {
    if (kept_from[i] >= 0) {
      fresh[i] = g_tunnels[kept_from[i]];
      memset(static_cast<void *>(&g_tunnels[kept_from[i]]), 0, sizeof(tunnel));
    } else {
      fresh[i].defined = true;
      fresh[i].proxy = cfg.proxies[i];
    }
  }
  memcpy(static_cast<void *>(g_tunnels), fresh, sizeof fresh);
  g_cfg = cfg;
  write_config_echo(g_json_buf, sizeof g_json_buf, g_cfg);
  g_dll_err[0] = '\0';

  int failed = 0;
  for (int i = 0; i < g_cfg.proxy_count; ++i)
    if (kept_from[i] < 0 && !launch(g_tunnels[i])) ++failed;
  return failed ? -1 : 0;
}

void stop() {
  // Every tunnel is asked first, so they all wind down at the same time.
  tunnel *all[kMaxTunnels];
  for (int i = 0; i < kMaxTunnels; ++i) all[i] = &g_tunnels[i];
  stop_slots(all, kMaxTunnels);
  g_dll_running = false;
}

int32_t status() {
  if (!g_dll_running) return 0;
  for (const tunnel &t : g_tunnels)
    if (t.defined && t.run && t.run->running.load(std::memory_order_acquire)) return 1;
  return 0;
}

const char *runtime_status() {
  status_entry entries[kMaxTunnels];
  // qv_frp_strerror hands out one buffer per thread, rewritten by its next
  // call, so each entry keeps a copy of its client's text.
  char client_errors[kMaxTunnels][256];
  char remote_addrs[kMaxTunnels][256];
  qv_frp_stats stats[kMaxTunnels];
  int count = 0;
  for (const tunnel &t : g_tunnels) {
    if (!t.defined) continue;
    status_entry &e = entries[count++];
    qv_frp_client *c = t.run ? t.run->client : nullptr;
    bool running = t.run && t.run->running.load(std::memory_order_acquire);
    e.name = t.proxy.name;
    e.visitor = t.proxy.is_visitor;
    e.bind_addr = t.proxy.bind_addr;
    e.bind_port = t.proxy.bind_port;
    e.connected = c && running ? qv_frp_state(c) : 0;
    e.local_port = t.proxy.local_port;
    e.remote_port = t.proxy.remote_port;
    e.reconnects = c ? qv_frp_connect_count(c) : 0;
    e.error = slot_error(t);
    if (!e.error[0] && c && !e.connected) {
      const char *why = qv_frp_strerror(c);
      copy_text_cut(client_errors[count - 1], sizeof client_errors[0], why, strlen(why));
      e.error = client_errors[count - 1];
    }
    qv_frp_stats &s = stats[count - 1];
    memset(&s, 0, sizeof s);
    remote_addrs[count - 1][0] = '\0';
    if (c) {
      (void)qv_frp_get_stats(c, &s, sizeof s);
      const char *addr = qv_frp_remote_addr(c);
      copy_text_cut(remote_addrs[count - 1], sizeof remote_addrs[0], addr, strlen(addr));
    }
    e.remote_addr = remote_addrs[count - 1];
    e.bytes_to_local = s.bytes_to_local;
    e.bytes_from_local = s.bytes_from_local;
    e.conns_open = s.conns_open;
    e.conns_served = s.conns_served;
    e.conns_failed = s.conns_failed;
    e.last_failure = s.last_failure;
    e.registered_at = s.registered_at;
    e.health = s.health;
  }
  write_runtime_status(g_status_buf, sizeof g_status_buf, status(), entries, count, g_dll_running,
                       g_dll_err);
  return g_status_buf;
}

}  // namespace

void set_session_driver(session_driver driver) { g_driver.store(driver ? driver : qv_frp_run); }

}  // namespace qvtunnel

using namespace qvtunnel;

extern "C" {

QV_API const char *frp_version(void) { return kVersion; }

QV_API const char *frp_last_error(void) { return g_dll_err; }

QV_API int32_t frp_start(const char *config_json) {
  try {
    return start(config_json);
  } catch (...) {  // RapidJSON's allocator may throw bad_alloc
    set_dll_err("out of memory");
    return -1;
  }
}

QV_API int32_t frp_check_config(const char *config_json) {
  try {
    return check(config_json);
  } catch (...) {
    set_dll_err("out of memory");
    return -1;
  }
}

QV_API int32_t frp_reload(const char *config_json) {
  try {
    return reload(config_json);
  } catch (...) {
    set_dll_err("out of memory");
    return -1;
  }
}

QV_API int32_t frp_stop(void) {
  stop();
  return 0;
}

QV_API int32_t frp_status(void) { return status(); }

QV_API const char *frp_runtime_status(void) { return runtime_status(); }

QV_API const char *frp_get_config(void) { return g_json_buf; }

}  // extern "C"
