/* A resolver that takes its time, for the tunnel comparison: preloaded into
 * the tunnel host, it answers getaddrinfo for the name in QV_SLOW_NAME as
 * 127.0.0.1, the first lookup at once and every later one after
 * QV_SLOW_MS milliseconds (default 3000), as a name server that has gone
 * slow once the tunnel runs. Every other name goes to the system's lookup. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*lookup_fn)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

static atomic_int s_calls;

/* Exported whatever the tree's default visibility, so that it comes first. */
__attribute__((visibility("default"))) int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res) {
  lookup_fn real = (lookup_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  const char *slow = getenv("QV_SLOW_NAME");
  if (!real) return EAI_SYSTEM;
  if (!slow || !node || strcmp(node, slow) != 0) return real(node, service, hints, res);
  if (atomic_fetch_add(&s_calls, 1) == 0) return real("127.0.0.1", service, hints, res);
  const char *ms_text = getenv("QV_SLOW_MS");
  long ms = ms_text ? atol(ms_text) : 3000;
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
  return real("127.0.0.1", service, hints, res);
}
