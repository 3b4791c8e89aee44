/* qv_frp.h: the frp client interface of quenvale-frp.
 *
 * One client stands for one proxy on one frp server. Open it from a
 * qv_frp_options record, run qv_frp_run on a thread of its own, call
 * qv_frp_stop from any thread to end it, wait for qv_frp_run to return,
 * then qv_frp_close. Functions return 0 or one of the QV_FRP_E* codes.
 */
#ifndef QV_FRP_H
#define QV_FRP_H

#include <stddef.h>
#include <stdint.h>

#ifndef QV_API
#define QV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of the client functions (there is no -2). */
#define QV_FRP_OK 0
#define QV_FRP_ENOMEM (-1)     /* out of memory, JSON encoding failed, stream table full */
#define QV_FRP_ELOGIN (-3)     /* the server rejected the login (no reconnect) */
#define QV_FRP_EPROTO (-4)     /* protocol or crypto failure, GoAway from the server */
#define QV_FRP_EPROXY (-5)     /* the server rejected the proxy (no reconnect) */
#define QV_FRP_EIO (-6)        /* a read or write failed, the peer closed, TLS set-up failed */
#define QV_FRP_ETIMEOUT (-7)   /* stream open not acknowledged, or no Pong in time */
#define QV_FRP_EINVAL (-8)     /* invalid argument */
#define QV_FRP_ESTOPPED (-9)   /* stop requested */
#define QV_FRP_EWINDOW (-10)   /* a stream's send window stayed closed too long */

/* What a caller fills in to open a client. Read only during qv_frp_open;
 * every string is copied. */
typedef struct qv_frp_options {
  const char *server_addr;    /* frp server host or IP; required */
  int32_t server_port;        /* 0 or negative: 7000 */
  const char *token;          /* shared token; null: empty */
  const char *user;           /* user name sent in Login; null: empty */
  const char *proxy_name;     /* name of the proxy; required */
  const char *proxy_type;     /* "tcp", "udp", "http", "https", ...; null: "tcp" */
  const char *local_ip;       /* local service address; null: "127.0.0.1" */
  int32_t local_port;         /* local service port; required, > 0 */
  int32_t remote_port;        /* public port asked for tcp/udp proxies (0 allowed) */
  const char *custom_domain;  /* domain for http/https proxies; null: empty */
  const char *subdomain;      /* subdomain for http/https proxies; null: empty */
  int32_t heartbeat_interval; /* seconds between Pings; 0 or negative: 30 */
  int32_t heartbeat_timeout;  /* seconds without Pong until dead; 0 or negative: 90 */
  int32_t pool_count;         /* "pool_count" sent in Login */
  uint8_t no_reconnect;       /* return after the first attempt or session */
  uint8_t use_tls;            /* wrap server connections in TLS */
  uint8_t verbose;            /* print debug log lines */
} qv_frp_options;

/* Opaque client handle. */
typedef struct qv_frp_client qv_frp_client;

/* Opens a client from opts and stores it in *out. QV_FRP_EINVAL for a null
 * out or opts, an empty server_addr or proxy_name or local_port <= 0;
 * QV_FRP_ENOMEM when the allocation fails. Nothing is stored on failure. */
QV_API int32_t qv_frp_open(qv_frp_client **out, const qv_frp_options *opts);

/* Makes TLS connections trust the certificates of the PEM file at path
 * instead of the system CA bundle; null or "" restores the bundle. Call
 * after qv_frp_open and before qv_frp_run. QV_FRP_EINVAL for a null client
 * or a path of 4096 characters or more (with a text for qv_frp_strerror). */
QV_API int32_t qv_frp_set_tls_ca_file(qv_frp_client *client, const char *path);

/* Sets the name sent as TLS SNI and required in the server's certificate;
 * null or "" restores server_addr. Call after qv_frp_open and before
 * qv_frp_run. QV_FRP_EINVAL for a null client or a name of 256 characters
 * or more (with a text for qv_frp_strerror). */
QV_API int32_t qv_frp_set_tls_server_name(qv_frp_client *client, const char *name);

/* Makes every work connection start with a PROXY protocol header towards
 * the local service, so that it sees the user's address and port (from
 * StartWorkConn) instead of the tunnel's: "v1" (the text form, e.g.
 * "PROXY TCP4 203.0.113.7 198.51.100.2 40123 6000\r\n") or "v2" (the binary
 * form); null or "" sends none (the default). A StartWorkConn without a
 * usable source address gives "PROXY UNKNOWN\r\n" or version 2's LOCAL
 * command. The header goes out with the first bytes for the local service
 * when any are at hand, at once otherwise. Call after qv_frp_open and
 * before qv_frp_run. QV_FRP_EINVAL for a null client or another text (with
 * a text for qv_frp_strerror). */
