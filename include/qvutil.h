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
#include <stdio.h>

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

/* Shell command lines run as /bin/sh -c; exit codes: the child's exit status
 * (0 to 255), -1 when a signal ended it, 127 when it could not be run.
 * Capture results: 0 ok (whatever the exit code), -1 no memory, -2 no command
 * or a pipe, process or stream failed, -3 time-out (nothing stored). */

/* Runs cmd and captures its standard output (with timeout_ms > 0 also its
 * standard error, and the command is killed once the time is up). *out gets
 * a zero-terminated heap buffer the caller frees (null out: only the length
 * is stored); the length excludes the terminator, output may hold zeros. */
QV_API int qv_exec(const char *cmd, char **out, size_t *out_len, int *exit_code, int timeout_ms);

/* As qv_exec with input fed to the command's standard input while its output
 * and error are read; timeout_ms > 0 bounds the whole run. A null or empty
 * input makes it exactly qv_exec. */
QV_API int qv_exec_with_stdin(const char *cmd, const char *input, char **out, size_t *out_len,
                              int *exit_code, int timeout_ms);

/* A command whose output is read piece by piece. */
typedef struct qv_exec_stream qv_exec_stream;

/* Starts cmd and stores its handle in *handle: 0, -1 no memory, -2 null
 * argument or start failure. */
QV_API int qv_exec_stream_open(const char *cmd, qv_exec_stream **handle);

/* Reads up to size bytes (waits until that many arrived or the output
 * ended): the byte count, 0 at the end, -1 on error or a null/empty argument. */
QV_API int qv_exec_stream_read(qv_exec_stream *handle, char *buf, size_t size);

/* Reaps the command, stores its exit code when asked, frees the handle and
 * sets *handle to null. Does nothing for a null pointer or handle. */
QV_API void qv_exec_stream_close(qv_exec_stream **handle, int *exit_code);

/* Read stream of cmd's standard output (close with qv_pclose_no_window), or
 * null (also for a null command). */
QV_API FILE *qv_popen_no_window(const char *cmd);

/* As qv_popen_no_window for "cmd < 'input_path' 2>&1" (the path quoted as one
 * literal shell word). Null for null arguments or a line over 8191 bytes,
 * which is never run shortened. */
QV_API FILE *qv_popen_no_window_with_stdin(const char *cmd, const char *input_path);

/* Closes a stream from the two functions above: the raw wait status, or -1
 * for a null stream. */
QV_API int qv_pclose_no_window(FILE *stream);

/* No process handle exists on this platform: always null. */
QV_API void *qv_popen_get_process_handle(FILE *stream);

/* Runs cmd in the foreground with the inherited standard streams: its exit
 * code, or -1 on failure or a null command. */
QV_API int qv_system_safe(const char *cmd);
/* Same as qv_system_safe. */
QV_API int qv_system_no_window(const char *cmd);
/* Same as qv_system_safe. */
QV_API int qv_system_interactive(const char *cmd);

/* Runs argv[0] (searched through PATH, no shell) with the null-terminated
 * argv and waits: its exit code, or -1 on failure or a null vector. */
QV_API int qv_spawn_argv(char *const argv[]);
/* As qv_spawn_argv with standard output and error sent to /dev/null. */
QV_API int qv_spawn_argv_quiet(char *const argv[]);
/* Same as qv_spawn_argv_quiet. */
QV_API int qv_spawn_argv_no_window(char *const argv[]);

/* 1 when text is non-empty and made only of ASCII letters, digits, blanks
 * and - . / : \ _, else 0. */
QV_API int qv_exec_path_is_safe(const char *text);

/* ---- Media types and images -------------------------------------------- */

/* Media type by the extension after the last '.' (any case): image/png,
 * image/jpeg, image/gif, image/webp, text and a few others, else
 * "application/octet-stream" (also for null). Static text. */
QV_API const char *qv_get_mime_type(const char *name);

/* Image type by the file's first bytes (PNG, JPEG, GIF87a/89a, WebP), else
 * the type by extension ("application/octet-stream" for null). Static text. */
QV_API const char *qv_detect_image_mime(const char *path);

/* 1 when the extension is png, jpg, jpeg, gif or webp (any case), else 0. */
QV_API int qv_is_image_file(const char *name);

/* The path to use for an image no larger than max_dim pixels a side: a copy
 * of path, or for files of 512000 bytes or more a smaller copy made by ffmpeg
 * or convert as "<temp dir>/qv_resized_<pid>.<ext>". Heap text the caller
 * frees; null for a null path, max_dim <= 0 or an unreadable file. */
QV_API char *qv_resize_image_if_needed(const char *path, int max_dim);

/* 1 when the file starts like a GIF, WebP, PNG or JPEG and ffprobe (when it
 * is available) exits with 0 on it, else 0. */
QV_API int qv_validate_image(const char *path);

/* ---- Distribution detection and tool installer ------------------------- */

/* Writes the ID value of /etc/os-release (quotes removed) into buf, cut to
 * size - 1 bytes: 0 when an ID line exists (also with an empty value), -1
 * otherwise (buf then holds the empty text when it is usable). */
QV_API int qv_detect_distro(char *buf, size_t size);

/* 1 when `which name` finds the tool on PATH, else 0 (also for null). */
QV_API int qv_tool_exists(const char *name);

/* Makes sure the tool is installed, installing package (null: the tool's
 * name) with the distribution's package manager when it is missing; a
 * package name starting with '-' is refused. 0 when the tool is present
 * afterwards, -1 otherwise (logged at WARN). */
QV_API int qv_ensure_tool(const char *name, const char *package);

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
