// Directory tree printer: logs a directory's contents at DEBUG, one line per
// entry, drawn with box-drawing connectors, directories first.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "qvutil.h"
#include "util/fs.h"

namespace {

constexpr size_t kMaxEntries = 512;
constexpr size_t kNameCapacity = 256;
constexpr size_t kPathCapacity = 512;
constexpr size_t kPrefixCapacity = 256;

constexpr const char *kConnector = "├── ";
constexpr const char *kConnectorLast = "└── ";
constexpr const char *kIndent = "│   ";
constexpr const char *kIndentLast = "    ";

struct TreeEntry {
  char name[kNameCapacity];
  bool is_dir;
};

// One directory on the path from the top of the walk down to the current
// one; a directory met again on this chain closes a cycle of links.
struct OpenDir {
  dev_t dev;
  ino_t ino;
  const OpenDir *up;
};

bool on_chain(const OpenDir *chain, const struct stat &st) {
  for (; chain; chain = chain->up)
    if (chain->dev == st.st_dev && chain->ino == st.st_ino) return true;
  return false;
}

// True when name is one of the comma-separated names of the ignore list.
bool is_ignored(std::string_view name, const char *ignore) {
  if (!ignore) return false;
  std::string_view rest(ignore);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;  // empty names never match
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// "<path>/<name>" into out; false when it does not fit (a cut path would
// name another file).
bool child_path(char (&out)[kPathCapacity], const char *path, const char *name) {
  int n = snprintf(out, sizeof out, "%s%c%s", path, '/', name);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

bool qv_tree_cmp(const TreeEntry &a, const TreeEntry &b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return strcmp(a.name, b.name) < 0;
}

void qv_tree_walk(const char *path, const char *prefix, int depth, int limit, const char *ignore,
                  const OpenDir *up) {
  if (limit > 0 && depth > limit) return;
  qvutil::UniqueDir dir(opendir(path));
  if (!dir) return;
  struct stat self {};
  if (fstat(dirfd(dir.get()), &self) != 0 || on_chain(up, self)) return;
  const OpenDir here{self.st_dev, self.st_ino, up};

  std::vector<TreeEntry> entries;
  char child[kPathCapacity];
  while (struct dirent *e = readdir(dir.get())) {
    if (qvutil::is_dot_entry(e->d_name) || is_ignored(e->d_name, ignore)) continue;
    if (entries.size() == kMaxEntries) break;
    TreeEntry &t = entries.emplace_back();
    snprintf(t.name, sizeof t.name, "%s", e->d_name);
    struct stat st {};
    t.is_dir = child_path(child, path, e->d_name) && stat(child, &st) == 0 && S_ISDIR(st.st_mode);
  }
  dir.reset();
  std::sort(entries.begin(), entries.end(), qv_tree_cmp);

  char child_prefix[kPrefixCapacity];
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry &t = entries[i];
    bool last = i + 1 == entries.size();
    QV_LOG_HERE(QV_LOG_DEBUG, "%s%s%s%s", prefix, last ? kConnectorLast : kConnector, t.name,
                t.is_dir ? "/" : "");
    if (!t.is_dir || !child_path(child, path, t.name)) continue;
    // The indent piece is added whole or not at all, so the prefix stays
    // valid UTF-8.
    int n = snprintf(child_prefix, sizeof child_prefix, "%s%s", prefix, last ? kIndentLast : kIndent);
    if (n < 0 || static_cast<size_t>(n) >= sizeof child_prefix)
      snprintf(child_prefix, sizeof child_prefix, "%s", prefix);
    qv_tree_walk(child, child_prefix, depth + 1, limit, ignore, &here);
  }
}

}  // namespace

extern "C" {

QV_API void qv_debug_tree(const char *dir, int max_depth, const char *ignore) {
  if (qv_log_get_level() < static_cast<int>(QV_LOG_DEBUG)) return;
  char cwd[kPathCapacity];
  if (!dir) {
    if (!getcwd(cwd, sizeof cwd)) return;
    dir = cwd;
  }
  const char *slash = strrchr(dir, '/');
  QV_LOG_HERE(QV_LOG_DEBUG, "%s/", slash ? slash + 1 : dir);
  try {
    qv_tree_walk(dir, "", 1, max_depth, ignore, nullptr);
  } catch (...) {
    // Out of memory for a listing: the tree is only a diagnostic.
  }
}

}  // extern "C"
