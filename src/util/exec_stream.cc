// Pipe wrappers over the shell (read streams of a command's output) and the
// streaming handle that reads a command's output piece by piece.
#include <errno.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvutil.h"
#include "util/spawn.h"

// The handle behind qv_exec_stream: the read stream of the command's output.
struct qv_exec_stream {
  FILE *out;
};

namespace {

constexpr size_t kStdinCommandMax = 8192;
constexpr const char *kMsgStreamOpenFailed = "qv_exec_stream_open: qv_popen_no_window() failed: %s";

// Read end close-on-exec, so commands started meanwhile do not inherit it.
constexpr const char *kReadMode = "re";

}  // namespace

extern "C" {

QV_API FILE *qv_popen_no_window(const char *cmd) {
  if (!cmd) return nullptr;
  return popen(cmd, kReadMode);
}

QV_API FILE *qv_popen_no_window_with_stdin(const char *cmd, const char *input_path) {
  if (!cmd || !input_path) return nullptr;
  qvutil::CommandLine<kStdinCommandMax> line;
  line.add(cmd).add(" < ").add_quoted(input_path).add(" 2>&1");
  if (!line.ok()) {
    // Never run a shortened command.
    errno = E2BIG;
    return nullptr;
  }
  return popen(line.c_str(), kReadMode);
}

QV_API int qv_pclose_no_window(FILE *stream) {
  if (!stream) return -1;
  return pclose(stream);
}

QV_API void *qv_popen_get_process_handle(FILE *stream) {
  (void)stream;
  return nullptr;
}

QV_API int qv_exec_stream_open(const char *cmd, qv_exec_stream **handle) {
  if (!cmd || !handle) return -2;
  auto *s = static_cast<qv_exec_stream *>(calloc(1, sizeof(qv_exec_stream)));
  if (!s) return -1;
  s->out = qv_popen_no_window(cmd);
  if (!s->out) {
    int err = errno;
    free(s);
    qv_log_ex(QV_LOG_ERROR, __FILE__, __LINE__, kMsgStreamOpenFailed, strerror(err));
    return -2;
  }
  *handle = s;
  return 0;
}

QV_API int qv_exec_stream_read(qv_exec_stream *handle, char *buf, size_t size) {
  if (!handle || !buf || size == 0) return -1;
  if (size > INT_MAX) size = INT_MAX;
  for (;;) {
    size_t n = fread(buf, 1, size, handle->out);
    if (n > 0) return static_cast<int>(n);
    if (feof(handle->out)) return 0;
    // A signal that interrupted the wait is no read error: wait on.
    if (!(ferror(handle->out) && errno == EINTR)) return -1;
    clearerr(handle->out);
  }
}

QV_API void qv_exec_stream_close(qv_exec_stream **handle, int *exit_code) {
  if (!handle || !*handle) return;
  int status = qv_pclose_no_window((*handle)->out);
  qv_restore_console_vt();
  if (exit_code) *exit_code = status == -1 ? -1 : qvutil::exit_code_of(status);
  free(*handle);
  *handle = nullptr;
}

}  // extern "C"
