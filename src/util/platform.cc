// Platform and file helpers: the temporary directory, the executable's
// directory, single directories, whole-file reads and Base64 encoding.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qvutil.h"
#include "util/base64.h"
#include "util/fs.h"

namespace {

constexpr size_t kTempDirCapacity = 512;
constexpr size_t kPathCopyMax = 4095;       // bytes of PATH that are searched
constexpr size_t kCandidateCapacity = 1024;  // "<entry>/<name>" candidates
constexpr size_t kCmdlineMax = 511;
constexpr size_t kLinkCapacity = 4096;
constexpr long kMaxReadSize = 104857600;  // 100 MiB
constexpr mode_t kDirMode = 0700;

constexpr const char *kMainExe = "quenvale";
constexpr const char *kAgentExe = "quenvale-agent";
constexpr const char *kMarkerFile = "quenvale-env.txt";


// Filled once with a non-empty value and never changed afterwards; the lock
// keeps concurrent first calls from writing it at the same time (a plain
// pthread lock: taking it cannot throw out of the exported function).
char temp_dir[kTempDirCapacity];
std::atomic<bool> s_temp_dir_ready{false};
pthread_mutex_t s_temp_dir_lock = PTHREAD_MUTEX_INITIALIZER;

// Stores the directory part of `full` (up to its last '/'; a text without
// '/' stays whole) in buf. False when it does not fit: a cut directory
// would name a different place.
bool store_dir_of(std::string_view full, char *buf, size_t size) {
  size_t slash = full.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? full : full.substr(0, slash);
  if (dir.size() >= size) return false;
  memcpy(buf, dir.data(), dir.size());
  buf[dir.size()] = '\0';
  return true;
}

// Calls fn(entry) for each non-empty ':'-separated entry of the first
// kPathCopyMax bytes of path_env until fn returns true.
template <typename Fn>
bool any_path_entry(const char *path_env, Fn fn) {
  std::string_view rest(path_env, strnlen(path_env, kPathCopyMax));
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!entry.empty() && fn(entry)) return true;
  }
  return false;
}

