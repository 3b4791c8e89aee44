// Writing one key back into a configuration file: every other byte of the
// file is kept, and the file is replaced atomically so a failed write never
// loses the old one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "config/store.h"
#include "qv_config.h"
#include "qvutil.h"
#include "util/unique_fd.h"

namespace qvcfg {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr mode_t kFileMode = 0600;
constexpr int kMaxLinkDepth = 40;
constexpr int kLevelGlobal = 0;
constexpr int kLevelUser = 1;
constexpr int kLevelProject = 2;

using qvutil::UniqueFd;

enum class Replace { ok, not_writable, failed };

// After a failed open or read: true when path holds no regular file whose
// lines a rewrite would lose (replacing it is judged later), else false with
// errno kept.
bool nothing_to_keep(const char *path) {
  int saved = errno;
  struct stat st {};
  bool regular = stat(path, &st) == 0 && S_ISREG(st.st_mode);
  errno = saved;
  return !regular;
}

// Reads the whole file into content; a file that does not open counts as
// empty, unless it is a regular file that exists: false (errno set) when
// such a file cannot be read in full.
// Throws std::bad_alloc when memory runs out.
bool read_all(const char *path, std::string &content) {
  content.clear();
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return nothing_to_keep(path);
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nothing_to_keep(path);
    if (n == 0) return true;
    content.append(chunk, static_cast<size_t>(n));
  }
}

// The new file content: the first non-comment line that sets key is replaced
// by key=value, every other byte is kept; without such a line the pair is
// appended.
std::string rewrite(std::string_view old, std::string_view key, std::string_view value) {
  std::string line_out;
  line_out.append(key).append("=").append(value).append("\n");
  if (old.empty()) return line_out;
  std::string out;
  out.reserve(old.size() + line_out.size() + 1);
  bool replaced = false;
  size_t pos = 0;
  while (pos < old.size()) {
    size_t nl = old.find('\n', pos);
    size_t end = nl == std::string_view::npos ? old.size() : nl + 1;
    std::string_view line = old.substr(pos, end - pos);
    pos = end;
    if (!replaced) {
      size_t start = line.find_first_not_of(" \t");
      if (start != std::string_view::npos && line[start] != '#') {
        std::string_view rest = line.substr(start);
        if (rest.size() > key.size() && rest.substr(0, key.size()) == key && rest[key.size()] == '=') {
          out += line_out;
          replaced = true;
          continue;
        }
      }
    }
    out.append(line);
  }
  if (!replaced) {
    if (old.back() != '\n') out += '\n';
    out += line_out;
  }
  return out;
}

// Follows a chain of symbolic links to the file they name, so that the link
// itself survives the replacement.
std::string final_target(const char *path) {
  std::string p = path;
  for (int depth = 0; depth < kMaxLinkDepth; depth++) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char buf[PATH_MAX];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) break;
    std::string target(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    if (target[0] != '/' && slash != std::string::npos) target = p.substr(0, slash + 1) + target;
    p = target;
  }
  return p;
}

bool write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the file at path with content, mode 0600: a temporary file in the
// same folder is written, flushed to disk and renamed over the target.
// not_writable: the target or its folder cannot be written (nothing
// changed); failed: writing failed (errno set, old file intact).
Replace replace_file(const char *path, const std::string &content) {
  std::string target = final_target(path);
  struct stat old {};
  bool exists = stat(target.c_str(), &old) == 0;
  if (exists) {
    if (!S_ISREG(old.st_mode)) return Replace::not_writable;
    UniqueFd probe(open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (probe.get() < 0) return Replace::not_writable;
  }
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return Replace::not_writable;

  if (exists) {
    // Keep the owner of a file written on someone's behalf; when that is not
    // permitted the file belongs to the writer, who could write it anyway.
    int chown_rc = fchown(fd.get(), old.st_uid, old.st_gid);
    (void)chown_rc;
  }
  bool ok = fchmod(fd.get(), kFileMode) == 0 && write_all(fd.get(), content) && fsync(fd.get()) == 0;
  int saved = errno;
  if (close(fd.release()) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
    return Replace::failed;
  }
  // Make the rename itself durable.
  UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) fsync(dfd.get());
  return Replace::ok;
}

