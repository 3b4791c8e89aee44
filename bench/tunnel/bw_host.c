/* A host for the bandwidth limit figures: one tcp proxy run through the
 * client interface with a bandwidth limit, which prints {"connected":1}
 * once the proxy is registered and stops on SIGTERM or SIGINT.
 *
 * usage: bw_host TOKEN_FILE SERVER_PORT LOCAL_PORT REMOTE_PORT LIMIT MODE TCP_MUX
 * (the token is the file's first line; LIMIT as "256KB", MODE "client" or
 * "server", TCP_MUX 0 or 1). */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qv_frp.h"

static volatile sig_atomic_t s_stop;

static void on_signal(int sig) {
  (void)sig;
  s_stop = 1;
}

static void *run(void *client) {
  qv_frp_run((qv_frp_client *)client);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: bw_host TOKEN_FILE SERVER_PORT LOCAL_PORT REMOTE_PORT LIMIT MODE TCP_MUX\n");
    return 2;
  }
  char token[256] = "";
  FILE *f = fopen(argv[1], "r");
  if (!f || !fgets(token, sizeof token, f)) {
    perror(argv[1]);
    if (f) fclose(f);
    return 3;
  }
  fclose(f);
  token[strcspn(token, "\r\n")] = '\0';

  qv_frp_options o;
  memset(&o, 0, sizeof o);
  o.server_addr = "127.0.0.1";
  o.server_port = atoi(argv[2]);
  o.token = token;
  o.proxy_name = "bandwidth";
  o.proxy_type = "tcp";
  o.local_ip = "127.0.0.1";
  o.local_port = atoi(argv[3]);
  o.remote_port = atoi(argv[4]);
  qv_frp_client *c = NULL;
  if (qv_frp_open(&c, &o) != QV_FRP_OK) {
    fprintf(stderr, "bw_host: qv_frp_open failed\n");
    return 3;
  }
  if (qv_frp_set_bandwidth_limit(c, argv[5]) != QV_FRP_OK ||
      qv_frp_set_bandwidth_limit_mode(c, argv[6]) != QV_FRP_OK ||
      qv_frp_set_tcp_mux(c, atoi(argv[7])) != QV_FRP_OK) {
    fprintf(stderr, "bw_host: %s\n", qv_frp_strerror(c));
    qv_frp_close(&c);
    return 3;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  pthread_t t;
  if (pthread_create(&t, NULL, run, c) != 0) {
    qv_frp_close(&c);
    return 3;
  }
  int said = 0;
  while (!s_stop) {
    if (!said && qv_frp_state(c) == 1) {
      printf("{\"connected\":1}\n");
      fflush(stdout);
      said = 1;
    }
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  qv_frp_stop(c);
  pthread_join(t, NULL);
  qv_frp_close(&c);
  return 0;
}
