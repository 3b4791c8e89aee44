/* qv_config.h: the layered configuration store of libqvutil.
 *
 * Settings come from built-in defaults and "quenvale-env.txt" files in the
 * global, user, project and profile tiers; an environment variable of the
 * same name overrides every tier. The store builds itself on first use and
 * is meant to be set up by one thread before others read it.
 */
#ifndef QV_CONFIG_H
#define QV_CONFIG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifndef QV_API
#define QV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Tiers, lowest first; a value read from a higher tier wins. */
#define QV_CONFIG_TIER_BUILTIN 0
#define QV_CONFIG_TIER_GLOBAL  1
#define QV_CONFIG_TIER_USER    2
#define QV_CONFIG_TIER_PROJECT 3
#define QV_CONFIG_TIER_PROFILE 4

/* Callbacks of the two iteration functions. */
typedef void (*qv_config_entry_fn)(const char *key, const char *value, void *user);
typedef void (*qv_config_tier_fn)(const char *key, const char *value, int tier, void *user);

/* ---- Store, tiers and file format ----------------------------------- */

/* Rebuilds the store: defaults, then the global, user, project and profile
 * files. A null exe_dir means QV_EXE_DIR, else the executable's directory.
 * 0, or -1 when memory for the defaults runs out. */
QV_API int qv_config_init(const char *exe_dir);

/* Rebuilds the store from the exe directory it already holds (or as
 * qv_config_init(NULL) when not built). Returns what the init returns. */
QV_API int qv_config_reload(void);

/* Drops every entry; the store is unbuilt again. */
QV_API void qv_config_free(void);

/* The value of key: a non-empty environment variable of that name, else the
 * stored value, else null. Builds the store on first use. The text belongs to
 * the store (valid until its next change) or to the environment. */
QV_API const char *qv_config_get(const char *key);

/* qv_config_get parsed as a base-10 integer (strtol rules); def when unset,
 * empty or without digits. */
QV_API int qv_config_get_int(const char *key, int def);

/* qv_config_get read as a switch (y/Y/1..., true, on, TRUE; 0/n/N..., false,
 * off, FALSE); def for anything else and when unset. */
QV_API bool qv_config_get_bool(const char *key, bool def);

/* Sets key in memory only (a null value is ""): an existing key keeps its
 * tier, a new one is appended at tier 0. 0, or -1 when out of memory. */
QV_API int qv_config_set(const char *key, const char *value);

/* Whether key names a secret (contains KEY, PASS, SECRET, TOKEN or
 * CREDENTIAL, any case); such values are logged as "****". */
QV_API bool qv_config_is_sensitive(const char *key);

/* The store's exe directory, or null when not built. */
QV_API const char *qv_config_get_exe_dir(void);

/* Number of entries, 0 when not built. */
QV_API int qv_config_count(void);

/* Calls fn for every entry in store order (stored values, unmasked).
 * Returns the entry count, 0 when not built or fn is null. */
QV_API int qv_config_foreach(qv_config_entry_fn fn, void *user);

/* The tier of key's last assignment, -1 when absent or not built. */
QV_API int qv_config_get_tier(const char *key);

/* The file path or label recorded for a tier (0 to 4), or null. */
QV_API const char *qv_config_get_tier_path(int tier);

/* Whether a tier's file was found. */
QV_API bool qv_config_tier_exists(int tier);

/* Calls fn for each entry of one tier (every entry when tier < 0).
 * Returns the number of calls. */
QV_API int qv_config_foreach_tier(int tier, qv_config_tier_fn fn, void *user);

/* Formats "dir/name" into buf. 0, or -1 (with a warning when too long). */
QV_API int qv_config_path(const char *dir, const char *name, char *buf, size_t size);

/* Reads one key straight from one file (first "KEY=" line at column 0).
 * 0 with the value in out, -1 when the file does not open, -2 not found. */
QV_API int qv_config_read(const char *path, const char *key, char *out, size_t size);

/* ---- Profiles --------------------------------------------------------- */

/* One row of qv_config_profile_list. */
typedef struct profile_info {
  char name[64]; /* profile name, NUL-terminated */
  int tier;      /* highest tier (1 to 3) whose profile directory holds it */
} profile_info;

/* Finds the file of profile name (project, then user, then global
 * "quenvale-env" directory). Returns its tier (3, 2, 1) with the path in
 * out, or -1 for an invalid name or when none exists. */
QV_API int qv_config_profile_resolve(const char *name, char *out, size_t size);

/* Fills up to max rows with the available profiles, sorted by name.
 * Returns the number of rows. Builds the store on first use. */
QV_API int qv_config_profile_list(profile_info *rows, int max);

/* The loaded profile's name, or null. Store-owned text. */
QV_API const char *qv_config_profile_active(void);

/* While set, later inits and reloads load no profile. */
QV_API void qv_config_profile_suppress(bool suppressed);

/* ---- Writing keys ----------------------------------------------------- */

/* Sets key in the store and in the existing global file beside the
 * executable (a null value is ""). 0, or -1 on any failure. */
QV_API int qv_config_write_key(const char *key, const char *value);

/* Sets key in the store and in the file of a write level (0 global, 1 user,
 * 2 project), creating the directory when needed. When the file cannot be
 * written the key becomes an environment override and -1 is returned. */
QV_API int qv_config_write_key_to(const char *key, const char *value, int level);

/* Points the global tier at dir (not reloaded); null or empty is ignored. */
QV_API void qv_config_override_exe_dir(const char *dir);

/* ---- Derived settings ------------------------------------------------- */

/* Changes to STARTUP_DIR ("~/" expanded). 0 when changed, else -1. */
QV_API int qv_config_apply_startup_dir(void);

/* The branch named by the index file at QUENVALE_INDEX_URL, fetched once per
 * process; "qv" when that fails. Never null or empty; library-owned. */
QV_API const char *qv_config_resolve_branch(void);

/* "base/branch/file" of the distribution archive, cached once resolved;
 * empty when QUENVALE_DIST_BASE_URL is not set. Library-owned. */
QV_API const char *qv_config_resolve_dist_url(void);

/* The directory of the user's code repositories, written into buf (and
 * returned), or a static empty text when none is found. */
QV_API const char *qv_config_codebases_base(char *buf, size_t size);

/* Parses a context size such as "200K" or "1M". 0 with *out set, -1 when
 * not a size, -2 when outside 10000 to 2000000. */
QV_API int qv_config_parse_context_size(const char *text, int *out);

#ifdef __cplusplus
}
#endif

#endif /* QV_CONFIG_H */
