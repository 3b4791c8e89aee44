// Settings computed from other settings: the start-up directory, the branch
// named by the distribution server's index file, the distribution archive
// URL, the base folder of the user's repositories and context sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/store.h"
#include "qv_config.h"
#include "qvutil.h"

namespace qvcfg {

namespace {

// Each function here reads its inputs through qv_config_get or the environment and turns them into
// a usable value or an action on the process. The archive URL is built on the branch, and the
// branch may need a curl child process whose output is read through a pipe. Both results stay in
// static buffers, so later calls neither fetch nor format again. The start-up directory,
// repository base and context size are worked out afresh on each call; the base lookup shares only
// a flag that limits its error text to one printing.
constexpr size_t kStartupPathSize = 512;
constexpr size_t kCwdSize = 4096;
constexpr size_t kBranchSize = 256;
constexpr size_t kDistUrlSize = 1024;
constexpr int kExecFailed = 127;
constexpr const char kFallbackBranch[] = "qv";
constexpr const char kDefaultDistFile[] = "quenvale_code.tar.gz";
constexpr const char kRootCodebases[] = "/codebases";
constexpr const char kFetchTimeoutSecs[] = "5";
constexpr int64_t kMinContext = 10000;
constexpr int64_t kMaxContext = 2000000;
constexpr size_t kMaxSizeRun = 63;

// Resolved once per process; reset only by the test hook.
int s_branch_resolved = 0;
// Callers get pointers straight into these two buffers, so a result must not be freed and changes
// under its holder when the test hook clears it.
char s_resolved_branch[kBranchSize];
char s_resolved_dist_url[kDistUrlSize];
int warned = 0;

// The one %s takes kRootCodebases, so the text names the directory the lookup really tried.
constexpr const char kNoCodebasesText[] =
    "error: TMUX_REMOTE_BASE is not set and no codebases directory was found\n"
    "  Set it in either place, then relaunch:\n"
    "    1. ~/.claude/quenvale-env.txt   TMUX_REMOTE_BASE=/path/to/your/repos\n"
    "    2. export TMUX_REMOTE_BASE=/path/to/your/repos\n"
    "  Checked: TMUX_REMOTE_BASE, QUENVALE_CODEBASES_DIR, %s, ~/codebases\n"
    "  Check the effective value with: quenvale-config --get TMUX_REMOTE_BASE\n";

bool is_dir(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void trim_trailing(char *s, const char *set) {
  size_t n = strlen(s);
  while (n > 0 && strchr(set, s[n - 1])) s[--n] = '\0';
}

// Runs curl for url with its output on a pipe; fills buf (zeroed, at most
// size-1 bytes) and returns true only when curl ended with status 0 and
// something arrived.
bool fetch_index(const char *url, char *buf, size_t size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // When fds[1] already is descriptor 1, dup2 does nothing and close-on-exec stays set, so it is
    // cleared here; otherwise curl would start without a standard output.
    fcntl(STDOUT_FILENO, F_SETFD, 0);
    if (fds[0] != STDOUT_FILENO) close(fds[0]);
    if (fds[1] != STDOUT_FILENO) close(fds[1]);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
      dup2(devnull, STDERR_FILENO);
      fcntl(STDERR_FILENO, F_SETFD, 0);
      if (devnull != STDERR_FILENO) close(devnull);
    }
    // The URL comes from settings a project folder can supply, so it is
    // given as --url: whatever it begins with, curl never reads it as an
    // option. Only web protocols are allowed.
    const char *argv[] = {"curl",          "-fsSL", "--proto", "=http,https", "--max-time",
                          kFetchTimeoutSecs, "--url", url,       nullptr};
    execvp("curl", const_cast<char *const *>(argv));
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice. The non-zero status makes the parent report failure.
    _exit(kExecFailed);
  }
  // The parent's copy of the write end has to go before reading, or read would never see end of
  // file.
  close(fds[1]);
  memset(buf, 0, size);
  size_t got = 0;
  while (got < size - 1) {
    ssize_t n = read(fds[0], buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // No status to be had (children reaped by the system) is no success.
  return got > 0 && waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void resolve_branch_internal() {
  if (s_branch_resolved) return;
  const char *url = qv_config_get("QUENVALE_INDEX_URL");
  char body[kBranchSize];
  bool have = false;
  if (url && *url && fetch_index(url, body, sizeof body)) {
    trim_trailing(body, " \t\r\n");
    if (body[0]) {
      copy_cut(s_resolved_branch, sizeof s_resolved_branch, body);
      have = true;
    }
  }
  if (have) {
    qv_log(QV_LOG_INFO, "Resolved branch from index.txt: %s", s_resolved_branch);
  } else {
    copy_cut(s_resolved_branch, sizeof s_resolved_branch, kFallbackBranch);
    qv_log(QV_LOG_WARN, "Failed to fetch index.txt, using fallback branch: %s", kFallbackBranch);
  }
  // Set after a fallback too, so a failed fetch costs its delay once and is not repeated by later
  // calls.
  s_branch_resolved = 1;
}

const char *use_base(char *buf, size_t size, const char *dir) {
  copy_cut(buf, size, dir);
  return buf;
}

}  // namespace

void reset_derived_for_tests() {
  s_branch_resolved = 0;
  s_resolved_branch[0] = '\0';
  s_resolved_dist_url[0] = '\0';
  warned = 0;
}

}  // namespace qvcfg

using namespace qvcfg;

extern "C" {

// Returns 0 only when the directory was changed; unset, unusable and already current all give -1.
// A leading ~ is expanded only when alone or before a slash or backslash: with HOME=/home/u,
// "~/src" becomes "/home/u/src", while "~bob" is kept literally.
QV_API int qv_config_apply_startup_dir(void) {
  const char *v = qv_config_get("STARTUP_DIR");
  if (!v || !*v) return -1;
  char path[kStartupPathSize];
  const char *home = getenv("HOME");
  if (v[0] == '~' && (v[1] == '/' || v[1] == '\\' || v[1] == '\0') && home)
    format_cut(path, sizeof path, "%s%s", home, v + 1);
  else
    copy_cut(path, sizeof path, v);
  trim_trailing(path, " \t");
  if (!path[0]) return -1;
  if (!is_dir(path)) {
    qv_log(QV_LOG_INFO, "config: STARTUP_DIR '%s' not a directory - skipped", path);
    return -1;
  }
  char cwd[kCwdSize];
  char resolved[PATH_MAX];
  // getcwd gives a path free of symbolic links, so the setting is resolved before comparing. If
  // either call fails, the chdir is simply attempted.
  if (getcwd(cwd, sizeof cwd) && realpath(path, resolved) && strcmp(cwd, resolved) == 0) {
    QV_CFG_LOG_AT(QV_LOG_DEBUG, "config: STARTUP_DIR already current (%s)", resolved);
    return -1;
  }
  if (chdir(path) != 0) {
    qv_log(QV_LOG_INFO, "config: STARTUP_DIR chdir to '%s' failed: %s - skipped", path, strerror(errno));
    return -1;
  }
  qv_log(QV_LOG_INFO, "config: STARTUP_DIR applied: %s", path);
  return 0;
}

QV_API const char *qv_config_resolve_branch(void) {
  resolve_branch_internal();
  return s_resolved_branch;
}

// A missing base URL leaves the cache empty, so a later call tries again once it is set.
QV_API const char *qv_config_resolve_dist_url(void) {
  if (s_resolved_dist_url[0]) return s_resolved_dist_url;
  const char *base = qv_config_get("QUENVALE_DIST_BASE_URL");
  if (!base || !*base) {
    qv_log(QV_LOG_WARN, "QUENVALE_DIST_BASE_URL not set");
    return s_resolved_dist_url;
  }
  // Copied: resolving the branch may read the store, which can move.
  char base_copy[kDistUrlSize];
  copy_cut(base_copy, sizeof base_copy, base);
  const char *branch = qv_config_resolve_branch();
  const char *file = qv_config_get("QUENVALE_DIST_FILENAME");
  if (!file || !*file) file = kDefaultDistFile;
  format_cut(s_resolved_dist_url, sizeof s_resolved_dist_url, "%s/%s/%s", base_copy, branch, file);
  qv_log(QV_LOG_INFO, "Resolved dist URL: %s (branch=%s, file=%s)", s_resolved_dist_url, branch, file);
  return s_resolved_dist_url;
}

// The first match wins: the setting, the environment variable, /codebases, then the same folder
// under HOME. The first two are taken without checking that they exist. With no match, buf and the
// result are both empty strings.
QV_API const char *qv_config_codebases_base(char *buf, size_t size) {
  static const char empty[] = "";
  if (!buf || size == 0) return empty;
  buf[0] = '\0';
  if (const char *v = qv_config_get("TMUX_REMOTE_BASE"); v && *v) return use_base(buf, size, v);
  if (const char *v = getenv("QUENVALE_CODEBASES_DIR"); v && *v) return use_base(buf, size, v);
  if (is_dir(kRootCodebases)) return use_base(buf, size, kRootCodebases);
  if (const char *home = getenv("HOME"); home && *home) {
    char path[kPathSize];
    format_cut(path, sizeof path, "%s%s", home, kRootCodebases);
    if (is_dir(path)) return use_base(buf, size, path);
  }
  if (!warned) {
    warned = 1;
    fprintf(stderr, kNoCodebasesText, kRootCodebases);
    fflush(stderr);
  }
  return empty;
}

// Returns 0, -1 for text that is no positive size, or -2 for one out of range; out is written only
// on success. "200k" gives 200 * 1000 = 200000, while "5k" gives 5000, below the minimum, hence
// -2.
QV_API int qv_config_parse_context_size(const char *text, int *out) {
  if (!text || !*text || !out) return -1;
  text += strspn(text, " \t");
  if (!*text) return -1;
  char run[kMaxSizeRun + 1];
  // Only the leading run counts, so "200k tokens" reads as "200k".
  size_t len = strspn(text, "0123456789KMkm");
  if (len > kMaxSizeRun) len = kMaxSizeRun;
  if (len == 0) return -1;
  memcpy(run, text, len);
  run[len] = '\0';
  int64_t mult = 1;
  char last = run[len - 1];
  if (last == 'K' || last == 'k') {
    mult = 1000;
    run[--len] = '\0';
  } else if (last == 'M' || last == 'm') {
    mult = 1000000;
    run[--len] = '\0';
  }
  // Rejects a lone suffix, as in "k", and a letter among the digits, as in "1k5".
  if (len == 0 || strspn(run, "0123456789") != len) return -1;
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(run, &end, 10);
  if (errno == ERANGE || n <= 0) return errno == ERANGE ? -2 : -1;
  // Any number above the upper limit is out of range; checking first keeps
  // the product within 64 bits.
  if (n > kMaxContext) return -2;
  int64_t total = n * mult;
  if (total < kMinContext || total > kMaxContext) return -2;
  *out = static_cast<int>(total);
  return 0;
}

}  // extern "C"