// A key or value that the line format cannot hold: it would read back as a
// different setting.
bool representable(const char *key, const char *value) {
  if (!*key || strchr(" \t#", key[0]) || strpbrk(key, "=\r\n")) return false;
  return strpbrk(value, "\r\n") == nullptr;
}

// Writes key=value into the file at path by the rewrite rule. A failed write
// is logged here; a target that cannot be written and a lack of memory are
// left to the caller.
Replace persist(const char *path, const char *key, const char *value) {
  Replace result = Replace::failed;
  try {
    std::string old;
    result = read_all(path, old) ? replace_file(path, rewrite(old, key, value)) : Replace::failed;
  } catch (const std::bad_alloc &) {
    return Replace::failed;
  }
  if (result == Replace::failed) qv_log(QV_LOG_ERROR, "config: writing %s failed: %s", path, strerror(errno));
  return result;
}

// The value to write (null becomes empty), or null with an error when the
// pair cannot be written as one line.
const char *writable_value(const char *key, const char *value) {
  if (!value) value = "";
  if (representable(key, value)) return value;
  qv_log(QV_LOG_ERROR, "config: cannot write %s — key or value does not fit one line", key);
  return nullptr;
}

}  // namespace

}  // namespace qvcfg

using namespace qvcfg;

extern "C" {

QV_API int qv_config_write_key(const char *key, const char *value) {
  if (!key || !(value = writable_value(key, value))) return -1;
  qv_config_set(key, value);
  const char *dir = qv_config_get_exe_dir();
  if (!dir || !*dir) {
    qv_log(QV_LOG_ERROR, "config: cannot write — exe_dir not set");
    return -1;
  }
  char path[kPathSize];
  format_cut(path, sizeof path, "%s/%s", dir, kEnvFile);
  if (!can_read(path)) {
    qv_log(QV_LOG_ERROR, "config: cannot open %s for reading", path);
    return -1;
  }
  // A target that cannot be written fails silently here: no override.
  if (persist(path, key, value) != Replace::ok) return -1;
  qv_log(QV_LOG_INFO, "config: wrote %s=%s to %s", key, masked(key, value), path);
  return 0;
}

QV_API int qv_config_write_key_to(const char *key, const char *value, int level) {
  if (!key || !(value = writable_value(key, value))) return -1;
  char path[kPathSize];
  if (level == kLevelGlobal) {
    const char *dir = qv_config_get_exe_dir();
    if (!dir || !*dir) {
      qv_log(QV_LOG_ERROR, "config: cannot write global — exe_dir not set");
      return -1;
    }
    format_cut(path, sizeof path, "%s/%s", dir, kEnvFile);
  } else if (level == kLevelUser) {
    char home[kPathSize];
    if (!home_dir(home, sizeof home)) {
      qv_log(QV_LOG_ERROR, "config: cannot write user — HOME not set");
      return -1;
    }
    char dir[kPathSize];
    format_cut(dir, sizeof dir, "%s/%s", home, kClaudeDir);
    qv_mkdir(dir);  // a failure shows as a file that cannot be written
    format_cut(path, sizeof path, "%s/%s", dir, kEnvFile);
  } else if (level == kLevelProject) {
    qv_mkdir(kQuenvaleDir);
    format_cut(path, sizeof path, "%s/%s", kQuenvaleDir, kEnvFile);
  } else {
    qv_log(QV_LOG_ERROR, "config: invalid level %d", level);
    return -1;
  }

  qv_config_set(key, value);
  Replace result = persist(path, key, value);
  if (result == Replace::not_writable) {
    // The value still applies to this process and the ones it starts.
    setenv(key, value, 1);
    qv_log(QV_LOG_WARN, "config: %s read-only, using runtime override for %s", path, key);
  }
  if (result != Replace::ok) return -1;
  qv_log(QV_LOG_INFO, "config: wrote %s=%s to %s (level=%d)", key, masked(key, value), path, level);
  return 0;
}

QV_API void qv_config_override_exe_dir(const char *dir) {
  if (!dir || !*dir) return;
  copy_cut(g_cfg.exe_dir, kDirSize, dir);
}

}  // extern "C"
