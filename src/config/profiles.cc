// Profiles: named extra configuration files in the "quenvale-env" folder of
// each file tier, read over every regular tier as the profile tier.
#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "config/store.h"
#include "qv_config.h"
#include "qvutil.h"

namespace qvcfg {

namespace {

// Finds, lists and loads named profiles. Activation runs near the end of the store's init: it
// takes the wanted name from the environment or the store, resolves it to a file and loads that
// file over the entries set before. Resolving tries project, user, then global and stops at the
// first readable file; listing walks the folders the other way and keeps the highest tier for each
// name, so both prefer the more specific folder. They share g_cfg for the executable's directory.
constexpr const char kProfileExt[] = ".txt";
constexpr size_t kProfileExtLen = sizeof kProfileExt - 1;
constexpr size_t kMaxNameLen = kNameSize - 1;

// Tiers in the order their profile folders are listed.
constexpr int tiers[] = {kTierGlobal, kTierUser, kTierProject};

// A name becomes one component of a path, so separators and ".." are refused: "a.b" passes, "a..b"
// does not. The length is separate because the listing tests a file name with its extension still
// attached.
bool valid_name(const char *name, size_t len) {
  if (len == 0 || len > kMaxNameLen) return false;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!isprint(c) || c == ' ' || c == '/' || c == ':' || c == '\\') return false;
    if (c == '.' && i + 1 < len && name[i + 1] == '.') return false;
  }
  return true;
}

// The profile folder of a tier into buf; false when the tier has none.
bool profile_dir(int tier, char *buf, size_t size) {
  switch (tier) {
    case kTierProject:
      format_cut(buf, size, "%s/%s", kQuenvaleDir, kProfileDir);
      return true;
    case kTierUser: {
      char home[kPathSize];
      if (!home_dir(home, sizeof home)) return false;
      format_cut(buf, size, "%s/%s/%s", home, kClaudeDir, kProfileDir);
      return true;
    }
    case kTierGlobal:
      // exe_dir is empty until the store is built, so resolving before that skips the global
      // folder.
      if (!g_cfg.exe_dir[0]) return false;
      format_cut(buf, size, "%s/%s", g_cfg.exe_dir, kProfileDir);
      return true;
    default:
      return false;
  }
}

int profile_cmp(const void *a, const void *b) {
  return strcmp(static_cast<const profile_info *>(a)->name, static_cast<const profile_info *>(b)->name);
}

}  // namespace

// Runs before the store is marked initialized, so it reads through stored_value; qv_config_get
// would start the init again.
void activate_profile() {
  const char *name = getenv("ACTIVE_PROFILE");
  if (!name || !*name) name = stored_value("ACTIVE_PROFILE");
  if (!name || !*name) return;
  // The name may live in the store, which loading the profile can move.
  char wanted[kValueSize];
  copy_cut(wanted, sizeof wanted, name);
  char path[kPathSize];
  if (qv_config_profile_resolve(wanted, path, sizeof path) < 0) {
    qv_log(QV_LOG_WARN, "config: ACTIVE_PROFILE='%s' not found in any quenvale-env/ dir", wanted);
    return;
  }
  copy_cut(g_cfg.active_profile, kNameSize, wanted);
  copy_cut(g_cfg.tier_path[kTierProfile], kPathSize, path);
  g_cfg.tier_exists[kTierProfile] = true;
  // An ACTIVE_PROFILE line inside the profile is stored but does not load a further profile.
  load_file(path, kTierProfile);
  qv_log(QV_LOG_INFO, "config: profile '%s' active (%s)", g_cfg.active_profile, path);
}

}  // namespace qvcfg

using namespace qvcfg;

extern "C" {

QV_API int qv_config_profile_resolve(const char *name, char *out, size_t size) {
  if (!name || !out || size == 0 || !valid_name(name, strlen(name))) return -1;
  for (int tier : {kTierProject, kTierUser, kTierGlobal}) {
    char dir[kPathSize];
    if (!profile_dir(tier, dir, sizeof dir)) continue;
    char path[kPathSize];
    format_cut(path, sizeof path, "%s/%s%s", dir, name, kProfileExt);
    if (!can_read(path)) continue;
    copy_cut(out, size, path);
    return tier;
  }
  return -1;
}

QV_API int qv_config_profile_list(profile_info *rows, int max) {
  if (!rows || max <= 0) return 0;
  // The global folder is derived from exe_dir, which only the init fills in.
  if (!g_cfg.initialized) qv_config_init(nullptr);
  int filled = 0;
  for (int tier : tiers) {
    char dir[kPathSize];
    if (!profile_dir(tier, dir, sizeof dir)) continue;
    DIR *d = opendir(dir);  // opened close-on-exec by the C library
    if (!d) continue;
    while (const dirent *e = readdir(d)) {
      const char *n = e->d_name;
      size_t len = strlen(n);
      if (n[0] == '.' || len <= kProfileExtLen || strcmp(n + len - kProfileExtLen, kProfileExt) != 0)
        continue;
      size_t name_len = len - kProfileExtLen;
      if (!valid_name(n, name_len)) continue;
      char name[kNameSize];
      memcpy(name, n, name_len);
      name[name_len] = '\0';
      profile_info *row = nullptr;
      for (int i = 0; i < filled; i++)
        if (strcmp(rows[i].name, name) == 0) row = &rows[i];
      if (row) {
        // With "dev" in the user and project folders, one row remains, raised from tier 2 to 3.
        // This also works once rows is full; only new names are dropped then.
        if (tier > row->tier) row->tier = tier;
      } else if (filled < max) {
        copy_cut(rows[filled].name, sizeof rows[filled].name, name);
        rows[filled].tier = tier;
        filled++;
      }
    }
    closedir(d);
  }
  if (filled > 1) qsort(rows, static_cast<size_t>(filled), sizeof(profile_info), profile_cmp);
  return filled;
}

QV_API const char *qv_config_profile_active(void) {
  return g_cfg.initialized && g_cfg.active_profile[0] ? g_cfg.active_profile : nullptr;
}

// Takes effect at the next init or reload; a profile already loaded stays.
QV_API void qv_config_profile_suppress(bool suppressed) { g_profile_suppressed = suppressed; }

}  // extern "C"