QV_API int32_t qv_frp_set_proxy_protocol(qv_frp_client *client, const char *version);

/* Makes every connection to the frp server (control and work connections)
 * go through a proxy: "http://[user:password@]host:port" (HTTP CONNECT,
 * with Basic authorisation when a user is given) or
 * "socks5://[user:password@]host:port" (SOCKS5; the proxy resolves the
 * server's name). User and password may be percent-encoded (%XX). TLS
 * runs end to end through the proxy's tunnel. Null or "" clears it. Call
 * after qv_frp_open and before qv_frp_run. QV_FRP_EINVAL for a null client
 * or a URL that cannot be used, such as one of 1024 characters or more
 * (with a text for qv_frp_strerror, which never shows the password). */
QV_API int32_t qv_frp_set_proxy_url(qv_frp_client *client, const char *url);

/* With on non-zero, every work connection is a new stream of the control
 * connection's yamux session instead of a server connection of its own
 * (no TCP or TLS handshake per user, one connection through NATs and
 * firewalls; all streams then share one congestion window). Off by
 * default. Call after qv_frp_open and before qv_frp_run. QV_FRP_EINVAL for
 * a null client. */
QV_API int32_t qv_frp_set_tcp_mux(qv_frp_client *client, int32_t on);

/* The most work connections open at once, 1 or more (default 1024, never
 * above what the process's descriptor limit leaves). A ReqWorkConn that
 * comes while the limit is reached waits, in arrival order and for at most
 * 10 seconds each, for a connection to end; only then is it refused with
 * "too many work connections". Call after qv_frp_open and before
 * qv_frp_run. QV_FRP_EINVAL for a null client or n below 1. */
QV_API int32_t qv_frp_set_max_work_conns(qv_frp_client *client, int32_t n);

/* With on non-zero (the default) a login the server rejects ends
 * qv_frp_run with QV_FRP_ELOGIN; with 0 it is retried like any failed
 * attempt, with the usual back-off, and its text stays readable through
 * qv_frp_strerror while the client waits. Call after qv_frp_open and
 * before qv_frp_run. QV_FRP_EINVAL for a null client. */
QV_API int32_t qv_frp_set_login_fail_exit(qv_frp_client *client, int32_t on);

/* ---- Proxy options beyond qv_frp_options ----
 * Each is sent in NewProxy; call after qv_frp_open and before qv_frp_run.
 * Every setter returns QV_FRP_EINVAL for a null client, and for a value it
 * refuses with a text for qv_frp_strerror (which never shows a secret);
 * texts must be UTF-8. A list or map setter replaces what was set before;
 * a count of 0 clears it. */

/* With on non-zero, every work connection's bytes after StartWorkConn pass
 * through an AES-128-CFB layer keyed from the token, as the control
 * channel's, a fresh one per connection ("use_encryption"). */
QV_API int32_t qv_frp_set_use_encryption(qv_frp_client *client, int32_t on);

/* With on non-zero, every work connection's bytes are in the snappy framing
 * format ("use_compression"); with encryption too, compression is inside. */
QV_API int32_t qv_frp_set_use_compression(qv_frp_client *client, int32_t on);

/* http and https proxies: the domains the server routes to this proxy
 * ("custom_domains", after the options' custom_domain when that is set),
 * the path prefixes it takes ("locations"), the Host header the server
 * writes instead of the user's ("host_header_rewrite"), the Basic
 * authentication the server asks of users ("http_user", "http_pwd"; the
 * password is a secret), headers the server adds to each request
 * ("request_headers", sent as "headers": names are HTTP tokens, values
 * hold no CR, LF or NUL) and the user the server routes by
 * ("route_by_http_user"). Null or "" clears a text. */
QV_API int32_t qv_frp_set_custom_domains(qv_frp_client *client, const char *const *domains, size_t count);
QV_API int32_t qv_frp_set_locations(qv_frp_client *client, const char *const *locations, size_t count);
QV_API int32_t qv_frp_set_host_header_rewrite(qv_frp_client *client, const char *host);
QV_API int32_t qv_frp_set_http_user(qv_frp_client *client, const char *user);
QV_API int32_t qv_frp_set_http_pwd(qv_frp_client *client, const char *password);
QV_API int32_t qv_frp_set_request_headers(qv_frp_client *client, const char *const *names,
                                          const char *const *values, size_t count);
