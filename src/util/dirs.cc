// Recursive directory functions: creating every level of a path and
// removing a whole tree without following symbolic links.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "qvutil.h"
#include "util/fs.h"

namespace {

constexpr size_t kMkdirPathMax = 4095;
constexpr size_t kChildPathCapacity = 4096;

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

extern "C" {

QV_API int qv_mkdir_p(const char *path) {
  if (!path || !*path) return -1;
  size_t len = strnlen(path, kMkdirPathMax + 1);
  if (len > kMkdirPathMax) return -1;
  char copy[kMkdirPathMax + 1];
  memcpy(copy, path, len + 1);
  if (is_separator(copy[len - 1])) copy[--len] = '\0';
  // Each intermediate level is attempted; only the last one decides.
  for (size_t i = 1; i < len; ++i) {
    if (!is_separator(copy[i])) continue;
    copy[i] = '\0';
    qv_mkdir(copy);
    copy[i] = '/';
  }
  return qv_mkdir(copy);
}

QV_API int qv_rmrf(const char *path) {
  if (!path || !*path) return -1;
  struct stat st {};
  if (lstat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return qv_unlink(path);  // links are removed, never followed

  int result = 0;
  {
    qvutil::UniqueDir dir(opendir(path));
    if (!dir) return -1;
    char child[kChildPathCapacity];
    while (struct dirent *e = readdir(dir.get())) {
      if (qvutil::is_dot_entry(e->d_name)) continue;
      int n = snprintf(child, sizeof child, "%s/%s", path, e->d_name);
      if (n < 0 || static_cast<size_t>(n) >= sizeof child || qv_rmrf(child) != 0) result = -1;
    }
  }
  return rmdir(path) == 0 ? result : -1;
}

}  // extern "C"
