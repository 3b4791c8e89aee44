/* Compiled as C11 with -pedantic: every public header is usable from C, and a
 * C program linked against the shared library reaches the exported API. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quenvale_frp.h"
#include "qv_config.h"
#include "qv_frp.h"
#include "qvutil.h"

/* Walks one client through open, option setters, queries, stop and close, then tries the log,
   time, base64, config and flat tunnel functions. A failed check is printed and counted, and the
   run goes on, so one run can show several mismatches. The order matters: the setters and queries
   need the handle from the second open, and close takes it away. */
static int failures = 0;

/* The do/while wrapper makes the macro one statement that takes a semicolon. The condition is
   evaluated once, which matters because many checks make the API call itself. */
#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) {                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                 \
    }                                                             \
  } while (0)

int main(void) {
  qv_frp_options opts;
  qv_frp_client *client = NULL;
  qv_frp_stats stats;
  char stamp[20];
  char *encoded;

  /* Zeroing makes the port 0, which the first open must refuse as missing. */
  memset(&opts, 0, sizeof opts);
  opts.server_addr = "127.0.0.1";
  opts.proxy_name = "c-check";
  CHECK(qv_frp_open(&client, &opts) == QV_FRP_EINVAL); /* local_port missing */
  CHECK(client == NULL);
  opts.local_port = 8080;
  CHECK(qv_frp_open(&client, &opts) == QV_FRP_OK);
  CHECK(client != NULL);
  CHECK(strcmp(qv_frp_strerror(client), "") == 0);
  CHECK(qv_frp_state(client) == 0);
  CHECK(qv_frp_set_proxy_url(client, "socks5://u:p@127.0.0.1:1080") == QV_FRP_OK);
  CHECK(qv_frp_set_proxy_url(client, "gopher://h:1") == QV_FRP_EINVAL);
  CHECK(qv_frp_set_proxy_url(client, NULL) == QV_FRP_OK);
  CHECK(qv_frp_set_tcp_mux(client, 1) == QV_FRP_OK);
  CHECK(qv_frp_set_max_work_conns(client, 0) == QV_FRP_EINVAL);
  CHECK(qv_frp_set_max_work_conns(client, 8) == QV_FRP_OK);
  CHECK(qv_frp_set_login_fail_exit(client, 0) == QV_FRP_OK);
  CHECK(qv_frp_set_login_fail_exit(NULL, 1) == QV_FRP_EINVAL);
  CHECK(strcmp(qv_frp_remote_addr(client), "") == 0); /* not registered */
  CHECK(qv_frp_remote_addr(NULL) == NULL);
  /* Filled with 0xff so that the zeros checked below must have been written by the call. */
  memset(&stats, 0xff, sizeof stats);
  CHECK(qv_frp_get_stats(client, &stats, sizeof stats) == QV_FRP_OK);
  CHECK(stats.size == sizeof stats);
  CHECK(stats.bytes_to_local == 0 && stats.conns_failed == 0 && stats.registered_at == 0);
  CHECK(stats.last_failure[0] == '\0');
  CHECK(qv_frp_get_stats(client, &stats, 1) == QV_FRP_EINVAL);
  qv_frp_stop(client);
  qv_frp_close(&client);
  CHECK(client == NULL);
  CHECK(strcmp(qv_frp_strerror(NULL), "null client") == 0);

  CHECK(strcmp(qv_log_level_name(QV_LOG_WARN), "WARN ") == 0);
  /* 19 characters plus the terminator fill the 20-byte buffer exactly. */
  qv_timestamp_full(stamp, sizeof stamp);
  CHECK(strlen(stamp) == 19);
  encoded = qv_base64_encode((const unsigned char *)"foobar", 6);
  CHECK(encoded != NULL && strcmp(encoded, "Zm9vYmFy") == 0);
  free(encoded);
  CHECK(frp_reload("{}") == -1); /* nothing started */
  CHECK(strcmp(frp_last_error(), "no tunnels started") == 0);
  CHECK(qv_config_is_sensitive("ANTHROPIC_API_KEY"));
  CHECK(!qv_config_is_sensitive("MODEL"));

  if (failures == 0) printf("c api check: ok\n");
  /* Returns 1 rather than the count, since an exit status keeps 8 bits and 256 failures would read
     as 0. */
  return failures == 0 ? 0 : 1;
}
