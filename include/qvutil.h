/* qvutil.h: libqvutil, the general utility library carried by quenvale-frp.
 *
 * Logging, process execution, platform and file helpers, time stamps and
 * identifiers, media helpers, distribution detection and tool installer,
 * the directory tree printer and the clock basics. Functions return 0 for
 * success and -1 for failure unless stated, 1 or 0 for yes/no questions,
 * and answer a null argument with the failure value. None of them is
 * thread-safe against a concurrent change of the same global setting.
 */
#ifndef QVUTIL_H
#define QVUTIL_H

#include <stddef.h>
#include <stdint.h>

#ifndef QV_API
#define QV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Clock and process basics ---------------------------------------- */

/* Sleeps for ms milliseconds (0 to 2147483). Returns 0, or -1 when a signal
 * interrupted the sleep. */
QV_API int qv_sleep_ms(int ms);

/* The id of the calling process. */
QV_API int qv_getpid(void);

/* Local time as "HH:MM:SS" (needs 9 bytes; a smaller buffer of size >= 1
 * receives the empty text). "00:00:00" when the time cannot be converted. */
QV_API void qv_timestamp(char *buf, size_t size);

/* Local date and time as "YYYY-MM-DD HH:MM:SS" (needs 20 bytes, else as
 * qv_timestamp). "0000-00-00 00:00:00" when the time cannot be converted. */
QV_API void qv_timestamp_full(char *buf, size_t size);

/* ---- Logging ----------------------------------------------------------- */

/* Levels: a line of level L is written when L <= the threshold. */
#define QV_LOG_ERROR 0u
#define QV_LOG_WARN  1u
#define QV_LOG_INFO  2u
#define QV_LOG_DEBUG 3u
#define QV_LOG_TRACE 4u

/* Writes "[HH:MM:SS.mmm] LEVEL: message" to the log file (standard error
 * when none is open) and to the mirror file when one is open. */
QV_API void qv_log(unsigned int level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* As qv_log with "[file:line]" after the level; file is shortened to its
 * last path component and may be null (printed as "?"). */
QV_API void qv_log_ex(unsigned int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Replaces the log file (opened for appending, close-on-exec, with a banner
 * line). A null path returns to standard error. 0, or -1 when the file
 * cannot be opened (then standard error is used). */
QV_API int qv_log_set_file(const char *path);

/* The current log file path (first 511 bytes), or null when none is open.
 * Static storage, valid until the next set or close. */
QV_API const char *qv_log_get_file(void);

/* Replaces the mirror file, which receives a copy of every line. A null or
 * empty path closes the mirror and returns 0; -1 when it cannot be opened. */
QV_API int qv_log_set_mirror_file(const char *path);

/* Closes the log file (not the mirror); later lines go to standard error. */
QV_API void qv_log_close(void);

/* Sets the threshold to level when it is 0 to 4; other values are ignored. */
QV_API void qv_log_set_level(unsigned int level);

/* The current threshold, 0 to 4. */
QV_API int qv_log_get_level(void);

/* The five-character name of a level ("ERROR", "WARN ", "INFO ", "DEBUG",
 * "TRACE"), or "?????" beyond 4. Static text. */
QV_API const char *qv_log_level_name(unsigned int level);

/* ---- Log start-up from configuration ----------------------------------- */

/* Builds the configuration store for config_dir (null: the executable's
 * directory; nothing happens when that cannot be found) and sets the log
 * threshold from LOG_LEVEL: "ERROR"/"0" ... "TRACE"/"4", anything else INFO. */
QV_API void qv_log_init(const char *config_dir);

/* ---- Platform and file helpers ----------------------------------------- */

/* The temporary directory: TMPDIR (or "/tmp" when unset), cached on the
 * first call with a non-empty result (at most 511 bytes). Static text. */
QV_API const char *qv_get_temp_dir(void);

/* Writes the directory of the running executable (no trailing '/') into buf.
 * 0 when found; -1 for a null buffer or size 0 (buffer untouched), or when
 * nothing was found (buf then holds "."). */
QV_API int qv_get_exe_dir(char *buf, size_t size);

/* Creates one directory with mode 0700. 0 when created or when the name
 * already exists (whatever it is), -1 otherwise (also for null). */
QV_API int qv_mkdir(const char *path);

/* Creates every level of path ('/' or '\\' separators, at most 4095 bytes).
 * Only the last level's outcome counts: 0 or -1. */
QV_API int qv_mkdir_p(const char *path);

/* 1 when path exists (following symbolic links), else 0 (also for null). */
QV_API int qv_path_exists(const char *path);

/* Removes a file or symbolic link. 0 removed, -1 failed or null. */
QV_API int qv_unlink(const char *path);

/* Removes path and, for a directory, everything beneath it without following
 * symbolic links. Keeps going after failures; 0 only when all was removed. */
QV_API int qv_rmrf(const char *path);

/* Reads a whole file of 1 byte to 100 MiB into a heap buffer (no terminating
 * zero) that the caller frees; *out_size receives its length on success.
 * Null on any failure (logged at DEBUG). */
QV_API unsigned char *qv_read_file(const char *path, size_t *out_size);

/* Standard Base64 (RFC 4648, '=' padding, no line breaks) of len bytes as a
 * zero-terminated heap text that the caller frees; null for null data,
 * len 0 or no memory. */
QV_API char *qv_base64_encode(const unsigned char *data, size_t len);

/* The CA bundle path of the platform: always null here. */
QV_API const char *qv_get_ca_bundle_path(void);

/* Restores the console after a child process: does nothing here. */
QV_API void qv_restore_console_vt(void);

/* ---- Time, identifiers and session names ------------------------------- */

/* Session id "YYYYMMDD-HHMMSS-xxxx" (local time; xxxx = low 16 bits of
 * pid ^ time, hexadecimal). Needs 21 bytes; a smaller buffer of size >= 1
 * receives the empty text. */
QV_API void qv_session_id(char *buf, size_t size);

/* Random version-4 GUID, 36 lower-case characters. Needs 37 bytes; 0, or -1
 * for a null or too small buffer (which receives the empty text). */
QV_API int qv_generate_guid(char *buf, size_t size);

/* Session name "YYYY_MM_DD_<adjective>_<surname>" from the local date and
 * random words. Needs 48 bytes; 0, or -1 with the empty text (logged at
 * ERROR) for a null or too small buffer or a failed time conversion. */
QV_API int qv_generate_session_name(char *buf, size_t size);

/* ---- Process execution ------------------------------------------------- */

/* ---- Media types and images -------------------------------------------- */

/* ---- Distribution detection and tool installer ------------------------- */

/* ---- Directory tree printer -------------------------------------------- */

/* Logs the tree below dir (null: the current directory) at DEBUG, one line
 * per entry with box-drawing connectors, directories first. max_depth <= 0
 * means no limit; ignore is a comma-separated list of names to hide (null or
 * empty: none). Does nothing unless the threshold is DEBUG or higher. */
QV_API void qv_debug_tree(const char *dir, int max_depth, const char *ignore);

#ifdef __cplusplus
}
#endif

#endif /* QVUTIL_H */