QV_API int32_t qv_frp_set_route_by_http_user(qv_frp_client *client, const char *user);

/* Load balancing: the group this proxy joins with every proxy of the same
 * group and group key ("group", "group_key"; the key is a secret), and
 * free metadata for the server's plugins ("metas"). */
QV_API int32_t qv_frp_set_group(qv_frp_client *client, const char *group);
QV_API int32_t qv_frp_set_group_key(qv_frp_client *client, const char *key);
QV_API int32_t qv_frp_set_metas(qv_frp_client *client, const char *const *keys, const char *const *values,
                                size_t count);

/* The proxy's bandwidth per second and direction ("bandwidth_limit"): a
 * whole number and "KB" (1024 bytes) or "MB" (1024 KB), such as "512KB";
 * null or "" for none. mode ("bandwidth_limit_mode") is "client" (the
 * default: the client holds each direction of all the proxy's work
 * connections together to the rate) or "server" (the server does). */
QV_API int32_t qv_frp_set_bandwidth_limit(qv_frp_client *client, const char *limit);
QV_API int32_t qv_frp_set_bandwidth_limit_mode(qv_frp_client *client, const char *mode);

/* A health check of the local service. */
typedef struct qv_frp_health_check {
  const char *type;   /* "tcp" (a connect succeeds) or "http" (a GET of url answers 2xx); null or "": none */
  const char *url;    /* http: the path asked for, starting with "/" */
  int32_t interval_s; /* seconds between checks; 0: 10 */
  int32_t timeout_s;  /* seconds one check may take; 0: 3 */
  int32_t max_failed; /* failures in a row that withdraw the proxy; 0: 1 */
} qv_frp_health_check;

/* Checks the local service from the proxy's registration on: the first
 * check one interval after it, then every interval, each on the session
 * thread without blocking it. After max_failed failures in a row the
 * proxy is withdrawn (CloseProxy) while the session stays: qv_frp_state
 * is 0, qv_frp_remote_addr empty, qv_frp_strerror "local service
 * unhealthy: <why>" and the stats' health "failed". Once a check passes
 * it is registered again (NewProxy; one more in qv_frp_connect_count); a
 * refusal of that registration leaves it withdrawn until the next check
 * that passes. A new session registers as always and counts as healthy
 * from there. Null or a null type removes the check. QV_FRP_EINVAL for an
 * unknown type, a negative number, or an http check whose url is not a
 * path. */
QV_API int32_t qv_frp_set_health_check(qv_frp_client *client, const qv_frp_health_check *check);

/* Presents the certificate of the PEM file cert_file, with the private key
 * of key_file, when a TLS server asks for one (mutual TLS). Both null or
 * "" remove it. QV_FRP_EINVAL, with a text naming the file, when one is
 * given without the other, a file cannot be read or holds no certificate
 * or key, or the key does not belong to the certificate. */
QV_API int32_t qv_frp_set_tls_client_cert(qv_frp_client *client, const char *cert_file, const char *key_file);

/* ---- Secret proxies and visitors ----
 * A proxy of type "stcp" (TCP) or "sudp" (UDP) opens no public port: only
 * visitors that know its secret reach it through the server. */

/* The secret of an stcp or sudp proxy (sent as "sk"; never shown). With
 * use_encryption, the work connections' layer is keyed with it instead of
 * the token, as the visitors' are. Null or "" clears it. */
QV_API int32_t qv_frp_set_secret_key(qv_frp_client *client, const char *secret);

/* The user names allowed to visit an stcp or sudp proxy ("allow_users");
 * "*" allows everyone; none (the default) allows only visitors logged in
 * with the proxy's own user. */
QV_API int32_t qv_frp_set_allow_users(qv_frp_client *client, const char *const *users, size_t count);

/* What makes a client a visitor. */
typedef struct qv_frp_visitor {
  const char *type;        /* "stcp" or "sudp" */
  const char *server_name; /* the secret proxy's name; required */
  const char *server_user; /* the user of the proxy's client: the server knows the proxy as
                              server_user.server_name; null or "": as server_name alone */
  const char *secret_key;  /* the proxy's secret; required */
  const char *bind_addr;   /* where users reach the visitor; null or "": "127.0.0.1" */
  int32_t bind_port;       /* 1 to 65535; required */
} qv_frp_visitor;

