// Clock and process basics: millisecond sleep, process id and the two
// local-time texts that log banners and file names use.
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "qvutil.h"

namespace {

// Reads the time of day as local time; false when the conversion fails.
bool local_now(struct tm *out, long *usec) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  if (usec) *usec = tv.tv_usec;
  return localtime_r(&secs, out) != nullptr;
}

// Writes text when the buffer holds `need` bytes, else the empty text.
template <typename... Args>
void put_fixed(char *buf, size_t size, size_t need, const char *fmt, Args... args) {
  if (!buf || size == 0) return;
  if (size < need) {
    buf[0] = '\0';
    return;
  }
  snprintf(buf, size, fmt, args...);
}

}  // namespace

extern "C" {

QV_API int qv_sleep_ms(int ms) {
  // ms * 1000 in 32 bits: callers keep ms within 0 to 2147483.
  return usleep(static_cast<useconds_t>(static_cast<unsigned>(ms) * 1000u));
}

QV_API int qv_getpid(void) { return static_cast<int>(getpid()); }

QV_API void qv_timestamp(char *buf, size_t size) {
  struct tm tm {};
  if (!local_now(&tm, nullptr)) {
    put_fixed(buf, size, 9, "%s", "00:00:00");
    return;
  }
  put_fixed(buf, size, 9, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

QV_API void qv_timestamp_full(char *buf, size_t size) {
  struct tm tm {};
  if (!local_now(&tm, nullptr)) {
    put_fixed(buf, size, 20, "%s", "0000-00-00 00:00:00");
    return;
  }
  put_fixed(buf, size, 20, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // extern "C"