// "<dir>/<name>" into out; false when it does not fit.
bool join(char (&out)[kCandidateCapacity], std::string_view dir, const char *name) {
  int n = snprintf(out, sizeof out, "%.*s/%s", static_cast<int>(dir.size()), dir.data(), name);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// Sets buf to "." (as much as fits) and reports the failed search.
int exe_dir_not_found(char *buf, size_t size) {
  snprintf(buf, size, ".");
  return -1;
}

// The name the process was started with: the first string of
// "/proc/self/cmdline". Empty when it cannot be read.
void read_start_name(char (&out)[kCmdlineMax + 1]) {
  out[0] = '\0';
  qvutil::UniqueFd fd(open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  size_t got = 0;
  while (got < kCmdlineMax) {
    ssize_t n = read(fd.get(), out + got, kCmdlineMax - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out[got] = '\0';  // the first string ends at the first zero byte
}

}  // namespace

namespace qvutil {

int exe_dir_from_start_name(const char *start_name, const char *path_env, char *buf, size_t size) {
  char candidate[kCandidateCapacity];
  if (start_name && *start_name) {
    if (start_name[0] == '/') {
      if (store_dir_of(start_name, buf, size)) return 0;
    } else if (path_env) {
      bool found = any_path_entry(path_env, [&](std::string_view entry) {
        return join(candidate, entry, start_name) && access(candidate, X_OK) == 0 &&
               store_dir_of(candidate, buf, size);
      });
      if (found) return 0;
    }
  }
  // Fallback: a directory on PATH that holds one of the product's
  // executables next to its configuration file.
  if (path_env) {
    for (const char *name : {kMainExe, kAgentExe}) {
      bool found = any_path_entry(path_env, [&](std::string_view entry) {
        char marker[kCandidateCapacity];
        return join(candidate, entry, name) && access(candidate, X_OK) == 0 &&
               join(marker, entry, kMarkerFile) && access(marker, R_OK) == 0 &&
               store_dir_of(candidate, buf, size);
      });
      if (found) return 0;
    }
  }
  return exe_dir_not_found(buf, size);
}

}  // namespace qvutil

extern "C" {

QV_API const char *qv_get_temp_dir(void) {
  if (s_temp_dir_ready.load(std::memory_order_acquire)) return temp_dir;
  pthread_mutex_lock(&s_temp_dir_lock);
  if (!s_temp_dir_ready.load(std::memory_order_relaxed)) {
    const char *env = getenv("TMPDIR");
    if (!env) env = "/tmp";
    // An empty TMPDIR leaves the cache untouched (still the empty text, which
    // other callers may be reading) and is looked up again on the next call.
    if (*env) {
      snprintf(temp_dir, sizeof temp_dir, "%s", env);
      s_temp_dir_ready.store(true, std::memory_order_release);
    }
  }
  pthread_mutex_unlock(&s_temp_dir_lock);
  return temp_dir;
}

QV_API int qv_get_exe_dir(char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  char link[kLinkCapacity];
  ssize_t n = readlink("/proc/self/exe", link, sizeof link);
  if (n > 0 && static_cast<size_t>(n) < sizeof link &&
      store_dir_of(std::string_view(link, static_cast<size_t>(n)), buf, size))
    return 0;
  char start_name[kCmdlineMax + 1];
  read_start_name(start_name);
  return qvutil::exe_dir_from_start_name(start_name, getenv("PATH"), buf, size);
}

QV_API int qv_mkdir(const char *path) {
  if (!path) return -1;
  if (mkdir(path, kDirMode) == 0 || errno == EEXIST) return 0;
  return -1;
}

QV_API int qv_path_exists(const char *path) {
  struct stat st {};
  return path && stat(path, &st) == 0 ? 1 : 0;
}

QV_API int qv_unlink(const char *path) { return path && unlink(path) == 0 ? 0 : -1; }

QV_API unsigned char *qv_read_file(const char *path, size_t *out_size) {
  if (!path || !out_size) {
    QV_LOG_HERE(QV_LOG_DEBUG, "qv_read_file: NULL path or out_size");
    return nullptr;
  }
  QV_LOG_HERE(QV_LOG_DEBUG, "qv_read_file: opening '%s'", path);
  qvutil::UniqueFile f(fopen(path, "rbe"));  // 'e': close-on-exec from the start
  if (!f) {
    QV_LOG_HERE(QV_LOG_DEBUG, "qv_read_file: fopen failed for '%s' (errno=%d)", path, errno);
    return nullptr;
  }
  long size = fseek(f.get(), 0, SEEK_END) == 0 ? ftell(f.get()) : -1;
  fseek(f.get(), 0, SEEK_SET);
  QV_LOG_HERE(QV_LOG_DEBUG, "qv_read_file: file size = %ld bytes", size);
  if (size < 1 || size > kMaxReadSize) {
    QV_LOG_HERE(QV_LOG_DEBUG, "qv_read_file: invalid size %ld (must be 1 to 100MB)", size);
    return nullptr;
  }
  auto *data = static_cast<unsigned char *>(malloc(static_cast<size_t>(size)));
  if (!data) {
    QV_LOG_HERE(QV_LOG_DEBUG, "qv_read_file: malloc failed for %ld bytes", size);
    return nullptr;
  }
  size_t got = fread(data, 1, static_cast<size_t>(size), f.get());
  f.reset();
  if (got != static_cast<size_t>(size)) {
    QV_LOG_HERE(QV_LOG_DEBUG, "qv_read_file: fread returned %zu, expected %ld", got, size);
    free(data);
    return nullptr;
  }
  QV_LOG_HERE(QV_LOG_DEBUG, "qv_read_file: successfully read %zu bytes from '%s'", got, path);
  *out_size = got;
  return data;
}

QV_API char *qv_base64_encode(const unsigned char *data, size_t len) {
  if (!data || len == 0 || len > (SIZE_MAX - 1) / 4 * 3 - 2) return nullptr;
  const size_t out_len = base64_encoded_len(len);
  auto *out = static_cast<char *>(malloc(out_len + 1));
  if (!out) return nullptr;
  out[base64_encode(data, len, out)] = '\0';
  return out;
}

QV_API const char *qv_get_ca_bundle_path(void) { return nullptr; }

QV_API void qv_restore_console_vt(void) {}

}  // extern "C"