/* Makes the client a visitor: it logs in as usual, registers no proxy
 * (the options' proxy fields other than proxy_name are then unused; pass
 * bind_port as local_port to qv_frp_open), listens on bind_addr:bind_port
 * (TCP for stcp, UDP for sudp) and carries each user connection (stcp) or
 * the datagrams (sudp) to the secret proxy, through use_encryption (keyed
 * with the secret) and use_compression as set. Null makes it a proxy
 * again. A bind address in use ends qv_frp_run at its start with a text
 * naming it. QV_FRP_EINVAL for another type, a missing name, secret or
 * port. */
QV_API int32_t qv_frp_set_visitor(qv_frp_client *client, const qv_frp_visitor *visitor);

/* Runs the client's sessions on the calling thread until the tunnel ends
 * for good: connects, logs in, registers the proxy, serves work
 * connections and reconnects with a growing delay when anything breaks.
 * Returns 0 after a stop request (or, with no_reconnect, after the first
 * failed attempt or ended session), QV_FRP_ELOGIN when the server rejected
 * the login, QV_FRP_EPROXY when it rejected the proxy, QV_FRP_EINVAL for a
 * null client. qv_frp_strerror tells the reason. */
QV_API int32_t qv_frp_run(qv_frp_client *client);

/* Asks the running session to end; returns at once. Any thread; null ignored. */
QV_API void qv_frp_stop(qv_frp_client *client);

/* Stops, disconnects and frees the client and sets *client to null. Call
 * only after qv_frp_run has returned. Null or *client null is ignored. */
QV_API void qv_frp_close(qv_frp_client **client);

/* The run id the server assigned (empty before the first login), or null
 * for a null client. Any thread. The text is a copy private to the calling
 * thread, valid until that thread calls qv_frp_run_id again (for any
 * client) or ends; do not free it. */
QV_API const char *qv_frp_run_id(qv_frp_client *client);

/* The text of the latest failure (empty when none), or "null client". Any
 * thread. The text is a copy private to the calling thread, valid until
 * that thread calls qv_frp_strerror again (for any client) or ends; do not
 * free it. */
QV_API const char *qv_frp_strerror(qv_frp_client *client);

/* 1 while the proxy is registered (and not withdrawn by its health
 * check) and the server answered a heartbeat within the heartbeat
 * time-out (for a udp proxy: and a work connection carries its
 * datagrams), else 0. Any thread. */
QV_API int32_t qv_frp_state(qv_frp_client *client);

/* Number of successful proxy registrations so far (0 for a null client). */
QV_API int32_t qv_frp_connect_count(qv_frp_client *client);

/* Where the server made the proxy reachable, as its NewProxyResp named it
 * at the last registration (for a tcp proxy ":PORT", the port the server
 * chose when remote_port was 0); empty before the first registration and
 * while the client is not registered; null for a null client. Any thread.
 * The text is a copy private to the calling thread, valid until that
 * thread calls qv_frp_remote_addr again (for any client) or ends; do not
 * free it. */
QV_API const char *qv_frp_remote_addr(qv_frp_client *client);

/* A proxy's traffic since qv_frp_open, counted live as the bytes move.
 * The record may grow at its end in later versions: a host sets nothing
 * in it and passes sizeof(qv_frp_stats) as it was built; the library fills
 * the members that fit whole in that size and writes into size how many
 * bytes it filled. */
typedef struct qv_frp_stats {
  size_t size;               /* bytes filled by qv_frp_get_stats */
  uint64_t bytes_to_local;   /* from users, written to the local service */
  uint64_t bytes_from_local; /* read from the local service, sent towards users */
  uint64_t conns_open;       /* user connections being bridged or closing now */
  uint64_t conns_served;     /* user connections that were bridged and have ended */
  uint64_t conns_failed;     /* work connections that could not be opened, or
                                whose connect to the local service failed */
  int64_t registered_at;     /* seconds since the epoch of the last
                                registration; 0 before the first */
  char last_failure[256];    /* text of the latest failed connection; empty if none */
  char health[8];            /* with a health check: "ok", or "failed" from the
                                proxy's withdrawal until a check passes
                                again; else "" (also before the first
                                registration) */
} qv_frp_stats;

/* Fills out with the client's counters, as many whole members as fit in
 * size (see qv_frp_stats). Any thread, without a lock; the counters are
 * each read on their own, so two of them may be a moment apart.
 * QV_FRP_EINVAL for a null client or out, or a size smaller than the
 * size member. */
QV_API int32_t qv_frp_get_stats(qv_frp_client *client, qv_frp_stats *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* QV_FRP_H */
