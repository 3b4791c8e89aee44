// The process-wide configuration store: building it from the defaults and
// the tier files, the file format, lookups, typed reads and iteration.
#include "config/store.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qv_config.h"
#include "qvutil.h"

namespace qvcfg {

// Keeps all settings in one growing array and fills it in a fixed order: built-in defaults, the
// global, user and project files, then the profile. Files and defaults go through set_entry_tier,
// which overwrites a known key in place, so the last source to mention a key wins and its tier is
// recorded. Value lookups and sets build the store on first use, while the inspection calls only
// report on one already built. A non-empty environment variable beats the stored value at lookup
// time. Returned pointers can lead into the store and go stale when it is rebuilt or the array
// grows.
config_store g_cfg{};
// Kept outside g_cfg so that it survives the memset in init and free.
bool g_profile_suppressed = false;

namespace {

constexpr int kFirstCapacity = 128;
constexpr size_t kLineSize = 1024;
constexpr size_t kPwBufSize = 4096;
constexpr const char kBuiltinLabel[] = "(built-in)";
constexpr const char kNoProfileLabel[] = "(no profile)";
constexpr const char *kDefaultFallbackDirs[] = {"/usr/local/bin", "/usr/bin", nullptr};
constexpr const char *kSensitiveWords[] = {"KEY", "PASS", "SECRET", "TOKEN", "CREDENTIAL"};
// Relative to the current directory, in load order.
constexpr const char *kProjectFiles[] = {".claude/quenvale-env.txt", ".quenvale/quenvale-env.txt"};
constexpr int kTreeDepth = 2;

// Linear and case-sensitive. The pointer holds only until the array next grows, since realloc may
// move it.
config_entry *find_entry(const char *key) {
  for (int i = 0; i < g_cfg.count; i++)
    if (strcmp(g_cfg.entries[i].key, key) == 0) return &g_cfg.entries[i];
  return nullptr;
}

// First position where needle occurs in haystack, ignoring letter case.
const char *qv_strcasestr(const char *haystack, const char *needle) {
  if (!haystack) return nullptr;
  if (!needle || !*needle) return haystack;
  for (const char *h = haystack; *h; h++) {
    const char *a = h;
    const char *b = needle;
    // The loop ends at a mismatch or at the end of either text; needle is found only if b reached
    // its terminator. "api_key" matches "KEY" at offset 4. The casts keep negative char values
    // away from toupper, which is undefined for them.
    while (*a && *b && toupper(static_cast<unsigned char>(*a)) == toupper(static_cast<unsigned char>(*b))) {
      a++;
      b++;
    }
    if (!*b) return h;
  }
  return nullptr;
}

// For a relative path that did not open, logs the folder it should be in and
// what that folder holds.
void show_missing_context(const char *path) {
  if (path[0] == '/') return;
  char dir[kDirSize];
  copy_cut(dir, sizeof dir, path);
  char *slash = strrchr(dir, '/');
  if (!slash) return;
  *slash = '\0';
  // A second component is cut so that the tree starts one level above the file's own folder and
  // shows whether that folder exists: "a/b/c.txt" gives "a", and ".claude/quenvale-env.txt" gives
  // ".".
  slash = strrchr(dir, '/');
  const char *folder = ".";
  if (slash) {
    *slash = '\0';
    folder = dir;
  }
  char resolved[PATH_MAX];
  if (realpath(folder, resolved)) {
    QV_CFG_LOG_AT(QV_LOG_DEBUG, "config: parent folder: %s", resolved);
    qv_debug_tree(resolved, kTreeDepth, nullptr);
  } else {
    qv_debug_tree(folder, kTreeDepth, nullptr);
  }
}

// Records a tier's file, whether it opens, and loads it (a missing file only
// produces the loader's diagnostics).
void load_tier(int tier, const char *path) {
  // The path is recorded even when the file is missing, so qv_config_get_tier_path can still tell
  // where it was expected.
  copy_cut(g_cfg.tier_path[tier], kPathSize, path);
  g_cfg.tier_exists[tier] = can_read(path);
  load_file(path, tier);
}

void load_global_fallback() {
  // Applies only when the directory ended up as ".". A count above kDefaultCount means that the
  // file there added a key outside the defaults, and the search is then skipped.
  if (strcmp(g_cfg.exe_dir, ".") != 0 || g_cfg.count > kDefaultCount) return;
  for (const char *const *dir = g_global_fallback_dirs; dir && *dir; dir++) {
    char path[kPathSize];
    format_cut(path, sizeof path, "%s/%s", *dir, kEnvFile);
    if (!can_read(path)) continue;
    // Later steps build their paths from exe_dir, so the global profile folder and global writes
    // follow the directory found here.
    copy_cut(g_cfg.exe_dir, kDirSize, *dir);
    qv_log(QV_LOG_WARN, "config: exe_dir=\".\", using fallback: %s", *dir);
    load_tier(kTierGlobal, path);
    return;
  }
}

// Returns -1 only when a default cannot be stored; initialized then stays false and the next
// lookup tries again. Missing files are not errors.
int init_store(const char *exe_dir) {
  // Copied first: the argument may point into the store that is rebuilt.
  char dir[kDirSize];
  if (exe_dir) {
    copy_cut(dir, sizeof dir, exe_dir);
  } else if (const char *env = getenv("QV_EXE_DIR"); env && *env) {
    copy_cut(dir, sizeof dir, env);
    qv_log(QV_LOG_INFO, "config: using QV_EXE_DIR override: %s", dir);
  } else if (qv_get_exe_dir(dir, sizeof dir) != 0) {
    copy_cut(dir, sizeof dir, ".");
  }

  // The array must go before the memset, which clears the only pointer to it. Zero count and
  // capacity then let set_entry_tier start a new array.
  free(g_cfg.entries);
  memset(&g_cfg, 0, sizeof g_cfg);
  copy_cut(g_cfg.exe_dir, kDirSize, dir);
  copy_cut(g_cfg.tier_path[kTierBuiltin], kPathSize, kBuiltinLabel);
  g_cfg.tier_exists[kTierBuiltin] = true;

  for (const default_pair *d = qv_config_defaults; d->key; d++)
    if (set_entry_tier(d->key, d->value, kTierBuiltin) != 0) return -1;
  QV_CFG_LOG_AT(QV_LOG_DEBUG, "config: defaults loaded, count=%d cap=%d", g_cfg.count, g_cfg.capacity);

  char path[kPathSize];
  format_cut(path, sizeof path, "%s/%s", g_cfg.exe_dir, kEnvFile);
  load_tier(kTierGlobal, path);
  // Must come before the user file: its test relies on the entry count after the global file, and
  // user values have to overwrite what it loads.
  load_global_fallback();

  char home[kPathSize];
  if (home_dir(home, sizeof home)) {
    format_cut(path, sizeof path, "%s/%s/%s", home, kClaudeDir, kEnvFile);
    load_tier(kTierUser, path);
  }

  // Both project files are loaded if present. The second overwrites keys of the first, and its
  // path is the one that stays recorded.
  for (const char *project : kProjectFiles) {
    if (!can_read(project)) continue;
    copy_cut(g_cfg.tier_path[kTierProject], kPathSize, project);
    g_cfg.tier_exists[kTierProject] = true;
    load_file(project, kTierProject);
  }

  // The label stands until activate_profile replaces it with a real path; tier_exists stays false
  // for it.
  copy_cut(g_cfg.tier_path[kTierProfile], kPathSize, kNoProfileLabel);
  if (!g_profile_suppressed) activate_profile();

  g_cfg.initialized = true;
  qv_log(QV_LOG_INFO, "config: initialized with %d entries from %s", g_cfg.count, g_cfg.exe_dir);
  return 0;
}

void ensure_init() {
  if (!g_cfg.initialized) init_store(nullptr);
}

}  // namespace

const char *const *g_global_fallback_dirs = kDefaultFallbackDirs;

// Copies at most size - 1 bytes: "abcdef" into 4 bytes gives "abc". A null src gives an empty
// string. The two buffers must not overlap, because memcpy is used.
void copy_cut(char *dst, size_t size, const char *src) {
  if (!dst || size == 0) return;
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
}

void format_cut(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, size, fmt, ap);
  va_end(ap);
}

