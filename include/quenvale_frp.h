/* quenvale_frp.h: the flat tunnel interface of quenvale-frp.
 *
 * A host starts up to eight tunnels from one JSON configuration text, each
 * on a thread of its own, reads their configuration and status back as
 * JSON text, and stops them. Functions return 0 or -1; frp_last_error
 * tells why the last call failed.
 *
 * The configuration is one JSON object:
 *   {"server_addr": "frp.example.org", "server_port": 7000,
 *    "token": "...", "user": "...", "use_tls": true,
 *    "tls_trusted_ca_file": "/path/ca.pem", "tls_server_name": "frp.example.org",
 *    "verbose": false,
 *    "proxies": [{"name": "web", "proxy_type": "tcp", "local_ip": "127.0.0.1",
 *                 "local_port": 8080, "remote_port": 6000,
 *                 "proxy_protocol": "v1"}, ...]}
 * Further top-level keys, for every tunnel's client:
 *   "tcp_mux": true or false (default false): work connections as streams
 *     of the control connection (qv_frp_set_tcp_mux);
 *   "max_work_conns": integer (default 0: the client's default, 1024): the
 *     most work connections open at once (qv_frp_set_max_work_conns);
 *   "pool_count": integer (default 0): work connections the server keeps
 *     ready, sent in Login;
 *   "login_fail_exit": true or false (default true): a login the server
 *     rejects ends the tunnel; false retries it with the usual back-off
 *     and shows the rejection as the tunnel's error;
 *   "heartbeat_interval", "heartbeat_timeout": seconds between Pings and
 *     without a Pong until the session counts as dead (0: 30 and 90).
 *   "tls_cert_file", "tls_key_file": a client certificate and its private
 *     key (PEM files), presented when the TLS server asks for one; both or
 *     neither (qv_frp_set_tls_client_cert). The files are read by
 *     frp_check_config and frp_start, which refuse one that will not do
 *     with a text naming it.
 * Flags also take an integer (non-zero is true).
 * Without a "proxies" array the top-level object is the one proxy. A
 * proxy's "proxy_protocol" ("v1", "v2", or empty: none) starts every
 * connection to its local service with a PROXY protocol header that names
 * the user's address and port (qv_frp_set_proxy_protocol); another text is
 * refused. A proxy's health check of its local service
 * (qv_frp_set_health_check): "health_check_type" ("tcp", "http", or empty:
 * none), "health_check_url" (http: the path asked for, such as "/health"),
 * "health_check_interval_s" (default 10), "health_check_timeout_s"
 * (default 3) and "health_check_max_failed" (default 1), 0 giving the
 * default; a value the client refuses (an unknown type, a negative
 * number, an http url that is not a path) refuses the text. Ports
 * are integers or strings of decimal digits; for every key the first
 * member with that key counts; other keys are ignored.
 *
 * The interface keeps its state in the library and takes no lock: call it
 * from one thread at a time. Returned texts are static buffers of the
 * library, valid until the next call that rewrites them; do not free them.
 */
#ifndef QUENVALE_FRP_H
#define QUENVALE_FRP_H

#include <stddef.h>
#include <stdint.h>

#ifndef QV_API
#define QV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version text, "0.68.1". */
QV_API const char *frp_version(void);

/* Why the last failing frp_start or frp_check_config failed; empty after a
 * start that launched every tunnel. */
QV_API const char *frp_last_error(void);

/* Reads config_json, fills up to eight tunnel slots and starts one thread
 * per tunnel, each connecting and reconnecting until frp_stop. 0 when every
 * tunnel started; -1 otherwise (the tunnels that did start keep running
 * until frp_stop). Refuses while tunnels are started ("tunnel already
 * running"). */
QV_API int32_t frp_start(const char *config_json);

/* Runs the reading and the checks of frp_start on config_json without
 * starting or changing anything: 0 when frp_start would accept it, else -1
 * with frp_start's text in frp_last_error. */
QV_API int32_t frp_check_config(const char *config_json);

/* Changes the running tunnels to those of config_json without a restart:
 * the text is read and checked as frp_start checks it, and a refused text
 * changes nothing (-1, the reason in frp_last_error). Otherwise tunnels
 * whose proxy settings and server settings are unchanged (matched by name)
 * keep running with their connections; removed ones stop (waiting up to
 * 10 seconds in all, as frp_stop does); new and changed ones start, as do
 * unchanged ones whose thread had ended. frp_get_config then echoes the
 * new text, and the status lists the tunnels in its order. 0 when every
 * tunnel runs, -1 when one could not be started (the others keep running).
 * Refuses when no start is in effect ("no tunnels started"). Call it from
 * the thread that calls the other functions, like frp_start. */
QV_API int32_t frp_reload(const char *config_json);

/* Asks every tunnel to stop, waits up to 10 seconds in all for their
 * threads, releases their clients and empties the slot table. A thread
 * still busy after that ends on its own and releases its client itself.
 * Always 0. */
QV_API int32_t frp_stop(void);

/* 1 when started and at least one tunnel thread still runs, else 0. */
QV_API int32_t frp_status(void);

/* The runtime status as a JSON object, rebuilt at each call:
 * {"running":0|1,"proxies":[{"name","connected","local_port",
 * "remote_port","reconnects","error","remote_addr","bytes_to_local",
 * "bytes_from_local","conns_open","conns_served","conns_failed",
 * "last_failure","registered_at","health"},...],"connected":0|1,"last_error"}.
 * Per proxy, after the first six members: "remote_addr" is where the
 * server made it reachable (":PORT" for tcp, the port it chose when
 * remote_port is 0; empty while not registered), then the live counters
 * of qv_frp_get_stats (bytes from users to the local service and back,
 * connections open now, served, failed with the last failure's text, and
 * the wall-clock second of the last registration, 0 before the first),
 * and "health": "ok" while the local service passes its health check,
 * "failed" while the proxy is withdrawn for failing it (not connected
 * then, the reason in "error"), "" without a check or before the first
 * registration. */
QV_API const char *frp_runtime_status(void);

/* The configuration of the last accepted start or reload as a JSON object
 * (the token shown only as "token_set"); empty before the first one. */
QV_API const char *frp_get_config(void);

#ifdef __cplusplus
}
#endif

#endif /* QUENVALE_FRP_H */
