/* A tiny host built against an installed quenvale-frp: it checks a
 * configuration, starts one tunnel towards a port where nothing listens,
 * reads the status and stops. */
#include <stdio.h>
#include <string.h>

#include <quenvale_frp.h>
#include <qv_frp.h>

int main(void) {
  const char *cfg = "{\"server_addr\":\"127.0.0.1\",\"server_port\":1,\"name\":\"host\",\"local_port\":8080}";
  if (strcmp(frp_version(), "0.68.1") != 0) return 1;
  if (frp_check_config("{\"server_addr\":\"127.0.0.1\"}") != -1 ||
      strcmp(frp_last_error(), "proxy 'tunnel1': local_port is required") != 0)
    return 2;
  if (frp_start(cfg) != 0 || frp_status() != 1) return 3;
  if (!strstr(frp_runtime_status(), "\"name\":\"host\"")) return 4;
  frp_stop();
  if (frp_status() != 0 || strcmp(qv_frp_strerror(NULL), "null client") != 0) return 5;
  printf("host ok %s\n", frp_version());
  return 0;
}
