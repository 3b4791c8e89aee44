// Process-wide leveled logging: one threshold, an optional log file (else
// standard error) and an optional mirror file that receives every line.
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qvutil.h"

namespace {

constexpr std::array<const char *, 5> level_names = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

constexpr size_t kLogPathSize = 512;

// Closes a destination (never standard error) and clears its path.
void close_target(FILE *&file, char (&path)[kLogPathSize]) {
  if (file && file != stderr) fclose(file);
  file = nullptr;
  path[0] = '\0';
}

// Opens `p` for appending (close-on-exec), keeps at most 511 bytes of the
// path and writes the banner; false leaves the destination closed.
bool open_target(FILE *&file, char (&path)[kLogPathSize], const char *p, const char *banner) {
  close_target(file, path);
  FILE *f = fopen(p, "ae");
  if (!f) return false;
  fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
  file = f;
  snprintf(path, sizeof path, "%s", p);
  char when[32];
  qv_timestamp_full(when, sizeof when);
  fprintf(file, banner, when);
  fflush(file);
  return true;
}

}  // namespace

// The threshold is read by every logging thread, so it is atomic; the
// destinations change only while no other thread logs.
std::atomic<unsigned> g_log_level{QV_LOG_INFO};
static FILE *g_log_file = nullptr;
static char g_log_path[kLogPathSize];
static FILE *g_mirror_log_file = nullptr;
static char g_mirror_log_path[kLogPathSize];

namespace {

void time_text(char (&out)[16]) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) {
    snprintf(out, sizeof out, "00:00:00.000");
    return;
  }
  snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(tv.tv_usec / 1000));
}

// What follows the last '/' and then the last backslash; a separator in the
// first position does not shorten the name.
const char *short_name(const char *file) {
  if (!file) return "?";
  const char *name = file;
  const char *slash = strrchr(name, '/');
  if (slash && slash != file) name = slash + 1;
  const char *back = strrchr(name, '\\');
  if (back && back != file) name = back + 1;
  return name;
}

void write_line(unsigned level, const char *file, int line, bool with_place, const char *fmt,
                va_list ap) {
  char when[16];
  time_text(when);
  const char *name = qv_log_level_name(level);
  FILE *target = g_log_file ? g_log_file : stderr;
  FILE *mirror = g_mirror_log_file;
  const char *where = with_place ? short_name(file) : nullptr;

  auto prefix = [&](FILE *out) {
    if (with_place)
      fprintf(out, "[%s] %s [%s:%d]: ", when, name, where, line);
    else
      fprintf(out, "[%s] %s: ", when, name);
  };
  prefix(target);
  if (mirror) prefix(mirror);

  va_list copy;
  va_copy(copy, ap);
  vfprintf(target, fmt, ap);
  if (mirror) vfprintf(mirror, fmt, copy);
  va_end(copy);

  fputc('\n', target);
  if (mirror) fputc('\n', mirror);
  fflush(target);
  if (mirror) fflush(mirror);
}

}  // namespace

extern "C" {

QV_API void qv_log(unsigned int level, const char *fmt, ...) {
  if (level > g_log_level.load(std::memory_order_relaxed) || !fmt) return;
  va_list ap;
  va_start(ap, fmt);
  write_line(level, nullptr, 0, false, fmt, ap);
  va_end(ap);
}

QV_API void qv_log_ex(unsigned int level, const char *file, int line, const char *fmt, ...) {
  if (level > g_log_level.load(std::memory_order_relaxed) || !fmt) return;
  va_list ap;
  va_start(ap, fmt);
  write_line(level, file, line, true, fmt, ap);
  va_end(ap);
}

QV_API int qv_log_set_file(const char *path) {
  close_target(g_log_file, g_log_path);
  if (!path) return 0;
  return open_target(g_log_file, g_log_path, path, "\n# Log session started: %s\n") ? 0 : -1;
}

QV_API const char *qv_log_get_file(void) {
  return g_log_file ? g_log_path : nullptr;
}

QV_API int qv_log_set_mirror_file(const char *path) {
  close_target(g_mirror_log_file, g_mirror_log_path);
  if (!path || !*path) return 0;
  return open_target(g_mirror_log_file, g_mirror_log_path, path,
                     "\n# Mirror log session started: %s\n") ? 0 : -1;
}

QV_API void qv_log_close(void) { close_target(g_log_file, g_log_path); }

QV_API void qv_log_set_level(unsigned int level) {
  if (level <= QV_LOG_TRACE) g_log_level.store(level, std::memory_order_relaxed);
}

QV_API int qv_log_get_level(void) {
  return static_cast<int>(g_log_level.load(std::memory_order_relaxed));
}

QV_API const char *qv_log_level_name(unsigned int level) {
  return level < level_names.size() ? level_names[level] : "?????";
}

}  // extern "C"
