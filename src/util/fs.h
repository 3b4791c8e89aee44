// Internal helpers of the utility library's file functions: owning handles
// for directory and stdio streams, and the debug-log shorthand.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>

#include "qvutil.h"
#include "util/unique_fd.h"

// Logs at a level with this source position, as every utility message does.
#define QV_LOG_HERE(level, ...) qv_log_ex((level), __FILE__, __LINE__, __VA_ARGS__)

namespace qvutil {

struct DirCloser {
  void operator()(DIR *d) const noexcept { closedir(d); }
};
// A directory stream (opendir opens it close-on-exec) closed at scope end.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
  void operator()(FILE *f) const noexcept { fclose(f); }
};
// A stdio stream closed at scope end.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// True for the "." and ".." entries of a directory listing.
inline bool is_dot_entry(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The search behind qv_get_exe_dir once "/proc/self/exe" gave nothing:
// start_name is the name the process was started with (null or empty when
// unknown), path_env the value of PATH (null when unset).
int exe_dir_from_start_name(const char *start_name, const char *path_env, char *buf, size_t size);

}  // namespace qvutil