FILE *open_read(const char *path) {
  // "e": the descriptor is close-on-exec from the start, so no child
  // process inherits a configuration file.
  return fopen(path, "re");
}

bool can_read(const char *path) {
  FILE *f = open_read(path);
  if (!f) return false;
  fclose(f);
  return true;
}

bool home_dir(char *buf, size_t size) {
  if (const char *home = getenv("HOME")) {
    copy_cut(buf, size, home);
    return *home != '\0';
  }
  struct passwd pw {};
  struct passwd *found = nullptr;
  char pwbuf[kPwBufSize];
  // getpwuid_r returns 0 with a null result for an unknown user, so both are tested. The strings
  // it finds live in pwbuf, which is why the directory is copied out before returning.
  if (getpwuid_r(getuid(), &pw, pwbuf, sizeof pwbuf, &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return false;
  copy_cut(buf, size, found->pw_dir);
  return true;
}

const char *stored_value(const char *key) {
  const config_entry *e = find_entry(key);
  return e ? e->value : nullptr;
}

const char *masked(const char *key, const char *value) {
  return qv_config_is_sensitive(key) ? kMask : value;
}

int set_entry_tier(const char *key, const char *value, int tier) {
  if (!key) return -1;
  if (!value) value = "";
  // Keys are stored cut to their field, so they are also matched that way:
  // an over-long key read twice stays one entry.
  char cut[kKeySize];
  copy_cut(cut, sizeof cut, key);
  if (config_entry *e = find_entry(cut)) {
    copy_cut(e->value, kValueSize, value);
    // The tier is overwritten without comparing it with the old one: precedence comes from the
    // order of the loads, not from the tier number.
    e->tier = tier;
    return 0;
  }
  if (g_cfg.count == g_cfg.capacity) {
    // Doubling from 128, the 278 defaults take the capacity through 128 and 256 to 512.
    int grown = g_cfg.capacity == 0 ? kFirstCapacity : g_cfg.capacity * 2;
    // The result goes into p first, so a failed realloc leaves the old array, its entries and the
    // capacity as they were.
    void *p = realloc(g_cfg.entries, static_cast<size_t>(grown) * sizeof(config_entry));
    if (!p) return -1;
    g_cfg.entries = static_cast<config_entry *>(p);
    memset(g_cfg.entries + g_cfg.capacity, 0,
           static_cast<size_t>(grown - g_cfg.capacity) * sizeof(config_entry));
    g_cfg.capacity = grown;
  }
  config_entry &e = g_cfg.entries[g_cfg.count];
  copy_cut(e.key, kKeySize, cut);
  copy_cut(e.value, kValueSize, value);
  e.tier = tier;
  g_cfg.count++;
  return 0;
}

void load_file(const char *path, int tier) {
  QV_CFG_LOG_AT(QV_LOG_DEBUG, "config: trying to load: %s", path);
  FILE *f = open_read(path);
  if (!f) {
    QV_CFG_LOG_AT(QV_LOG_DEBUG, "config: fopen FAILED: %s", path);
    show_missing_context(path);
    return;
  }
  QV_CFG_LOG_AT(QV_LOG_DEBUG, "config: loading %s", path);
  char line[kLineSize];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
    // Cuts at the first CR or LF, which covers both line endings and a last line that has none.
    line[strcspn(line, "\r\n")] = '\0';
    // The first '=' splits the line, so "A=b=c" stores "b=c" under A. Blanks before the key are
    // skipped; those around '=' stay part of the key and the value.
    char *eq = strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    const char *key = line + strspn(line, " \t");
    if (!*key) continue;
    set_entry_tier(key, eq + 1, tier);  // a setting that does not fit is dropped
  }
  fclose(f);
}

void reset_for_tests() {
  free(g_cfg.entries);
  memset(&g_cfg, 0, sizeof g_cfg);
  g_profile_suppressed = false;
  g_global_fallback_dirs = kDefaultFallbackDirs;
  reset_derived_for_tests();
}

}  // namespace qvcfg

