/* A minimal C host for the tunnel comparison: starts the tunnels of one
 * configuration file through the flat interface, prints the runtime status
 * whenever it changes and stops the tunnels on SIGTERM or SIGINT. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "quenvale_frp.h"

static volatile sig_atomic_t s_stop;

static void on_signal(int sig) {
  (void)sig;
  s_stop = 1;
}

int main(int argc, char **argv) {
  static char config[65536];
  static char last[16384];
  if (argc != 2) {
    fprintf(stderr, "usage: tunnel_host CONFIG.json\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "r");
  if (!f) {
    perror(argv[1]);
    return 3;
  }
  size_t n = fread(config, 1, sizeof config - 1, f);
  fclose(f);
  config[n] = '\0';

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  if (frp_start(config) != 0) {
    fprintf(stderr, "tunnel_host: %s\n", frp_last_error());
    frp_stop();
    return 3;
  }
  while (!s_stop) {
    const char *st = frp_runtime_status();
    if (strcmp(st, last) != 0) {
      snprintf(last, sizeof last, "%s", st);
      printf("%s\n", st);
      fflush(stdout);
    }
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  frp_stop();
  return 0;
}
