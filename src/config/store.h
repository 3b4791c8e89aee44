// Internals of the configuration store shared by its source files: the
// entry and store records, the default table, and small file helpers.
#pragma once

#include <cstddef>
#include <cstdio>

// Logs with this module's source position.
#define QV_CFG_LOG_AT(level, ...) qv_log_ex((level), __FILE__, __LINE__, __VA_ARGS__)

namespace qvcfg {

constexpr int kTierCount = 5;
constexpr int kTierBuiltin = 0;
constexpr int kTierGlobal = 1;
constexpr int kTierUser = 2;
constexpr int kTierProject = 3;
constexpr int kTierProfile = 4;

constexpr size_t kKeySize = 64;
constexpr size_t kValueSize = 512;
constexpr size_t kDirSize = 512;
constexpr size_t kPathSize = 1024;
constexpr size_t kNameSize = 64;

// The file name of every tier and the folder names under home and project.
inline constexpr const char kEnvFile[] = "quenvale-env.txt";
inline constexpr const char kClaudeDir[] = ".claude";
inline constexpr const char kQuenvaleDir[] = ".quenvale";
inline constexpr const char kProfileDir[] = "quenvale-env";

// One setting: fixed-size key and value and the tier that set it last.
struct config_entry {
  char key[kKeySize];
  char value[kValueSize];
  int tier;
};

struct config_store {
  bool initialized;
  char exe_dir[kDirSize];
  char tier_path[kTierCount][kPathSize];
  bool tier_exists[kTierCount];
  config_entry *entries;
  int count;
  int capacity;
  char active_profile[kNameSize];
};

extern config_store g_cfg;
extern bool g_profile_suppressed;

// A (key, default) pair of the built-in table, closed by {nullptr, nullptr}.
struct default_pair {
  const char *key;
  const char *value;
};
extern const default_pair qv_config_defaults[];
constexpr int kDefaultCount = 278;

// Directories tried for the global file when the executable's directory was
// not found; tests point it elsewhere.
extern const char *const *g_global_fallback_dirs;

// Inserts or updates one entry; 0, or -1 when the array cannot grow.
int set_entry_tier(const char *key, const char *value, int tier);

// The stored value of key (environment not consulted), or null.
const char *stored_value(const char *key);

// Parses one configuration file into the store at the given tier.
void load_file(const char *path, int tier);

// Step of the init that loads the profile named by ACTIVE_PROFILE.
void activate_profile();

// fopen for reading with the descriptor close-on-exec; null when it fails.
FILE *open_read(const char *path);
bool can_read(const char *path);

// The home directory into buf: HOME when set (empty means none), else the
// password database entry of the real user; false when none is known.
bool home_dir(char *buf, size_t size);

// The text logged in place of a sensitive value.
inline constexpr const char kMask[] = "****";
// value, or the mask when key names a secret.
const char *masked(const char *key, const char *value);

// snprintf for texts that are cut to their buffer by design (paths, URLs).
void format_cut(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Copies src into dst of the given size, cut and always terminated.
void copy_cut(char *dst, size_t size, const char *src);

// Puts the store, the profile switch and the derived caches back to their
// state at process start, so that test cases stay independent.
void reset_for_tests();
void reset_derived_for_tests();

}  // namespace qvcfg