using namespace qvcfg;

extern "C" {

QV_API int qv_config_init(const char *exe_dir) { return init_store(exe_dir); }

// Rebuilds from the directory in use, including an override or a fallback, without searching for
// it again. Values that were only set in memory are lost.
QV_API int qv_config_reload(void) {
  if (!g_cfg.initialized) return init_store(nullptr);
  char dir[kDirSize];
  copy_cut(dir, sizeof dir, g_cfg.exe_dir);
  return init_store(dir);
}

QV_API void qv_config_free(void) {
  free(g_cfg.entries);
  memset(&g_cfg, 0, sizeof g_cfg);
}

// The result points into the environment or the store, so the caller must not free it. An empty
// variable counts as unset and falls through to the stored value.
QV_API const char *qv_config_get(const char *key) {
  if (!key) return nullptr;
  ensure_init();
  if (const char *env = getenv(key); env && *env) return env;
  const config_entry *e = find_entry(key);
  return e ? e->value : nullptr;
}

QV_API int qv_config_get_int(const char *key, int def) {
  const char *v = qv_config_get(key);
  if (!v || !*v) return def;
  char *end = nullptr;
  long n = strtol(v, &end, 10);
  // No digits were read, so def applies. Trailing text is ignored: "30s" gives 30.
  if (end == v) return def;
  return static_cast<int>(n);
}

QV_API bool qv_config_get_bool(const char *key, bool def) {
  const char *v = qv_config_get(key);
  if (!v) return def;
  // One character decides here, so "yes" and "Y" are both true. "on" and "off" share their first
  // letter and need a full comparison. An empty value or unknown word gives def.
  if (v[0] == 'y' || v[0] == 'Y' || v[0] == '1') return true;
  if (!strcmp(v, "true") || !strcmp(v, "on") || !strcmp(v, "TRUE")) return true;
  if (v[0] == '0' || v[0] == 'n' || v[0] == 'N') return false;
  if (!strcmp(v, "false") || !strcmp(v, "off") || !strcmp(v, "FALSE")) return false;
  return def;
}

// Changes memory only. A known key keeps its recorded tier, a new one is filed as built-in, and a
// non-empty environment variable still hides the value from qv_config_get.
QV_API int qv_config_set(const char *key, const char *value) {
  if (!key) return -1;
  ensure_init();
  // Matched as stored: an over-long key names the entry it was cut to.
  char cut[kKeySize];
  copy_cut(cut, sizeof cut, key);
  if (config_entry *e = find_entry(cut)) {
    copy_cut(e->value, kValueSize, value ? value : "");
    return 0;
  }
  return set_entry_tier(key, value, kTierBuiltin);
}

// The word may stand anywhere in the key and in any case, so "api_token_file" counts as sensitive
// too.
QV_API bool qv_config_is_sensitive(const char *key) {
  if (!key) return false;
  for (const char *word : kSensitiveWords)
    if (qv_strcasestr(key, word)) return true;
  return false;
}

QV_API const char *qv_config_get_exe_dir(void) { return g_cfg.initialized ? g_cfg.exe_dir : nullptr; }

QV_API int qv_config_count(void) { return g_cfg.initialized ? g_cfg.count : 0; }

// g_cfg.entries is read anew for each call, so the loop survives a callback that makes the array
// move; the key and value pointers that callback received do not.
QV_API int qv_config_foreach(qv_config_entry_fn fn, void *user) {
  if (!g_cfg.initialized || !fn) return 0;
  // The count is read again after every call: entries added by the callback
  // are visited too.
  for (int i = 0; i < g_cfg.count; i++) fn(g_cfg.entries[i].key, g_cfg.entries[i].value, user);
  return g_cfg.count;
}

QV_API int qv_config_get_tier(const char *key) {
  if (!key || !g_cfg.initialized) return -1;
  const config_entry *e = find_entry(key);
  return e ? e->tier : -1;
}

QV_API const char *qv_config_get_tier_path(int tier) {
  if (!g_cfg.initialized || tier < 0 || tier >= kTierCount || !g_cfg.tier_path[tier][0])
    return nullptr;
  return g_cfg.tier_path[tier];
}

QV_API bool qv_config_tier_exists(int tier) {
  return g_cfg.initialized && tier >= 0 && tier < kTierCount && g_cfg.tier_exists[tier];
}

// A negative tier selects every entry. The result is the number of calls made, not the size of the
// store.
QV_API int qv_config_foreach_tier(int tier, qv_config_tier_fn fn, void *user) {
  if (!g_cfg.initialized || !fn || g_cfg.count == 0) return 0;
  int calls = 0;
  for (int i = 0; i < g_cfg.count; i++) {
    const config_entry &e = g_cfg.entries[i];
    if (tier >= 0 && e.tier != tier) continue;
    fn(e.key, e.value, e.tier, user);
    calls++;
  }
  return calls;
}

QV_API int qv_config_path(const char *dir, const char *name, char *buf, size_t size) {
  if (!dir || !name || !buf || size == 0) return -1;
  int n = snprintf(buf, size, "%s/%s", dir, name);
  // snprintf returns the full length without the terminator, so n equal to size already means a
  // cut: "a/bcdefg" needs 9 bytes, not 8. Unlike format_cut, a cut path is an error here.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    qv_log(QV_LOG_WARN, "config: path too long for %s/%s", dir, name);
    return -1;
  }
  return 0;
}

