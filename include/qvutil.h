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

/* ---- Platform and file helpers ----------------------------------------- */

/* ---- Time, identifiers and session names ------------------------------- */

/* ---- Process execution ------------------------------------------------- */

/* ---- Media types and images -------------------------------------------- */

/* ---- Distribution detection and tool installer ------------------------- */

/* ---- Directory tree printer -------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* QVUTIL_H */