// Reads the file directly, without the store or the environment. Returns 0 when found, -1 for bad
// arguments or a file that does not open, and -2 when the key is absent; out is written only on 0.
// The first matching line wins, whereas load_file lets the last one win.
QV_API int qv_config_read(const char *path, const char *key, char *out, size_t size) {
  if (!path || !key || !out || size == 0) return -1;
  FILE *f = open_read(path);
  if (!f) {
    QV_CFG_LOG_AT(QV_LOG_DEBUG, "config: cannot open %s", path);
    return -1;
  }
  size_t klen = strlen(key);
  char line[kLineSize];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
    line[strcspn(line, "\r\n")] = '\0';
    // The '=' test stops "PORT" from matching "PORT_MAX=1". It stays inside the line, because
    // equal prefixes mean at least klen characters come before the terminator.
    if (strncmp(line, key, klen) != 0 || line[klen] != '=') continue;
    fclose(f);
    copy_cut(out, size, line + klen + 1);
    QV_CFG_LOG_AT(QV_LOG_TRACE, "config: %s=%s (from %s)", key, masked(key, out), path);
    return 0;
  }
  fclose(f);
  QV_CFG_LOG_AT(QV_LOG_TRACE, "config: key '%s' not found in %s", key, path);
  return -2;
}

}  // extern "C"
